#include "vehicles/drone/spy_drone.hpp"

#include <algorithm>
#include <cmath>

#include "platform/objects/loading.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "vehicles/drone/vehicle_body.hpp"
#include "vehicles/drone/vehicle_setup.hpp"

namespace drone::spy_drone {

using framework::Entity;
using framework::Quat;
using framework::Transform;
using framework::Vec3;
using framework::World;

std::uint32_t spy_drone_keyboard_flags(const vastrel_sim::key_bindings::KeyBindings& b,
                                       const framework::Input& input) {
  using vastrel_sim::key_bindings::held;
  std::uint32_t f = 0;
  if (held(input, b.drone_control_forward, b.drone_control_forward_alt)) f |= 1u << 0;
  if (held(input, b.drone_control_backward, b.drone_control_backward_alt)) f |= 1u << 8;
  if (held(input, b.drone_control_left, b.drone_control_left_alt)) f |= 1u << 16;
  if (held(input, b.drone_control_right, b.drone_control_right_alt)) f |= 1u << 24;
  return f;
}

DriveCommand spy_drone_controller_step(SpyDroneController& c, std::uint32_t flags,
                                       DroneControlValues& out, std::span<WheelDrive> wheels) {
  const auto keyboard = [](std::uint32_t f) {
    const float fwd = (f >> 0) & 1, back = (f >> 8) & 1, l = (f >> 16) & 1, r = (f >> 24) & 1;
    return DriveCommand{0.02f * fwd - 0.04f * (l - r), 0.02f * fwd + 0.04f * (l - r), 0.05f * back};
  };
  DriveCommand cmd;
  const bool halted = std::holds_alternative<Halted>(c.mode);
  if (flags != 0) {
    if (!halted) {
      c.mode = Keyboard{};
      cmd = keyboard(flags);
    }
  } else if (std::holds_alternative<Keyboard>(c.mode)) {
    cmd = keyboard(0);
  } else if (const auto* t = std::get_if<Tank>(&c.mode)) {
    cmd = {0.02f * std::clamp(t->left, -1.0f, 1.0f), 0.02f * std::clamp(t->right, -1.0f, 1.0f),
           0.05f * std::clamp(t->stop, 0.0f, 1.0f)};
  }
  const bool actuators = std::holds_alternative<Actuators>(c.mode);
  if (wheels.size() == 4) {
    for (std::size_t i = 0; i < 4; ++i)
      wheels[i] = actuators ? WheelDrive{c.actuators[i], c.actuators[4 + i], c.actuators[8 + i]}
                            : WheelDrive{i % 2 == 0 ? cmd.left : cmd.right, 0, cmd.brake};
  }
  const bool commanded =
      std::holds_alternative<Keyboard>(c.mode) || std::holds_alternative<Tank>(c.mode);
  out.mode = std::holds_alternative<Keyboard>(c.mode) ? DroneControlMode::Keyboard
             : std::holds_alternative<Tank>(c.mode)   ? DroneControlMode::Motors
             : actuators                              ? DroneControlMode::Actuators
                                                      : DroneControlMode::Disabled;
  const std::uint8_t state = commanded ? 1 : 0;
  out.values.clear();
  for (auto [name, v] : {std::pair{"fl_throttle", cmd.left}, std::pair{"fr_throttle", cmd.right},
                         std::pair{"rl_throttle", cmd.left}, std::pair{"rr_throttle", cmd.right},
                         std::pair{"f_steering", 0.0f}, std::pair{"r_steering", 0.0f},
                         std::pair{"f_brake", cmd.brake}, std::pair{"r_brake", cmd.brake}})
    out.values.push_back({name, v, v, state});
  return cmd;
}

void drive_vehicles(World& world, double dt) {
  auto* bodies = world.get_resource<VehicleBodies>();
  if (!bodies) return;
  const auto* bindings = world.get_resource<vastrel_sim::key_bindings::KeyBindings>();
  const auto* input = world.get_resource<framework::Input>();
  framework::Query<SpyDroneController, DroneControlValues,
                   framework::Opt<const camera::ActiveVehicle>>(world, 0, world.change_tick())
      .each([&](Entity e, SpyDroneController& c, DroneControlValues& out,
                const camera::ActiveVehicle* active) {
        if (!world.get<Transform>(e)) return;
        const std::size_t wheels = bodies->wheel_count(e);
        c.wheel_rotations.resize(wheels);
        bodies->wheel_rotations(e, c.wheel_rotations);
        const std::uint32_t flags =
            active && bindings && input ? spy_drone_keyboard_flags(*bindings, *input) : 0;
        std::array<WheelDrive, 4> drives{};
        const auto driven =
            wheels == drives.size() ? std::span<WheelDrive>(drives) : std::span<WheelDrive>();
        spy_drone_controller_step(c, flags, out, driven);
        if (wheels > 0) bodies->drive_wheels(e, driven, static_cast<float>(dt));
      });
}

void update_controller(World& world, double) {
  auto* bodies = world.get_resource<VehicleBodies>();
  if (!bodies) return;
  framework::Query<SpyDroneController>(world, 0, world.change_tick())
      .each([&](Entity e, SpyDroneController& c) {
        const Transform* t = world.get<Transform>(e);
        const std::size_t wheels = bodies->wheel_count(e);
        if (!t || wheels == 0) return;
        // Wheel meshes in the vehicle's frame.
        const Quat inv{-t->rotation.x, -t->rotation.y, -t->rotation.z, t->rotation.w};
        for (std::size_t i = 0; i < wheels && i < c.wheel_entities.size(); ++i) {
          const auto& node = c.wheel_entities[i];
          Transform* wt = node ? world.get_mut<Transform>(*node) : nullptr;
          if (!wt) continue;
          // The wheel's pose from the chassis after the step, not the one before it.
          const std::optional<WheelPose> w = bodies->wheel_pose(e, i);
          if (!w) continue;
          const Vec3 local = inv.rotate(w->position - t->translation);
          wt->translation = {local.x / t->scale.x, local.y / t->scale.y, local.z / t->scale.z};
          wt->rotation = Quat::from_axis_angle({0, 1, 0}, w->steering) *
                         Quat::from_axis_angle({1, 0, 0}, w->rotation);
        }
      });
}

framework::Plugin spy_drone_plugin() {
  return {"SpyDronePlugin", [](framework::App& app) {
            app.add_systems(
                framework::kUpdate,
                framework::system("drone::spy_drone::initialize_scene", [](framework::Sys& s) {
                  initialize_scene<SpyDroneLoading>(s.world(), "ugv");
                }).as_exclusive());
            app.add_systems(
                framework::kUpdate,
                framework::system("drone::spy_drone::initialize_physics", [](framework::Sys& s) {
                  initialize_physics<SpyDroneLoading>(s.world(), "ugv");
                }).as_exclusive());
            app.add_systems(
                vastrel_sim::time::kPhysicsSchedule,
                framework::system("drone::spy_drone::drive_vehicles", [](framework::Sys& s) {
                  const auto* t = s.world().get_resource<vastrel_sim::time::PhysicsTime>();
                  if (t && t->delta_secs_f64() > 0) drive_vehicles(s.world(), t->delta_secs_f64());
                })
                    .in_set(physics::kSyncSet)
                    .after_label("drone::sync_vehicle_bodies"));
            app.add_systems(
                vastrel_sim::time::kPhysicsSchedule,
                framework::system("drone::spy_drone::update_controller", [](framework::Sys& s) {
                  const auto* t = s.world().get_resource<vastrel_sim::time::PhysicsTime>();
                  if (t && t->delta_secs_f64() > 0)
                    update_controller(s.world(), t->delta_secs_f64());
                }).in_set(framework::set_label(vastrel_sim::SimulationSet::AfterPhysics)));
          }};
}

}  // namespace drone::spy_drone
