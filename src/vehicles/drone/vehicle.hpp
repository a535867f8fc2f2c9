#pragma once
// Vehicle entities: the components every vehicle carries from its spawn on, and the spawn
// operations of the three vehicle kinds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"
#include "platform/objects/loading.hpp"
#include "platform/objects/vehicle_index.hpp"

namespace drone {

enum class DroneControlMode : std::uint8_t {
  Position = 0,
  Velocity = 1,
  Attitude = 2,
  Keyboard = 3,
  Motors = 4,
  Actuators = 5,
  Disabled = 6,
};
std::string_view control_mode_name(DroneControlMode mode);

// One control loop's report. `state`: 0 unused in this mode, 1 set point from the command,
// 2 set point from an outer loop.
struct ControlValue {
  std::string_view name;
  float target = 0;
  float current = 0;
  std::uint8_t state = 0;
};

// The per-vehicle report of its control loops, rewritten by the controller every step.
struct DroneControlValues {
  std::vector<ControlValue> values;
  DroneControlMode mode = DroneControlMode::Disabled;
};

inline constexpr std::string_view kCrazyflieName = "Crazyflie";
inline constexpr std::string_view kSpyDroneName = "Spy Drone";
inline constexpr std::string_view kUrdfRobotName = "URDF Robot";

// Queue the kind's bundle and name on an entity just created by the caller; the caller
// inserts the requested transform next.
framework::EntityCommands& spawn_crazyflie_drone(framework::EntityCommands& entity,
                                                 std::uint32_t robot_id);
framework::EntityCommands& spawn_spy_drone(framework::EntityCommands& entity,
                                           std::uint32_t robot_id);
framework::EntityCommands& spawn_urdf_robot(framework::EntityCommands& entity,
                                            std::uint32_t robot_id, std::string urdf_path,
                                            std::string mesh_dir);

}  // namespace drone
