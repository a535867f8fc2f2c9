#pragma once
// The object namespace: pose and motion of one entity named by its identifier, commands to a
// vehicle's controller, its group, robot number and bounding volumes, and its removal.

#include <cstdint>
#include <optional>
#include <string>

#include "api/modules/backend.hpp"
#include "platform/records/params.hpp"
#include "platform/records/types.hpp"

namespace api::modules::object {

OpResult<EnuVec3> position(framework::World& world, ObjectId object);
OpResult<std::monostate> set_position(framework::World& world, ObjectId object, EnuVec3 p);
// "map center not set" comes before the entity is looked up.
OpResult<GpsCoords> gps_position(framework::World& world, ObjectId object);
OpResult<std::monostate> set_gps_position(framework::World& world, ObjectId object, GpsCoords p);
OpResult<EnuBivec3> rotation_angles(framework::World& world, ObjectId object);
OpResult<std::monostate> set_rotation_angles(framework::World& world, ObjectId object,
                                             EnuBivec3 angles);
OpResult<Quaternion> rotation_quat(framework::World& world, ObjectId object);
OpResult<std::monostate> set_rotation_quat(framework::World& world, ObjectId object, Quaternion q);
// Zeros for an entity whose motion nothing measures.
OpResult<EnuVec3> linear_velocity(framework::World& world, ObjectId object);
OpResult<EnuBivec3> angular_velocity(framework::World& world, ObjectId object);
OpResult<EnuVec3> acceleration(framework::World& world, ObjectId object);
OpResult<std::monostate> attitude_control(framework::World& world, ObjectId object,
                                          AttitudeControl c);
OpResult<std::monostate> velocity_control(framework::World& world, ObjectId object,
                                          VelocityControl c);
OpResult<std::monostate> position_control(framework::World& world, ObjectId object,
                                          PositionControl c);
OpResult<std::monostate> actuator_control(framework::World& world, ObjectId object,
                                          ActuatorControl c);
OpResult<vastrel_sim::SpawnedObject> get_object_group(framework::World& world, ObjectId object,
                                                      std::monostate);
OpResult<std::optional<std::uint32_t>> get_robot_id(framework::World& world, ObjectId object,
                                                    std::monostate);
// "no colliders exist for entity, or it hasn't been loaded yet" before the physics made any.
OpResult<BoundingBox> compute_aabb(framework::World& world, ObjectId object, std::monostate);
OpResult<BoundingSphere> compute_bounding_sphere(framework::World& world, ObjectId object,
                                                 std::monostate);
// The next frame of a camera sensor; "unable to get camera" for any other entity.
OpResult<Pending<ImageFrame>> request_image(framework::World& world, ObjectId object,
                                            std::monostate);
// Removes the entity with its descendants at once.
OpResult<std::monostate> despawn(framework::World& world, ObjectId object, std::monostate);

template <class B>
Registration init(B& backend) {
  Registration r = backend.register_watched_object_value("position", &position);
  if (r) r = backend.register_object_function("set_position", &set_position);
  if (r) r = backend.register_watched_object_value("gps_position", &gps_position);
  if (r) r = backend.register_object_function("set_gps_position", &set_gps_position);
  if (r) r = backend.register_watched_object_value("rotation_angles", &rotation_angles);
  if (r) r = backend.register_object_function("set_rotation_angles", &set_rotation_angles);
  if (r) r = backend.register_watched_object_value("rotation_quat", &rotation_quat);
  if (r) r = backend.register_object_function("set_rotation_quat", &set_rotation_quat);
  if (r) r = backend.register_watched_object_value("linear_velocity", &linear_velocity);
  if (r) r = backend.register_watched_object_value("angular_velocity", &angular_velocity);
  if (r) r = backend.register_watched_object_value("acceleration", &acceleration);
  if (r) r = backend.register_object_function("attitude_control", &attitude_control);
  if (r) r = backend.register_object_function("velocity_control", &velocity_control);
  if (r) r = backend.register_object_function("position_control", &position_control);
  if (r) r = backend.register_object_function("actuator_control", &actuator_control);
  if (r) r = backend.register_async_object_function("request_image", &request_image);
  if (r) r = backend.register_object_function("get_object_group", &get_object_group);
  if (r) r = backend.register_object_function("get_robot_id", &get_robot_id);
  if (r) r = backend.register_object_function("compute_aabb", &compute_aabb);
  if (r) r = backend.register_object_function("compute_bounding_sphere", &compute_bounding_sphere);
  if (r) r = backend.register_object_function("despawn", &despawn);
  return r;
}

}  // namespace api::modules::object
