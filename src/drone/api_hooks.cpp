#include "drone/api_hooks.hpp"

#include <fmt/format.h>

#include "drone/crazyflie.hpp"
#include "drone/spy_drone.hpp"
#include "drone/urdf.hpp"
#include "drone/vehicle.hpp"
#include "goal/goal.hpp"
#include "utils/acceleration.hpp"

namespace drone {

namespace {

using api::modules::ControlOutcome;
using api::modules::OpResult;
using crazyflie::ControllerMode;
using crazyflie::CrazyflieController;
using framework::Entity;
using framework::World;

// Runs one of the kinds' spawn functions on the entity the operation created.
template <class F>
void fill(World& world, Entity e, F&& spawn) {
  framework::Commands cmd(&world);
  auto ec = cmd.entity(e);
  spawn(ec);
  world.apply(cmd);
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

OpResult<ControlOutcome> actuators(World& world, Entity e, const api::ActuatorControl& a) {
  const std::size_t n = a.values.size();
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

}  // namespace

api::modules::VehicleHooks vehicle_hooks() {
  api::modules::VehicleHooks h;
  h.spawn_uav = [](World& w, Entity e, std::uint32_t id) {
    fill(w, e, [&](auto& ec) { spawn_crazyflie_drone(ec, id); });
  };
  h.spawn_ugv = [](World& w, Entity e, std::uint32_t id) {
    fill(w, e, [&](auto& ec) { spawn_spy_drone(ec, id); });
  };
  h.spawn_urdf = [](World& w, Entity e, const api::UrdfRobotDefinition& d) {
    fill(w, e, [&](auto& ec) { spawn_urdf_robot(ec, d.robot_id, d.urdf_path, d.mesh_dir); });
  };
  h.insert_goal = [](World& w, Entity e, float height, float radius, bool active) {
    w.insert(e, goal::Goal{active, height, radius});
  };
  h.attitude_control = [](World& w, Entity e, const api::AttitudeControl& c) {
    return command_quad(w, e, ControllerMode::Attitude, [&](crazyflie::ControllerState& s) {
      s.altitude = c.z, s.yaw_rate = c.vxy, s.pitch = c.zx, s.roll = c.yz;
    });
  };
  h.velocity_control = [](World& w, Entity e, const api::VelocityControl& c) {
    return command_quad(w, e, ControllerMode::Velocity, [&](crazyflie::ControllerState& s) {
      s.altitude = c.z, s.yaw_rate = c.vxy, s.forward = c.vx, s.lateral = c.vy;
    });
  };
  h.position_control = [](World& w, Entity e, const api::PositionControl& c) {
    return command_quad(w, e, ControllerMode::Position, [&](crazyflie::ControllerState& s) {
      s.altitude = c.z, s.yaw = c.xy, s.east = c.x, s.north = c.y;
    });
  };
  h.actuator_control = actuators;
  h.robot_id = [](const World& w, Entity e) -> std::optional<std::uint32_t> {
    const auto* i = w.get<camera::VehicleIndex>(e);
    return i ? std::optional(i->value) : std::nullopt;
  };
  h.motion = [](const World& w, Entity e) {
    api::modules::MeasuredMotion m;
    if (const auto* a = w.get<utils::acceleration::Acceleration>(e))
      m = {a->velocity, a->angular_velocity, a->acceleration};
    return m;
  };
  return h;
}

}  // namespace drone
