#include "camera/follow_camera.hpp"

#include <algorithm>
#include <cmath>

#include "camera/orbit_camera.hpp"
#include "editor/mod.hpp"
#include "key_bindings/key_bindings.hpp"
#include "render/scene.hpp"
#include "utils/names.hpp"

namespace camera {

using framework::Quat;
using framework::Vec3;

framework::Transform follow_target(const framework::Transform& vehicle) {
  Vec3 f = vehicle.rotation.rotate({0, 0, -1});
  f.y = 0;
  const float len = f.length();
  f = len > 0 && std::isfinite(len) ? f * (1.0f / len) : Vec3{0, 0, -1};
  return {vehicle.translation, orbit_camera::look_rotation(f, {0, 1, 0}), vehicle.scale};
}

Sun sun_for(float angle) {
  const Quat q = Quat::from_axis_angle({1, 0, 0}, angle);
  const float lit = std::max(std::cos(angle), 0.0f);
  return {q.rotate({0, 1, 0}), q, lit * lit * 10000.0f};
}

void sort_for_switching(std::vector<std::pair<framework::Entity, VehicleIndex>>& vehicles) {
  std::stable_sort(vehicles.begin(), vehicles.end(), [](const auto& a, const auto& b) {
    if (a.second.value != b.second.value) return a.second.value < b.second.value;
    return b.first < a.first;
  });
}

std::size_t switch_position(std::optional<std::size_t> current, std::size_t count, bool previous,
                            bool next) {
  if (count == 0) return 0;
  long long pos = current ? static_cast<long long>(*current) : 0;
  if (previous) --pos;
  if (next) ++pos;
  const long long n = static_cast<long long>(count);
  return static_cast<std::size_t>(((pos % n) + n) % n);
}

namespace {

void init_camera(framework::Sys& sys) {
  auto& cmd = sys.commands();
  render::Camera cam;
  cam.projection = render::Perspective{3.14159265f / 4, 0.001f, 20000.0f};
  cam.active = false;
  auto camera_entity = cmd.spawn(FollowCamera{}, orbit_camera::OrbitCamera{}, cam,
                                 framework::Transform{}, render::SkyCamera{});
  utils::insert_name(camera_entity, "FollowCamera");
  render::DirectionalLight light;
  light.color = render::Color::linear(1, 1, 1);
  light.illuminance = 10000.0f;
  light.shadows = true;
  framework::Transform at;
  at.rotation = Quat::from_axis_angle({1, 0, 0}, -0.6f) * Quat::from_axis_angle({0, 1, 0}, 0.8f);
  auto light_entity = cmd.spawn(light, at, SunLight{});
  utils::insert_name(light_entity, "Light");
}

void update_atmosphere(framework::Sys& sys) {
  auto& last = sys.local<std::optional<float>>();
  const float angle = sys.resource<DaylightCycle>().angle;
  if (last && *last == angle) return;
  last = angle;
  const Sun sun = sun_for(angle);
  sys.resource<render::SkyModel>().sun_position = {sun.position.x, sun.position.y, sun.position.z};
  std::vector<framework::Entity> lights;
  sys.query<const SunLight, const framework::Transform, const render::DirectionalLight>().each(
      [&](framework::Entity e, const SunLight&, const framework::Transform&,
          const render::DirectionalLight&) { lights.push_back(e); });
  if (lights.size() != 1) return;
  sys.world().get_mut<framework::Transform>(lights[0])->rotation = sun.rotation;
  sys.world().get_mut<render::DirectionalLight>(lights[0])->illuminance = sun.illuminance;
}

void camera_control(framework::Sys& sys) {
  if (!sys.resource<CameraFollowState>().following) return;
  std::vector<framework::Entity> cams, vehicles;
  sys.query<const FollowCamera, const render::Camera, const orbit_camera::OrbitCamera>().each(
      [&](framework::Entity e, const FollowCamera&, const render::Camera&,
          const orbit_camera::OrbitCamera&) { cams.push_back(e); });
  sys.query<const ActiveVehicle, const framework::Transform>().each(
      [&](framework::Entity e, const ActiveVehicle&, const framework::Transform&) {
        vehicles.push_back(e);
      });
  if (cams.size() != 1 || vehicles.size() != 1) return;
  auto& world = sys.world();
  world.get_mut<orbit_camera::OrbitCamera>(cams[0])->target =
      follow_target(*world.get<framework::Transform>(vehicles[0]));
  if (!world.get<render::Camera>(cams[0])->active)
    world.get_mut<render::Camera>(cams[0])->active = true;
}

void active_vehicle_switch(framework::Sys& sys) {
  namespace kb = vastrel_sim::key_bindings;
  const auto* input = sys.get_resource<framework::Input>();
  const auto* bindings = sys.get_resource<kb::KeyBindings>();
  if (!input || !bindings || input->ui_wants_keyboard) return;
  std::vector<framework::Entity> active;
  sys.query<const ActiveVehicle>().each(
      [&](framework::Entity e, const ActiveVehicle&) { active.push_back(e); });
  const std::optional<framework::Entity> current =
      active.size() == 1 ? std::optional(active[0]) : std::nullopt;
  if (kb::pressed(*input, bindings->no_vehicle))
    sys.resource<CameraFollowState>().following = false;
  const bool previous = kb::pressed(*input, bindings->previous_vehicle);
  const bool next = kb::pressed(*input, bindings->next_vehicle);
  if (!previous && !next && current) return;
  std::vector<std::pair<framework::Entity, VehicleIndex>> vehicles;
  sys.query<const VehicleIndex>().each(
      [&](framework::Entity e, const VehicleIndex& i) { vehicles.emplace_back(e, i); });
  if (vehicles.empty()) return;
  sort_for_switching(vehicles);
  auto& cmd = sys.commands();
  std::optional<std::size_t> pos;
  for (std::size_t i = 0; i < vehicles.size(); ++i) {
    cmd.entity(vehicles[i].first).remove<ActiveVehicle>();
    if (current && vehicles[i].first == *current) pos = i;
  }
  if (previous || next) sys.resource<CameraFollowState>().following = true;
  const auto chosen = vehicles[switch_position(pos, vehicles.size(), previous, next)].first;
  cmd.entity(chosen).insert(ActiveVehicle{});
  // The editor, when there is one, selects the vehicle too.
  if (const auto* editor = sys.get_resource<editor::OneShotSystems>())
    cmd.run_system_with<framework::Entity>(editor->set, chosen);
  std::vector<framework::Entity> cams;
  sys.query<const FollowCamera, const orbit_camera::OrbitCamera>().each(
      [&](framework::Entity e, const FollowCamera&, const orbit_camera::OrbitCamera&) {
        cams.push_back(e);
      });
  if (cams.size() == 1) *sys.world().get_mut<orbit_camera::OrbitCamera>(cams[0]) = {};
}

}  // namespace

framework::Plugin follow_camera_plugin() {
  return {
      "FollowCameraPlugin", [](framework::App& app) {
        app.add_plugin(orbit_camera::orbit_camera_plugin());
        framework::register_reflected<DaylightCycle>(app.world(), true);
        app.world().insert_resource(DaylightCycle{});
        app.world().insert_resource(render::SkyModel{});
        app.add_systems(framework::kStartup, framework::system("camera::init_camera", init_camera));
        app.add_systems(framework::kUpdate,
                        framework::system("camera::update_atmosphere", update_atmosphere));
        app.add_systems(framework::kUpdate,
                        framework::system("camera::camera_control", camera_control)
                            .before_label("camera::orbit_camera::update_camera"));
        app.add_systems(framework::kUpdate,
                        framework::system("camera::active_vehicle_switch", active_vehicle_switch));
        framework::register_reflected<VehicleIndex>(app.world(), false);
        app.world().insert_resource(CameraFollowState{});
      }};
}

}  // namespace camera
