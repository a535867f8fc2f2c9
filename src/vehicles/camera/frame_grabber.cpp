#include "vehicles/camera/frame_grabber.hpp"

#include "framework/log.hpp"
#include "platform/time/time.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/camera/frame_requests.hpp"

namespace camera {

namespace {

auto log() { return framework::logger("vastrel_sim::camera::frame_grabber"); }

std::uint64_t now_us(const framework::World& world) {
  const auto* clock = world.get_resource<vastrel_sim::time::PhysicsTime>();
  if (!clock) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(clock->elapsed()).count());
}

}  // namespace

OwnedRenderTarget::OwnedRenderTarget(framework::World& world, const render::Renderer& renderer,
                                     render::RenderTargetHandle target)
    : retired_(world.init_resource<RetiredRenderTargets>().targets),
      renderer_(&renderer),
      target_(target) {}

OwnedRenderTarget& OwnedRenderTarget::operator=(OwnedRenderTarget&& other) noexcept {
  if (this == &other) return *this;
  retire();
  retired_ = std::move(other.retired_);
  renderer_ = other.renderer_;
  target_ = other.target_;
  other.retired_.reset();
  return *this;
}

void OwnedRenderTarget::retire() {
  if (retired_) retired_->emplace_back(renderer_, target_);
  retired_.reset();
}

void free_retired_targets(framework::World& world, render::Renderer& renderer) {
  auto* retired = world.get_resource<RetiredRenderTargets>();
  if (!retired || retired->targets->empty()) return;
  // Those of a renderer that no longer draws the sensors went with it or are not ours to free;
  // kept, they would keep the sensor pass running.
  const auto* sensors = world.get_resource<SensorRenderer>();
  const render::Renderer* serving = sensors ? sensors->renderer : nullptr;
  std::erase_if(*retired->targets, [&](const auto& entry) {
    if (entry.first == &renderer) renderer.remove_render_target(entry.second);
    return entry.first == &renderer || entry.first != serving;
  });
}

void setup_render_targets(framework::World& world, framework::Entity entity,
                          const render::Renderer& renderer) {
  auto* grabber = world.get_mut<FrameGrabber>(entity);
  if (!grabber) {
    log()->error("failed to set up image camera");
    return;
  }
  const auto size = renderer.render_target_size(grabber->source_image);
  if (!size) {
    log()->error("failed to set up image camera");
    return;
  }
  auto [sender, receiver] = render::make_frame_channel();
  grabber->readback = FrameGrabberTarget{grabber->source_image, std::move(sender)};
  grabber->frame_receiver = std::move(receiver);
  if (world.has<FrameSink>(entity)) return;
  // The grabbed image starts like a freshly made target: cleared, the same size and format.
  render::Image image;
  image.width = size->width;
  image.height = size->height;
  image.format = render::PixelFormat::Rgba8;
  image.pixels.assign(std::size_t(size->width) * size->height * 4, 0);
  FrameGrabberImage grabbed;
  *grabbed.frame = std::move(image);
  world.insert(entity, std::move(grabbed));
}

std::vector<framework::Entity> sync_images(framework::World& world) {
  std::vector<framework::Entity> entities, arrived;
  framework::Query<const render::Camera, const FrameGrabber, const FrameGrabberImage>(world, 0, 0)
      .each([&](framework::Entity e, const render::Camera&, const FrameGrabber&,
                const FrameGrabberImage&) { entities.push_back(e); });
  for (const auto e : entities) {
    world.get_mut<render::Camera>(e)->active = false;
    auto* grabber = world.get_mut<FrameGrabber>(e);
    auto& receiver = grabber->frame_receiver;
    if (!receiver || !receiver->has_changed()) continue;
    auto* grabbed = world.get_mut<FrameGrabberImage>(e);  // marks the image changed
    // A frame still being read elsewhere keeps its pixels; this one gets a buffer of its own.
    if (grabbed->handed_out) {
      grabbed->frame = std::make_shared<render::Image>();
      grabbed->handed_out = false;
    }
    receiver->read([&](const render::Image& frame) {
      auto& image = *grabbed->frame;
      image.width = frame.width;
      image.height = frame.height;
      image.format = frame.format;
      image.pixels.assign(frame.pixels.begin(), frame.pixels.end());
    });
    arrived.push_back(e);
  }
  return arrived;
}

FrameGrabberList extract_frame_grabbers(framework::World& world) {
  FrameGrabberList list;
  framework::Query<const render::Camera, const FrameGrabber>(world, 0, 0)
      .each([&](framework::Entity, const render::Camera& cam, const FrameGrabber& grabber) {
        if (cam.active && grabber.readback) list.targets.push_back(*grabber.readback);
      });
  return list;
}

std::size_t receive_images_from_gpu(render::Renderer& renderer, const FrameGrabberList& list) {
  for (const auto& target : list.targets) {
    if (!renderer.render_target_size(target.source_image)) continue;
    if (auto r = renderer.request_readback(target.source_image, render::ReadbackKind::Color,
                                           target.frame_sender);
        !r)
      log()->warn("camera frame not read back: {}", r.error());
  }
  // Every frame is published before the next frame's copies are requested.
  return renderer.wait_readbacks();
}

std::vector<framework::Entity> deliver_frames(framework::World& world) {
  struct Sink {
    framework::Entity entity;
    const FrameSink* sink;
  };
  std::vector<Sink> sinks;
  framework::Query<const render::Camera, const FrameGrabber, const FrameSink>(world, 0, 0)
      .each([&](framework::Entity e, const render::Camera& cam, const FrameGrabber&,
                const FrameSink& sink) {
        if (cam.active) sinks.push_back({e, &sink});
      });
  const std::uint64_t time_us = now_us(world);
  for (const Sink& s : sinks) {
    auto* grabber = world.get_mut<FrameGrabber>(s.entity);
    auto& receiver = grabber->frame_receiver;
    if (!receiver || !receiver->has_changed()) {
      s.sink->deliver(time_us, nullptr);
      continue;
    }
    receiver->read([&](const render::Image& frame) { s.sink->deliver(time_us, &frame); });
  }
  auto arrived = sync_images(world);
  answer_frame_requests(world, arrived, time_us);
  return arrived;
}

framework::Plugin frame_grabber_plugin() {
  return {"FrameGrabberPlugin", [](framework::App& app) {
            app.add_systems(framework::kPreUpdate,
                            framework::system("camera::sync_images", [](framework::Sys& sys) {
                              sync_images(sys.world());
                            }));
            app.add_systems(
                framework::kPostUpdate,
                framework::system("camera::activate_requested_cameras", [](framework::Sys& sys) {
                  activate_requested_cameras(sys.world());
                }));
          }};
}

}  // namespace camera
