#include "vehicles/camera/sensor_render.hpp"

#include <memory>

#include "framework/log.hpp"
#include "platform/render/context.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "vehicles/camera/world_scene.hpp"

namespace camera {

namespace {

auto log() { return framework::logger("vastrel_sim::camera::sensor_render"); }

// The headless renderer and what it uploaded; the renderer goes before its context.
struct HeadlessRenderer {
  std::unique_ptr<render::GraphicsContext> context;
  std::unique_ptr<render::Renderer> renderer;
  std::unique_ptr<view::WorldUploads> uploads;

  HeadlessRenderer(std::unique_ptr<render::GraphicsContext> c, std::unique_ptr<render::Renderer> r,
                   std::unique_ptr<view::WorldUploads> u)
      : context(std::move(c)), renderer(std::move(r)), uploads(std::move(u)) {}
  HeadlessRenderer(HeadlessRenderer&&) = default;
  HeadlessRenderer& operator=(HeadlessRenderer&&) = default;
  ~HeadlessRenderer() {
    if (context && renderer) (void)context->make_current();
  }
};

}  // namespace

bool sensor_cameras_active(framework::World& world) {
  // Targets of cameras that went are freed by the next sensor pass.
  if (const auto* retired = world.get_resource<RetiredRenderTargets>();
      retired && !retired->targets->empty())
    return true;
  bool any = false;
  framework::Query<const render::Camera>(world, 0, 0)
      .each([&](framework::Entity, const render::Camera& cam) {
        any = any || (cam.active && cam.target);
      });
  return any;
}

std::size_t render_sensor_cameras(framework::World& world, render::Renderer& renderer,
                                  const render::Scene& scene) {
  free_retired_targets(world, renderer);
  std::size_t rendered = 0;
  framework::Query<const render::Camera>(world, 0, 0)
      .each([&](framework::Entity e, const render::Camera& cam) {
        if (!cam.active || !cam.target) return;
        render::Camera drawn = cam;
        drawn.sky = world.has<render::SkyCamera>(e);
        // What a sensor sees must not depend on what the user selected in the editor.
        drawn.gizmos = false;
        if (auto r = renderer.render(scene, drawn); !r)
          log()->warn("camera frame not drawn: {}", r.error());
        else
          ++rendered;
      });
  receive_images_from_gpu(renderer, extract_frame_grabbers(world));
  deliver_frames(world);
  return rendered;
}

framework::Plugin headless_sensor_render_plugin(std::filesystem::path asset_root) {
  return {"HeadlessSensorRenderPlugin", [asset_root](framework::App& app) {
            app.add_systems(
                framework::kStartup,
                framework::system(
                    "camera::create_headless_renderer", [asset_root](framework::Sys& sys) {
                      auto context = render::create_headless_context();
                      if (!context) {
                        render::report_rendering_unavailable(context.error());
                        return;
                      }
                      auto renderer = render::Renderer::create(**context, {asset_root});
                      if (!renderer) {
                        render::report_rendering_unavailable(renderer.error());
                        return;
                      }
                      log()->info("camera sensors render on {}", (*context)->describe());
                      auto& state = sys.world().insert_resource(
                          HeadlessRenderer{std::move(*context), std::move(*renderer),
                                           std::make_unique<view::WorldUploads>(asset_root)});
                      sys.world().insert_resource(SensorRenderer{state.renderer.get()});
                    }));
            app.add_systems(framework::kLast,
                            framework::system("camera::render_sensors", [](framework::Sys& sys) {
                              auto& world = sys.world();
                              auto* state = world.get_resource<HeadlessRenderer>();
                              if (!state || !sensor_cameras_active(world)) return;
                              // Another context may have been made current meanwhile.
                              if (auto r = state->context->make_current(); !r) {
                                log()->warn("camera frames not drawn: {}", r.error());
                                return;
                              }
                              const auto scene =
                                  view::extract_scene(world, *state->renderer, *state->uploads);
                              render_sensor_cameras(world, *state->renderer, scene);
                            }).after_label("camera::update_sensor_poses"));
          }};
}

}  // namespace camera
