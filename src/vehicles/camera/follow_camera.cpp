#include "vehicles/camera/follow_camera.hpp"

#include <algorithm>
#include <cmath>

#include "platform/key_bindings/key_bindings.hpp"
#include "platform/objects/editable.hpp"
#include "platform/render/scene.hpp"
#include "platform/utils/mesh3d.hpp"
#include "platform/utils/names.hpp"
#include "vehicles/camera/orbit_camera.hpp"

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

MapFrame map_frame(const std::vector<Vec3>& points) {
  if (points.empty()) return {};
  Vec3 lo = points.front(), hi = points.front();
  for (const auto& p : points) {
    lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
    hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
  }
  MapFrame f;
  f.centre = {(lo.x + hi.x) / 2, lo.y, (lo.z + hi.z) / 2};
  for (const auto& p : points) f.radius = std::max(f.radius, (p - f.centre).length());
  return f;
}

float framing_distance(float radius) {
  constexpr float kNearest = 30.0f;  // the whole of a small scene around the origin
  constexpr float kHalfFov = 3.14159265f / 8;
  const float d = std::isfinite(radius) ? radius / std::sin(kHalfFov) * 1.1f : kNearest;
  return std::clamp(d, kNearest, orbit_camera::OrbitCamera{}.max_distance);
}

namespace {

// Where the view was last framed without a vehicle: reframed when the map grows (it loads over
// several frames) unless the user zoomed since.
struct Framing {
  bool framed = false;
  bool on_vehicle = false;
  MapFrame frame;
  float distance = 0;
};

void frame_map(framework::Sys& sys, framework::Entity cam) {
  auto& framing = sys.local<Framing>();
  std::vector<Vec3> points;
  auto& w = sys.world();
  auto add = [&](framework::Entity e) {
    if (const auto* g = w.get<framework::GlobalTransform>(e))
      points.push_back(g->value.translation);
    else if (const auto* t = w.get<framework::Transform>(e))
      points.push_back(t->translation);
  };
  // The map's objects: what the editor may edit, and every visible mesh (a GeoJSON world's
  // buildings and roads are not editable).
  sys.query<const editor::Editable>().each(
      [&](framework::Entity e, const editor::Editable&) { add(e); });
  sys.query<const utils::Mesh3d>().each([&](framework::Entity e, const utils::Mesh3d&) {
    const auto* v = w.get<framework::InheritedVisibility>(e);
    if (!w.has<editor::Editable>(e) && (!v || v->visible)) add(e);
  });
  const MapFrame now = map_frame(points);
  auto& orbit = *sys.world().get_mut<orbit_camera::OrbitCamera>(cam);
  const bool grown = now.radius > framing.frame.radius * 1.1f + 1.0f;
  const bool untouched = orbit.distance == framing.distance;
  if (!framing.framed || framing.on_vehicle || (grown && untouched)) {
    // The first framing looks at the map from lower than the orbit's usual 20°: the horizon
    // then lies well below the header bar that covers the top of the view, so sky shows above it.
    if (!framing.framed) orbit.gimbal_y = std::max(orbit.min_y_angle, kFramingElevation);
    orbit.target = framework::Transform{};
    orbit.target.translation = now.centre;
    orbit.distance = framing_distance(now.radius);
    framing = {true, false, now, orbit.distance};
  }
  if (auto* c = sys.world().get<render::Camera>(cam); c && !c->active)
    sys.world().get_mut<render::Camera>(cam)->active = true;
}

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
  std::vector<framework::Entity> cams, vehicles;
  sys.query<const FollowCamera, const render::Camera, const orbit_camera::OrbitCamera>().each(
      [&](framework::Entity e, const FollowCamera&, const render::Camera&,
          const orbit_camera::OrbitCamera&) { cams.push_back(e); });
  sys.query<const ActiveVehicle, const framework::Transform>().each(
      [&](framework::Entity e, const ActiveVehicle&, const framework::Transform&) {
        vehicles.push_back(e);
      });
  if (cams.size() != 1) return;
  auto& world = sys.world();
  const bool following = sys.resource<CameraFollowState>().following;
  if (!following || vehicles.size() != 1) {
    // Nothing to follow: orbit the map's centre, so that a world without vehicles can be looked
    // at. A camera that followed a vehicle before keeps its last target while not following.
    if (!following && world.get<render::Camera>(cams[0])->active && sys.local<Framing>().on_vehicle)
      return;
    frame_map(sys, cams[0]);
    return;
  }
  sys.local<Framing>().on_vehicle = true;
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
  // The one active vehicle, if exactly one is (a pointer: g++ cannot follow an optional's
  // engaged flag through the loop below and warns).
  const framework::Entity* current = active.size() == 1 ? &active[0] : nullptr;
  if (kb::pressed(*input, bindings->no_vehicle))
    sys.resource<CameraFollowState>().following = false;
  const bool previous = kb::pressed(*input, bindings->previous_vehicle);
  const bool next = kb::pressed(*input, bindings->next_vehicle);
  // A vehicle spawned beside others since the last run takes the view, whatever was active or
  // selected before (the last of them when several came at once). Vehicles that all came
  // together (a world's start) take turns in their order as usual.
  std::optional<framework::Entity> spawned;
  std::size_t added = 0;
  sys.query<const VehicleIndex>().added<VehicleIndex>().each(
      [&](framework::Entity e, const VehicleIndex&) { spawned = e, ++added; });
  // The usual frame: one vehicle followed, nothing pressed, nothing spawned.
  if (!previous && !next && current && !spawned) return;
  std::vector<std::pair<framework::Entity, VehicleIndex>> vehicles;
  sys.query<const VehicleIndex>().each(
      [&](framework::Entity e, const VehicleIndex& i) { vehicles.emplace_back(e, i); });
  if (added == vehicles.size()) spawned.reset();
  if (!previous && !next && current && !spawned) return;
  if (vehicles.empty()) return;
  sort_for_switching(vehicles);
  auto& cmd = sys.commands();
  std::optional<std::size_t> pos;
  for (std::size_t i = 0; i < vehicles.size(); ++i) {
    cmd.entity(vehicles[i].first).remove<ActiveVehicle>();
    if (current && vehicles[i].first == *current) pos = i;
  }
  if (previous || next || spawned) sys.resource<CameraFollowState>().following = true;
  const auto chosen = spawned && !previous && !next
                          ? *spawned
                          : vehicles[switch_position(pos, vehicles.size(), previous, next)].first;
  cmd.entity(chosen).insert(ActiveVehicle{});
  // The editor, when there is one, selects the vehicle too.
  if (const auto* select = sys.get_resource<SelectOnSwitch>())
    cmd.run_system_with<framework::Entity>(select->set, chosen);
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
