#include "vehicles/camera/camera_sensor.hpp"

#include <fmt/format.h>

#include <numbers>

#include "platform/records/types.hpp"
#include "platform/render/renderer.hpp"
#include "platform/states/states.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "vehicles/camera/image_encoding.hpp"
#include "world/depth_camera/depth_camera.hpp"

namespace camera {

render::Mat4 camera_matrix(const framework::Transform& t) {
  return render::Mat4::trs({t.translation.x, t.translation.y, t.translation.z},
                           {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w}, {1, 1, 1});
}

std::expected<records::ObjectId, std::string> spawn_camera(
    framework::World& world, const records::CameraDefinition& definition) {
  const records::CameraSize size =
      definition.size.value_or(records::CameraSize{kDefaultCameraWidth, kDefaultCameraHeight});
  if (auto bad = records::RecordDecl<records::CameraSize>::check(size))
    return std::unexpected(bad->message);
  if (auto bad = records::RecordDecl<records::CameraDefinition>::check(definition))
    return std::unexpected(bad->message);
  const auto format = definition.format.value_or(records::ImageFormat::Tiff);
  if (auto bad = frame_size_error(format, size.w, size.h)) return std::unexpected(std::move(*bad));
  if (definition.parent && !world.alive(*definition.parent))
    return std::unexpected("parent object not found: " +
                           records::serialize_object_id(*definition.parent));
  const auto* sensors = world.get_resource<SensorRenderer>();
  if (!sensors || !sensors->renderer) return std::unexpected("no renderer for camera sensors");
  const std::uint64_t pixels = std::uint64_t{size.w} * size.h;
  std::uint64_t in_use = 0;
  framework::Query<const SensorTargetPixels>(world, 0, 0)
      .each([&](framework::Entity, const SensorTargetPixels& p) { in_use += p.pixels; });
  if (in_use + pixels > kSensorPixelBudget) {
    return std::unexpected(fmt::format(
        "camera render target budget exceeded: a {} x {} camera would bring the sensor cameras "
        "to {} pixels, above the budget of {} pixels",
        size.w, size.h, in_use + pixels, kSensorPixelBudget));
  }
  auto& renderer = *sensors->renderer;

  const bool depth = definition.depth_camera.value_or(false);
  auto target = renderer.create_render_target({size.w, size.h, depth ? 1u : kColourCameraSamples});
  if (!target) return std::unexpected("cannot create the camera image: " + target.error());

  framework::Transform transform;
  transform.translation = records::world_from_enu(definition.position.value_or(records::EnuVec3{}));
  transform.rotation =
      records::world_from_angles(definition.rotation.value_or(records::EnuBivec3{}));
  // An unrotated camera looks east (-z of the world), which is the render camera's own -z.
  render::Camera cam;
  cam.transform = camera_matrix(transform);
  cam.projection =
      render::Perspective{definition.fov.value_or(std::numbers::pi_v<float> / 4), 0.1f, 1000.0f};
  cam.target = *target;
  cam.layers =
      definition.depth_camera.value_or(false) ? depth_camera::kDepthLayers : render::kDefaultLayers;
  cam.active = false;  // renders only when a frame is wanted
  if (depth) {
    // Where no surface is hit the frame holds the no-surface code, never a distance.
    cam.clear = render::ClearMode::Custom;
    cam.clear_color = depth_camera::kNoSurfaceColor;
  }

  const auto entity = world.spawn_with(transform, framework::GlobalTransform{transform}, cam,
                                       CameraEncodingFormat{format}, FrameGrabber{*target, {}, {}},
                                       SensorTargetPixels{pixels});
  // The same sky as the window's view behind a picture.
  world.insert(entity, OwnedRenderTarget(world, renderer, *target));
  if (!depth) world.insert(entity, render::SkyCamera{});
  if (definition.parent) world.set_parent(entity, *definition.parent);
  setup_render_targets(world, entity, renderer);
  return entity;
}

void update_sensor_poses(framework::World& world) { follow_world_poses<FrameGrabber>(world); }

void despawn_sensor_cameras(framework::Sys& sys) {
  // Cameras carry no object group, so the world's clean-up of spawned objects passes them by;
  // one riding on a vehicle may already be gone with it.
  for (const framework::Entity e : sys.query<const SensorTargetPixels>().entities()) {
    sys.commands().add([e](framework::World& w) {
      if (w.alive(e)) w.despawn_recursive(e);
    });
  }
}

framework::Plugin camera_sensor_plugin() {
  return {"CameraSensorPlugin", [](framework::App& app) {
            // Agents' cameras among them: a window draws them too.
            app.add_systems(
                framework::kLast,
                framework::system("camera::update_sensor_poses", [](framework::Sys& sys) {
                  update_sensor_poses(sys.world());
                }).before_label("view::draw_window"));
            app.add_systems(
                framework::on_enter(vastrel_sim::MapState::NotLoaded),
                framework::system("camera::despawn_sensor_cameras", despawn_sensor_cameras));
          }};
}

}  // namespace camera
