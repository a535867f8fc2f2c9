#include "vehicles/camera/frame_requests.hpp"

#include <fmt/format.h>

#include "framework/log.hpp"
#include "platform/render/scene.hpp"
#include "platform/utils/base64.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "vehicles/camera/image_encoding.hpp"

namespace camera {

namespace {

auto log() { return framework::logger("vastrel_sim::camera::frame_requests"); }

}  // namespace

FrameWaiters::~FrameWaiters() {
  for (auto& request : waiting) request.reply(std::unexpected(std::string("channel closed")));
}

std::string frame_too_large(std::uint32_t width, std::uint32_t height, std::string_view mime,
                            std::size_t url_bytes, std::size_t limit) {
  return fmt::format(
      "camera frame of {}x{} in {} is {} bytes as a data URL, over the {} MiB message limit: "
      "use a smaller size or a compressed format such as image/png or image/jpeg",
      width, height, mime, url_bytes, limit >> 20);
}

std::expected<void, std::string> request_frame(framework::World& world, framework::Entity entity,
                                               FrameRequest request) {
  if (!world.has<FrameGrabber>(entity) || world.has<FrameSink>(entity)) {
    return std::unexpected(std::string("unable to get camera"));
  }
  if (auto* requests = world.get_mut<FrameRequests>(entity)) {
    requests->waiters->waiting.push_back(std::move(request));
    return {};
  }
  FrameRequests requests;
  requests.waiters->waiting.push_back(std::move(request));
  world.insert(entity, std::move(requests));
  return {};
}

void activate_requested_cameras(framework::World& world) {
  const auto cameras =
      framework::Query<const render::Camera, const FrameRequests>(world, 0, 0).entities();
  for (const framework::Entity e : cameras) world.get_mut<render::Camera>(e)->active = true;
}

void answer_frame_requests(framework::World& world, std::span<const framework::Entity> arrived,
                           std::uint64_t time_us) {
  bool answered = false;
  for (const framework::Entity e : arrived) {
    if (!world.has<FrameRequests>(e)) continue;
    const auto* image = world.get<FrameGrabberImage>(e);
    const auto* format = world.get<CameraEncodingFormat>(e);
    const records::ImageFormat f = format ? format->format : records::ImageFormat::Tiff;
    auto encoded = encode_frame(image->image, f);
    if (!encoded) {
      log()->error("failed to encode image: {}", encoded.error());
      continue;
    }
    auto requests = world.remove<FrameRequests>(e);
    if (!requests) continue;
    records::ImageFrame frame{
        time_us, std::string(mime_type(f)),
        std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded))};
    const std::size_t url_bytes = frame.data_url_size();
    // Answered here, so the waiters' destructor has nobody left to tell.
    auto waiting = std::move(requests->waiters->waiting);
    requests->waiters->waiting.clear();
    for (auto& request : waiting) {
      if (url_bytes + kFrameReplyOverhead > request.max_reply_bytes) {
        request.reply(
            std::unexpected(frame_too_large(image->image.width, image->image.height, frame.mime,
                                            url_bytes, request.max_reply_bytes)));
      } else {
        request.reply(frame);  // the encoded bytes are shared, not copied
      }
    }
    answered = true;
  }
  if (!answered) return;
  if (const auto* after = world.get_resource<FrameAnswerHooks>())
    for (auto* hook : after->hooks) hook(world);
}

}  // namespace camera
