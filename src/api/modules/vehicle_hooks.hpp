#pragma once
// What the map and object operations need from the vehicles plug-in: spawning vehicles and
// goals, driving their controllers, their robot numbers and measured motion, and removing a
// robot that its loader owns. The vehicles plug-in inserts this resource with the entries it
// serves; an empty entry means the world has no such vehicles.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/records/definitions.hpp"
#include "api/modules/backend.hpp"
#include "platform/records/params.hpp"
#include "framework/framework.hpp"

namespace api::modules {

// Velocity, angular velocity and acceleration of an entity in world axes, as last measured.
struct MeasuredMotion {
  std::optional<framework::Vec3> velocity;
  std::optional<framework::Vec3> angular_velocity;
  std::optional<framework::Vec3> acceleration;
};

// How a controller took a command.
enum class ControlOutcome : std::uint8_t { Applied, Unsupported };

struct VehicleHooks {
  // Fill a fresh entity with a vehicle's components; the operation inserts the transform.
  void (*spawn_uav)(framework::World&, framework::Entity, std::uint32_t robot_id) = nullptr;
  void (*spawn_ugv)(framework::World&, framework::Entity, std::uint32_t robot_id) = nullptr;
  void (*spawn_urdf)(framework::World&, framework::Entity, const UrdfRobotDefinition&) = nullptr;
  // Reads a URDF robot's description before it is spawned; the reason when it cannot be read.
  std::optional<std::string> (*read_urdf)(framework::World&, const UrdfRobotDefinition&) = nullptr;
  // Gives a spawned goal its goal component (height, radius, active).
  void (*insert_goal)(framework::World&, framework::Entity, float height, float radius,
                      bool active) = nullptr;
  // Controller commands; Unsupported when the entity has no fitting controller. An actuator
  // count that does not fit is an error text.
  ControlOutcome (*attitude_control)(framework::World&, framework::Entity,
                                     const AttitudeControl&) = nullptr;
  ControlOutcome (*velocity_control)(framework::World&, framework::Entity,
                                     const VelocityControl&) = nullptr;
  ControlOutcome (*position_control)(framework::World&, framework::Entity,
                                     const PositionControl&) = nullptr;
  OpResult<ControlOutcome> (*actuator_control)(framework::World&, framework::Entity,
                                               const ActuatorControl&) = nullptr;
  // The vehicle number an entity carries.
  std::optional<std::uint32_t> (*robot_id)(const framework::World&, framework::Entity) = nullptr;
  MeasuredMotion (*motion)(const framework::World&, framework::Entity) = nullptr;
  // Hands a loader-owned robot to its loader for removal; false when the entity is no such
  // robot and is despawned as usual.
  bool (*despawn_robot)(framework::World&, framework::Entity) = nullptr;
};

// The error of a vehicle spawn in a world without the vehicles plug-in.
inline constexpr std::string_view kNoVehicles = "vehicles are not available";

}  // namespace api::modules
