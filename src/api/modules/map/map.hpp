#pragma once
// The map namespace: conversions between geographic coordinates and the map frame, the map
// centre, the spatial queries, and spawns of vehicles, static objects, roads and goals. Every
// spawn has its entity complete when it returns.

#include "platform/records/definitions.hpp"
#include "api/modules/backend.hpp"
#include "api/modules/map/query.hpp"
#include "platform/records/types.hpp"

namespace api::modules::map {

OpResult<EnuVec3> gps_to_enu(framework::World& world, GpsCoords gps);
OpResult<GpsCoords> enu_to_gps(framework::World& world, EnuVec3 enu);
OpResult<std::monostate> set_zero(framework::World& world, GpsCoords center);
OpResult<ObjectId> spawn_uav(framework::World& world, RobotDefinition def);
OpResult<ObjectId> spawn_ugv(framework::World& world, RobotDefinition def);
// Answers once the robot's description is read (or why it cannot be) and the robot is spawned.
OpResult<Pending<ObjectId>> spawn_urdf(framework::World& world, UrdfRobotDefinition def);
// A static object from scene 0 of a glTF file below the asset folder; the load runs in the
// background and the application passes through Loading again.
OpResult<ObjectId> spawn(framework::World& world, ObjectDefinition def);
OpResult<std::monostate> spawn_road(framework::World& world, RoadDefinition def);
OpResult<ObjectId> spawn_goal(framework::World& world, GoalDefinition def);
OpResult<ObjectId> spawn_camera(framework::World& world, CameraDefinition def);

// The pose of a spawned entity: map-frame position and rotation angles in world terms.
framework::Transform spawn_transform(const std::optional<EnuVec3>& position,
                                     const std::optional<EnuBivec3>& rotation);

template <class B>
Registration init(B& backend) {
  Registration r = backend.register_function("gps_to_enu", &gps_to_enu);
  if (r) r = backend.register_function("enu_to_gps", &enu_to_gps);
  if (r) r = backend.register_function("set_zero", &set_zero);
  if (r) r = query::init(backend);
  if (r) r = backend.register_function("spawn_uav", &spawn_uav);
  if (r) r = backend.register_function("spawn_ugv", &spawn_ugv);
  if (r) r = backend.register_async_function("spawn_urdf", &spawn_urdf);
  if (r) r = backend.register_function("spawn", &spawn);
  if (r) r = backend.register_function("spawn_road", &spawn_road);
  if (r) r = backend.register_function("spawn_goal", &spawn_goal);
  if (r) r = backend.register_function("spawn_camera", &spawn_camera);
  return r;
}

}  // namespace api::modules::map
