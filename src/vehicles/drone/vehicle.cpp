#include "vehicles/drone/vehicle.hpp"

#include "platform/objects/editable.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "platform/utils/names.hpp"
#include "vehicles/drone/crumbs.hpp"

namespace drone {

std::string_view control_mode_name(DroneControlMode mode) {
  switch (mode) {
    case DroneControlMode::Position:
      return "position";
    case DroneControlMode::Velocity:
      return "velocity";
    case DroneControlMode::Attitude:
      return "attitude";
    case DroneControlMode::Keyboard:
      return "keyboard";
    case DroneControlMode::Motors:
      return "motors";
    case DroneControlMode::Actuators:
      return "actuators";
    case DroneControlMode::Disabled:
      return "disabled";
  }
  return "disabled";
}

namespace {

void insert_common(framework::EntityCommands& e, std::uint32_t robot_id) {
  e.insert(framework::Transform{});
  e.insert(framework::Visibility::Inherited);
  e.insert(camera::VehicleIndex{robot_id});
  e.insert(DroneControlValues{});
  e.insert(vastrel_sim::SpawnedObject::Vehicle);
  // Every agent vehicle can be picked in the editor and leaves a crumb trail in its colour.
  e.insert(editor::Editable{});
  e.insert(editor::crumbs::Crumbs{});
  e.insert(editor::crumbs::agent_color(robot_id));
}

}  // namespace

framework::EntityCommands& spawn_crazyflie_drone(framework::EntityCommands& entity,
                                                 std::uint32_t robot_id) {
  insert_common(entity, robot_id);
  entity.insert(crazyflie::CrazyflieDroneLoading{});
  entity.insert(DepthCameraBodyLoading{});
  entity.insert(physics::RigidBody{physics::BodyKind::Dynamic});
  return utils::insert_name(entity, kCrazyflieName);
}

framework::EntityCommands& spawn_spy_drone(framework::EntityCommands& entity,
                                           std::uint32_t robot_id) {
  insert_common(entity, robot_id);
  entity.insert(spy_drone::SpyDroneLoading{});
  entity.insert(DepthCameraBodyLoading{});
  entity.insert(physics::RigidBody{physics::BodyKind::Dynamic});
  return utils::insert_name(entity, kSpyDroneName);
}

framework::EntityCommands& spawn_urdf_robot(framework::EntityCommands& entity,
                                            std::uint32_t robot_id, std::string urdf_path,
                                            std::string mesh_dir) {
  insert_common(entity, robot_id);
  entity.insert(urdf::UrdfRobotLoading{std::move(urdf_path), std::move(mesh_dir)});
  return utils::insert_name(entity, kUrdfRobotName);
}

}  // namespace drone
