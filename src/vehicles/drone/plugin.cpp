#include "vehicles/drone/plugin.hpp"

#include "platform/objects/vehicle_index.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "vehicles/drone/commands.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/events.hpp"
#include "vehicles/drone/export.hpp"
#include "vehicles/drone/spawners.hpp"
#include "vehicles/drone/spy_drone.hpp"
#include "vehicles/drone/vehicle.hpp"
#include "vehicles/drone/vehicle_setup.hpp"
#include "vehicles/urdf/robot.hpp"

namespace drone {

void keyboard_control_actuators(framework::World& world) {
  const auto* input = world.get_resource<framework::Input>();
  if (!input) return;
  std::array<bool, 10> held{};
  bool any = false;
  for (std::size_t i = 0; i < kDigitKeys.size(); ++i)
    any |= held[i] = input->key_down[kDigitKeys[i]];
  if (!any) return;
  using crazyflie::ControllerMode;
  framework::Query<crazyflie::CrazyflieController, const camera::ActiveVehicle>(world, 0,
                                                                                world.change_tick())
      .each(
          [&](framework::Entity, crazyflie::CrazyflieController& c, const camera::ActiveVehicle&) {
            if (c.mode != ControllerMode::Disabled) c.mode = ControllerMode::Motors;
            for (std::size_t k = 0; k < 4; ++k) c.actuators[k] = held[k] ? 1.0f : 0.0f;
          });
  framework::Query<spy_drone::SpyDroneController, const camera::ActiveVehicle>(world, 0,
                                                                               world.change_tick())
      .each([&](framework::Entity, spy_drone::SpyDroneController& c, const camera::ActiveVehicle&) {
        if (!std::holds_alternative<spy_drone::Halted>(c.mode)) c.mode = spy_drone::Actuators{};
        c.actuators = {};
        for (std::size_t k = 0; k < 4; ++k) c.actuators[k] = held[k] ? 0.04f : 0.0f;
        for (std::size_t k = 4; k < 8; ++k) c.actuators[k] = held[k] ? 0.2f : 0.0f;
        c.actuators[8] = held[8] ? 0.04f : 0.0f;
        c.actuators[9] = held[9] ? 0.04f : 0.0f;
      });
  framework::Query<urdf::UrdfRobotController, const camera::ActiveVehicle>(world, 0,
                                                                           world.change_tick())
      .each([&](framework::Entity, urdf::UrdfRobotController& c, const camera::ActiveVehicle&) {
        std::vector<float> v(c.velocities.size(), 0.0f);
        for (std::size_t i = 0; i < v.size() && i < held.size(); ++i)
          if (held[i]) v[i] = 100.0f;
        // Same length as the controller's, so it always takes it.
        (void)urdf::set_velocities(c, std::move(v));
      });
}

framework::Plugin drone_plugin() {
  return {"DronePlugin", [](framework::App& app) {
            app.world().init_resource<framework::TypeRegistry>().add(
                {"vastrel_sim::drone::CameraId",
                 "CameraId",
                 framework::TypeInfo::Kind::Struct,
                 {"0"},
                 "The number of a vehicle's camera.",
                 false});
            app.world().init_resource<framework::TypeRegistry>().add(
                {"vastrel_sim::drone::DroneProperties",
                 "DroneProperties",
                 framework::TypeInfo::Kind::Struct,
                 {"max_force", "max_linvel", "max_angvel"},
                 "A vehicle's force and speed limits.",
                 false});
            app.world().init_resource<vastrel_sim::time::StepHolds>().checks.push_back(
                &vehicle_setup_pending);
            app.add_plugin(crazyflie::crazyflie_drone_plugin());
            app.add_plugin(spy_drone::spy_drone_plugin());
            app.add_plugin(urdf::urdf_robot_plugin());
            app.add_plugin(events::drone_events_plugin());
            app.add_plugin(export_::data_export_plugin());
            // The world graph's spawn nodes build the same vehicles a script spawn does.
            app.world().insert_resource(VehicleSpawners{[](framework::Commands& c, std::uint32_t id) {
                                                           auto e = c.spawn();
                                                           return spawn_crazyflie_drone(e, id).id();
                                                         },
                                                         [](framework::Commands& c, std::uint32_t id) {
                                                           auto e = c.spawn();
                                                           return spawn_spy_drone(e, id).id();
                                                         }});
            // Once the vehicle script has made the controller (in the update), and before each
            // physics step in case a step comes first.
            const auto apply_pending = [](framework::Sys& s) { apply_pending_controls(s.world()); };
            app.add_systems(
                framework::kPostUpdate,
                framework::system("drone::apply_pending_controls", apply_pending).as_exclusive());
            app.add_systems(
                vastrel_sim::time::kPhysicsSchedule,
                framework::system("drone::apply_pending_controls_before_step", apply_pending)
                    .in_set(framework::set_label(vastrel_sim::SimulationSet::BeforePhysics))
                    .as_exclusive());
            app.add_systems(
                vastrel_sim::time::kPhysicsSchedule,
                framework::system("drone::keyboard_control_actuators", [](framework::Sys& s) {
                  keyboard_control_actuators(s.world());
                }).in_set(framework::set_label(vastrel_sim::SimulationSet::ExecEngine)));
          }};
}

}  // namespace drone
