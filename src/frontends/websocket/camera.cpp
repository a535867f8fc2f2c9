#include "frontends/websocket/camera.hpp"

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "frontends/websocket/bridge.hpp"
#include "frontends/websocket/server.hpp"
#include "frontends/websocket/sync.hpp"
#include "platform/render/scene.hpp"
#include "platform/utils/base64.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "vehicles/camera/image_encoding.hpp"

namespace websocket {

namespace {

void wake_loop(framework::World& world) {
  if (const auto* waker = world.get_resource<framework::FrameWaker>()) waker->wake();
}

}  // namespace

std::string frame_too_large(std::uint32_t width, std::uint32_t height, std::string_view mime,
                            std::size_t url_bytes, std::size_t limit) {
  return fmt::format(
      "camera frame of {}x{} in {} is {} bytes as a data URL, over the {} MiB message limit: "
      "use a smaller size or a compressed format such as image/png or image/jpeg",
      width, height, mime, url_bytes, limit >> 20);
}

FrameWaiters::~FrameWaiters() {
  for (auto& pending : waiting) pending.complete(std::unexpected(std::string("channel closed")));
}

api::modules::OpResult<api::modules::Pending<ImageFrame>> request_camera_frame(
    framework::World& world, framework::Entity entity) {
  if (!world.has<camera::FrameGrabber>(entity)) {
    return std::unexpected(std::string("unable to get camera"));
  }
  api::modules::Pending<ImageFrame> pending;
  if (auto* subscriber = world.get_mut<SingleCameraFrameSubscriber>(entity)) {
    subscriber->waiters->waiting.push_back(pending);
    return pending;
  }
  SingleCameraFrameSubscriber subscriber;
  subscriber.waiters->waiting.push_back(pending);
  world.insert(entity, std::move(subscriber));
  return pending;
}

void set_active_camera_on_subscribers(framework::World& world) {
  std::vector<framework::Entity> cameras;
  framework::Query<const render::Camera, const SingleCameraFrameSubscriber>(world, 0, 0)
      .each([&](framework::Entity e, const render::Camera&, const SingleCameraFrameSubscriber&) {
        cameras.push_back(e);
      });
  // The frame renders at the end of this pass and is answered in the next: a waiting request
  // does not wait for the loop's period as well.
  bool wake = false;
  for (framework::Entity e : cameras) {
    world.get_mut<render::Camera>(e)->active = true;
    auto* subscriber = world.get_mut<SingleCameraFrameSubscriber>(e);
    wake = wake || !subscriber->woke_loop;
    subscriber->woke_loop = true;
  }
  if (wake) wake_loop(world);
}

void sync_cameras(framework::World& world, framework::Tick last_run, framework::Tick this_run) {
  struct Ready {
    framework::Entity entity;
    records::ImageFormat format;
  };
  std::vector<Ready> ready;
  framework::Query<const SingleCameraFrameSubscriber, const camera::CameraEncodingFormat,
                   const camera::FrameGrabberImage>(world, last_run, this_run)
      .changed<camera::FrameGrabberImage>()
      .each([&](framework::Entity e, const SingleCameraFrameSubscriber&,
                const camera::CameraEncodingFormat& format, const camera::FrameGrabberImage&) {
        ready.push_back({e, format.format});
      });
  if (ready.empty()) return;
  const std::uint64_t time_us = now_us(world);
  for (const Ready& r : ready) {
    const auto* image = world.get<camera::FrameGrabberImage>(r.entity);
    auto encoded = camera::encode_frame(image->image, r.format);
    if (!encoded) {
      framework::logger(std::string(kLogTarget))
          ->error("failed to encode image: {}", encoded.error());
      continue;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(encoded->data()), encoded->size());
    const std::string_view mime = camera::mime_type(r.format);
    const std::size_t url_bytes = utils::data_url_size(mime, bytes.size());
    auto subscriber = world.remove<SingleCameraFrameSubscriber>(r.entity);
    if (!subscriber) continue;
    auto& waiting = subscriber->waiters->waiting;
    if (url_bytes + kFrameReplyOverhead > centrifugo_protocol::kMaxReplyBytes) {
      const std::string why = frame_too_large(image->image.width, image->image.height, mime,
                                              url_bytes, centrifugo_protocol::kMaxReplyBytes);
      for (auto& w : waiting) w.complete(std::unexpected(why));
      continue;
    }
    // The data URL is written once into its own buffer and handed on without a copy.
    ImageFrame frame{time_us, {}};
    frame.data.reserve(url_bytes);
    utils::append_data_url(frame.data, mime, bytes);
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (k + 1 == waiting.size()) {
        waiting[k].complete(std::move(frame));
      } else {
        waiting[k].complete(frame);
      }
    }
  }
  // Answered now rather than in the next pass, which would add a whole loop pass to each frame.
  poll_pending_replies(world);
}

}  // namespace websocket
