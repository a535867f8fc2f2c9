#pragma once
// Commands written into the vehicles' controllers. A command for a quadrotor or ground vehicle
// that is still being set up is kept and given to its controller once the vehicle script has
// made it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/framework.hpp"
#include "platform/records/params.hpp"

namespace drone {

// How a controller took a command.
enum class ControlOutcome : std::uint8_t { Applied, Unsupported };

// Commands kept for a vehicle whose controller does not exist yet, oldest first.
struct PendingControl {
  using Command = std::variant<records::AttitudeControl, records::VelocityControl, records::PositionControl,
                               records::ActuatorControl>;
  std::vector<Command> commands;
};

// The refusal of an actuator command for a URDF robot whose joints are not built yet.
inline constexpr std::string_view kStillLoading = "vehicle is still loading";

// Set-point commands; Unsupported when the entity has no fitting controller.
ControlOutcome attitude_control(framework::World& world, framework::Entity e,
                                const records::AttitudeControl& c);
ControlOutcome velocity_control(framework::World& world, framework::Entity e,
                                const records::VelocityControl& c);
ControlOutcome position_control(framework::World& world, framework::Entity e,
                                const records::PositionControl& c);
// Actuator values; an actuator count that does not fit the vehicle is an error text.
std::expected<ControlOutcome, std::string> actuator_control(framework::World& world,
                                                            framework::Entity e,
                                                            const records::ActuatorControl& a);

// Gives the kept commands to the controllers that now exist (before each physics step).
void apply_pending_controls(framework::World& world);

}  // namespace drone
