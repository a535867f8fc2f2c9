#include "vehicles/camera/frame_grabber.hpp"

#include "framework/log.hpp"

namespace camera {

namespace {

auto log() { return framework::logger("vastrel_sim::camera::frame_grabber"); }

}  // namespace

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
  // The grabbed image starts like a freshly made target: cleared, the same size and format.
  render::Image image;
  image.width = size->width;
  image.height = size->height;
  image.format = render::PixelFormat::Rgba8;
  image.pixels.assign(std::size_t(size->width) * size->height * 4, 0);
  world.insert(entity, FrameGrabberImage{std::move(image)});
}

void sync_images(framework::World& world) {
  std::vector<framework::Entity> entities;
  framework::Query<const render::Camera, const FrameGrabber, const FrameGrabberImage>(world, 0, 0)
      .each([&](framework::Entity e, const render::Camera&, const FrameGrabber&,
                const FrameGrabberImage&) { entities.push_back(e); });
  for (const auto e : entities) {
    world.get_mut<render::Camera>(e)->active = false;
    auto* grabber = world.get_mut<FrameGrabber>(e);
    auto& receiver = grabber->frame_receiver;
    if (!receiver || !receiver->has_changed()) continue;
    auto* grabbed = world.get_mut<FrameGrabberImage>(e);  // marks the image changed
    receiver->read([&](const render::Image& frame) {
      auto& image = grabbed->image;
      image.width = frame.width;
      image.height = frame.height;
      image.format = frame.format;
      image.pixels.assign(frame.pixels.begin(), frame.pixels.end());
    });
  }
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

framework::Plugin frame_grabber_plugin() {
  return {"FrameGrabberPlugin", [](framework::App& app) {
            app.add_systems(framework::kPreUpdate,
                            framework::system("camera::sync_images", [](framework::Sys& sys) {
                              sync_images(sys.world());
                            }));
          }};
}

}  // namespace camera
