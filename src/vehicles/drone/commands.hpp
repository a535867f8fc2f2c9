#pragma once
// The vehicle side of the API's map and object operations: spawning through the vehicles'
// own spawn path, and commands written into their controllers. A command for a quadrotor or
// ground vehicle that is still being set up is kept and given to its controller once the
// vehicle script has made it.

#include <string_view>
#include <variant>
#include <vector>

#include "api/modules/vehicle_hooks.hpp"

namespace drone {

// Commands kept for a vehicle whose controller does not exist yet, oldest first.
struct PendingControl {
  using Command = std::variant<api::AttitudeControl, api::VelocityControl, api::PositionControl,
                               api::ActuatorControl>;
  std::vector<Command> commands;
};

// The refusal of an actuator command for a URDF robot whose joints are not built yet.
inline constexpr std::string_view kStillLoading = "vehicle is still loading";

// Gives the kept commands to the controllers that now exist (before each physics step).
void apply_pending_controls(framework::World& world);

api::modules::VehicleHooks vehicle_hooks();

}  // namespace drone
