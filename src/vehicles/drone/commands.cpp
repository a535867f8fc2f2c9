#include "vehicles/drone/commands.hpp"

#include <fmt/format.h>

#include "framework/log.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/spy_drone.hpp"
#include "vehicles/urdf/robot.hpp"

namespace drone {

namespace {

using crazyflie::ControllerMode;
using crazyflie::CrazyflieController;
using framework::Entity;
using framework::World;

bool loading_quad(const World& world, Entity e) {
  return world.has<crazyflie::CrazyflieDroneLoading>(e);
}
bool loading_ground(const World& world, Entity e) {
  return world.has<spy_drone::SpyDroneLoading>(e);
}

// Keeps a command for a vehicle that is still being set up. A later command of the same kind
// replaces the earlier one, which gives the controller the same set points and mode as taking
// each in turn would.
void keep(World& world, Entity e, PendingControl::Command command) {
  if (!world.has<PendingControl>(e)) world.insert(e, PendingControl{});
  auto& kept = world.get_mut<PendingControl>(e)->commands;
  std::erase_if(kept,
                [&](const PendingControl::Command& c) { return c.index() == command.index(); });
  kept.push_back(std::move(command));
}

// A quadrotor command: the mode unless disabled, then the set points.
template <class F>
ControlOutcome command_quad(World& world, Entity e, ControllerMode mode, F&& write) {
  auto* c = world.get_mut<CrazyflieController>(e);
  if (!c) return ControlOutcome::Unsupported;
  if (c->mode != ControllerMode::Disabled) c->mode = mode;
  write(c->setpoint);
  return ControlOutcome::Applied;
}

ControlOutcome attitude_now(World& w, Entity e, const records::AttitudeControl& c) {
  return command_quad(w, e, ControllerMode::Attitude, [&](crazyflie::ControllerState& s) {
    s.altitude = c.z, s.yaw_rate = c.vxy, s.pitch = c.zx, s.roll = c.yz;
  });
}
ControlOutcome velocity_now(World& w, Entity e, const records::VelocityControl& c) {
  return command_quad(w, e, ControllerMode::Velocity, [&](crazyflie::ControllerState& s) {
    s.altitude = c.z, s.yaw_rate = c.vxy, s.forward = c.vx, s.lateral = c.vy;
  });
}
ControlOutcome position_now(World& w, Entity e, const records::PositionControl& c) {
  return command_quad(w, e, ControllerMode::Position, [&](crazyflie::ControllerState& s) {
    s.altitude = c.z, s.yaw = c.xy, s.east = c.x, s.north = c.y;
  });
}

// A set-point command now, or kept while the quadrotor is still loading.
template <class C>
ControlOutcome quad_or_keep(World& w, Entity e, const C& c,
                            ControlOutcome (*apply)(World&, Entity, const C&)) {
  if (!w.has<CrazyflieController>(e) && loading_quad(w, e)) {
    keep(w, e, c);
    return ControlOutcome::Applied;
  }
  return apply(w, e, c);
}

}  // namespace

std::expected<ControlOutcome, std::string> actuator_control(World& world, Entity e,
                                                            const records::ActuatorControl& a) {
  const std::size_t n = a.values.size();
  // Still loading: the count is checked now, the values are kept until the controller exists.
  if (!world.has<CrazyflieController>(e) && loading_quad(world, e)) {
    if (n != 4) return std::unexpected(fmt::format("expected 4 actuator values, got {}", n));
    keep(world, e, a);
    return ControlOutcome::Applied;
  }
  if (!world.has<spy_drone::SpyDroneController>(e) && loading_ground(world, e)) {
    if (n != 12) return std::unexpected(fmt::format("expected 12 actuator values, got {}", n));
    keep(world, e, a);
    return ControlOutcome::Applied;
  }
  // A robot's joint count is known only once its description is built.
  if (world.has<urdf::UrdfRobotLoading>(e) || world.has<urdf::UrdfRobotLoadingMarker>(e))
    return std::unexpected(std::string(kStillLoading));
  if (auto* c = world.get_mut<CrazyflieController>(e)) {
    if (n != c->actuators.size())
      return std::unexpected(fmt::format("expected 4 actuator values, got {}", n));
    if (c->mode != ControllerMode::Disabled) c->mode = ControllerMode::Motors;
    std::copy(a.values.begin(), a.values.end(), c->actuators.begin());
    return ControlOutcome::Applied;
  }
  if (auto* c = world.get_mut<spy_drone::SpyDroneController>(e)) {
    if (n != c->actuators.size())
      return std::unexpected(fmt::format("expected 12 actuator values, got {}", n));
    if (!std::holds_alternative<spy_drone::Halted>(c->mode)) c->mode = spy_drone::Actuators{};
    std::copy(a.values.begin(), a.values.end(), c->actuators.begin());
    return ControlOutcome::Applied;
  }
  if (auto* c = world.get_mut<urdf::UrdfRobotController>(e)) {
    const std::size_t m = c->velocities.size();
    if (!urdf::set_velocities(*c, a.values))
      return std::unexpected(fmt::format("expected {} actuator values, got {}", m, n));
    return ControlOutcome::Applied;
  }
  return ControlOutcome::Unsupported;
}

void apply_pending_controls(World& world) {
  std::vector<Entity> waiting;
  framework::Query<const PendingControl>(world, 0, world.change_tick())
      .each([&](Entity e, const PendingControl&) { waiting.push_back(e); });
  for (Entity e : waiting) {
    const bool ready =
        world.has<CrazyflieController>(e) || world.has<spy_drone::SpyDroneController>(e);
    if (!ready && (loading_quad(world, e) || loading_ground(world, e))) continue;
    auto kept = std::move(world.get_mut<PendingControl>(e)->commands);
    world.remove<PendingControl>(e);
    if (!ready) {
      // Set up without a controller (its script built none): nothing can take the commands.
      framework::logger("vastrel_sim::drone")
          ->warn("vehicle {}v{} has no controller; {} kept command(s) dropped", e.index,
                 e.generation, kept.size());
      continue;
    }
    for (const auto& command : kept) {
      std::visit(
          [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, records::AttitudeControl>)
              (void)attitude_now(world, e, c);
            else if constexpr (std::is_same_v<C, records::VelocityControl>)
              (void)velocity_now(world, e, c);
            else if constexpr (std::is_same_v<C, records::PositionControl>)
              (void)position_now(world, e, c);
            else
              (void)actuator_control(world, e, c);
          },
          command);
    }
  }
}

ControlOutcome attitude_control(World& world, Entity e, const records::AttitudeControl& c) {
  return quad_or_keep(world, e, c, attitude_now);
}

ControlOutcome velocity_control(World& world, Entity e, const records::VelocityControl& c) {
  return quad_or_keep(world, e, c, velocity_now);
}

ControlOutcome position_control(World& world, Entity e, const records::PositionControl& c) {
  return quad_or_keep(world, e, c, position_now);
}

}  // namespace drone
