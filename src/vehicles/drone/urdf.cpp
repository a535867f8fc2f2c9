#include "vehicles/drone/urdf.hpp"

#include <fmt/format.h>

#include "framework/log.hpp"

namespace drone::urdf {

using framework::Entity;
using urdf_loader::UrdfHandle;

namespace {
const char* kLog = "drone::urdf";
// Robot colliders: membership group 4, interacting with every group.
constexpr physics::CollisionGroups kRobotGroups{physics::group_bit(4),
                                                physics::CollisionGroups::kAll};
struct MarkerCounter {
  std::uint32_t value = 0;
};
}  // namespace

std::string debug_string(const ExpectedJointCount& e) {
  return fmt::format("ExpectedJointCount({})", e.count);
}

std::expected<void, ExpectedJointCount> set_velocities(UrdfRobotController& controller,
                                                       std::vector<float> values) {
  if (values.size() != controller.velocities.size())
    return std::unexpected(ExpectedJointCount{controller.velocities.size()});
  controller.velocities = std::move(values);
  return {};
}

void load_urdf(framework::Sys& s) {
  auto& counter = s.local<MarkerCounter>();
  s.query<const UrdfRobotLoading>().each([&](Entity e, const UrdfRobotLoading& l) {
    const std::uint32_t n = ++counter.value;
    s.send_event(urdf_loader::UrdfLoadRequest{l.urdf_path, l.mesh_dir, n, 0, kRobotGroups});
    s.commands().entity(e).remove<UrdfRobotLoading>().insert(UrdfRobotLoadingMarker{n});
  });
}

void spawn_robot(framework::Sys& s) {
  std::vector<urdf_loader::UrdfLoadComplete> notices;
  s.read_events<urdf_loader::UrdfLoadComplete>(
      [&](const urdf_loader::UrdfLoadComplete& n) { notices.push_back(n); });
  for (const auto& n : notices) {
    if (!n.marker) {
      framework::logger(kLog)->warn("the URDF loader returned no marker");
      continue;
    }
    std::optional<Entity> found;
    s.query<const UrdfRobotLoadingMarker>().each([&](Entity e, const UrdfRobotLoadingMarker& m) {
      if (!found && m.marker == *n.marker) found = e;
    });
    if (!found) {
      framework::logger(kLog)->warn("no entity found for marker {}", *n.marker);
      continue;
    }
    // The robot's own entity becomes its base link, so despawn and queries reach it.
    s.send_event(urdf_loader::UrdfSpawnRequest{n.text, n.handle, *found});
    s.commands().entity(*found).remove<UrdfRobotLoadingMarker>().insert(
        UrdfRobotController{n.handle, {}});
  }
}

void handle_load_failures(framework::Sys& s) {
  std::vector<urdf_loader::UrdfLoadFailed> failures;
  s.read_events<urdf_loader::UrdfLoadFailed>(
      [&](const urdf_loader::UrdfLoadFailed& f) { failures.push_back(f); });
  for (const auto& f : failures) {
    s.query<const UrdfRobotLoadingMarker>().each([&](Entity e, const UrdfRobotLoadingMarker& m) {
      if (m.marker != f.marker) return;
      framework::logger(kLog)->error("URDF robot not spawned: {}", f.message);
      s.commands().entity(e).despawn_recursive();
    });
  }
}

void update_urdf_controller_data(framework::Sys& s) {
  const auto* assets = s.get_resource<urdf_loader::UrdfAssets>();
  std::vector<UrdfHandle> spawned;
  s.read_events<urdf_loader::UrdfSpawnComplete>(
      [&](const urdf_loader::UrdfSpawnComplete& n) { spawned.push_back(n.handle); });
  for (const auto& h : spawned) {
    if (!assets || !assets->contains(h)) continue;
    s.query<UrdfRobotController>().each([&](Entity, UrdfRobotController& c) {
      if (c.handle == h) c.velocities.resize(h->joint_count(), 0.0f);
    });
  }
}

void update_velocities(framework::Sys& s) {
  s.query<const UrdfRobotController>().changed<UrdfRobotController>().each(
      [&](Entity e, const UrdfRobotController& c) {
        s.send_event(urdf_loader::UrdfMotorCommand{c.handle, e, c.velocities});
      });
}

framework::Plugin urdf_robot_plugin() {
  return {
      "UrdfRobotPlugin", [](framework::App& app) {
        app.world().init_resource<framework::TypeRegistry>().add(
            {"vastrel_sim::drone::urdf::UrdfRobotController",
             "UrdfRobotController",
             framework::TypeInfo::Kind::Struct,
             {"handle", "velocities"},
             "",
             false});
        for (const auto& p :
             {urdf_loader::urdf_robot_loader_plugin(), urdf_loader::urdf_asset_loader_plugin()})
          if (!app.has_plugin(p.name)) app.add_plugin(p);
        app.add_systems(framework::kUpdate, framework::system("drone::urdf::load_urdf", load_urdf));
        app.add_systems(framework::kUpdate,
                        framework::system("drone::urdf::spawn_robot", spawn_robot));
        app.add_systems(framework::kUpdate,
                        framework::system("drone::urdf::update_urdf_controller_data",
                                          update_urdf_controller_data));
        app.add_systems(framework::kUpdate, framework::system("drone::urdf::handle_load_failures",
                                                              handle_load_failures));
        app.add_systems(framework::kPostUpdate,
                        framework::system("drone::urdf::update_velocities", update_velocities));
      }};
}

}  // namespace drone::urdf
