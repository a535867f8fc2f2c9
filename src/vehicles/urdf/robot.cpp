#include "vehicles/urdf/robot.hpp"

#include <fmt/format.h>

#include "framework/log.hpp"
#include "platform/error/error.hpp"
#include "platform/time/time.hpp"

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

void UrdfSpawnNotice::tell(std::expected<void, std::string> outcome) const {
  if (!state_->done) return;
  const Done done = std::move(state_->done);
  state_->done = nullptr;
  done(std::move(outcome));
}

UrdfSpawnNotice::State::~State() {
  if (done) done(std::unexpected(std::string("the robot was removed before it was spawned")));
}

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
    s.send_event(urdf_loader::UrdfLoadRequest{l.urdf_path, l.mesh_dir, n});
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
    // The robot's own entity becomes its base link, so despawn and queries reach it. The
    // controller takes one velocity per movable joint from the start: a command that follows
    // is checked against the robot's own joints (its body is built this frame, before the next
    // step), never against an empty list.
    s.send_event(urdf_loader::UrdfSpawnRequest{n.text, n.handle, *found, kRobotGroups});
    if (const auto* notice = s.world().get<UrdfSpawnNotice>(*found)) notice->tell({});
    s.commands().entity(*found).remove<UrdfRobotLoadingMarker>().insert(
        UrdfRobotController{n.handle, std::vector<float>(n.handle->joint_count(), 0.0f)});
  }
}

void handle_load_failures(framework::Sys& s) {
  std::vector<urdf_loader::UrdfLoadFailed> failures;
  s.read_events<urdf_loader::UrdfLoadFailed>(
      [&](const urdf_loader::UrdfLoadFailed& f) { failures.push_back(f); });
  const auto* reporter = s.get_resource<vastrel_sim::error::ErrorReporter>();
  for (const auto& f : failures) {
    s.query<const UrdfRobotLoadingMarker>().each([&](Entity e, const UrdfRobotLoadingMarker& m) {
      if (m.marker != f.marker) return;
      // Reported like any object that cannot load; its going releases the physics steps.
      if (const auto* notice = s.world().get<UrdfSpawnNotice>(e))
        notice->tell(std::unexpected(f.message));
      const std::string text = "URDF robot not spawned: " + f.message;
      if (reporter)
        reporter->report_object("Load Error", text);
      else
        framework::logger(kLog)->error("{}", text);
      s.commands().entity(e).despawn_recursive();
    });
  }
}

bool urdf_setup_pending(const framework::World& world) {
  const auto waiting = [](const auto* store) { return store && store->size() > 0; };
  return waiting(world.find_store<UrdfRobotLoading>()) ||
         waiting(world.find_store<UrdfRobotLoadingMarker>());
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
        // A robot joins the physics world at the simulated time it was spawned, however long
        // its description takes to read.
        app.world().init_resource<vastrel_sim::time::StepHolds>().checks.push_back(
            &urdf_setup_pending);
        app.add_systems(framework::kUpdate, framework::system("drone::urdf::load_urdf", load_urdf));
        app.add_systems(framework::kUpdate,
                        framework::system("drone::urdf::spawn_robot", spawn_robot));
        app.add_systems(framework::kUpdate, framework::system("drone::urdf::handle_load_failures",
                                                              handle_load_failures));
        app.add_systems(framework::kPostUpdate,
                        framework::system("drone::urdf::update_velocities", update_velocities));
      }};
}

}  // namespace drone::urdf
