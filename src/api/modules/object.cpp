#include "api/modules/object.hpp"

#include <fmt/format.h>

#include <cmath>

#include "centrifugo_protocol/centrifugo.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/physics/physics.hpp"
#include "platform/utils/geo.hpp"
#include "vehicles/camera/frame_requests.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/commands.hpp"

namespace api::modules::object {

using framework::Entity;
using framework::Transform;
using framework::World;

namespace {

const std::string kNotFound = "entity not found";
const std::string kNoColliders = "no colliders exist for entity, or it hasn't been loaded yet";

std::unexpected<std::string> not_found() { return std::unexpected(kNotFound); }

// Velocity, angular velocity and acceleration in world axes as the accelerometer last measured
// them; none for an entity it does not measure.
drone::acceleration::Acceleration motion_of(const World& world, Entity e) {
  const auto* a = world.get<drone::acceleration::Acceleration>(e);
  return a ? *a : drone::acceleration::Acceleration{};
}

// The entities whose colliders make an object: a body's colliders and the colliders fixed
// below it (down to another body), an entity's own collider, or else those found among its
// children, depth first. The physics context knows them all by entity: its own bodies and
// those added from outside (a vehicle's compound body, a robot's links).
void collect_object_colliders(World& world, const physics::PhysicsContext& ctx, Entity e,
                              std::vector<Entity>& out, bool in_body = false) {
  const bool is_body = world.has<physics::RigidBody>(e);
  if (in_body && is_body) return;  // another body below this one is its own
  const bool own = physics::collider_count(ctx, e) > 0;
  if (own) out.push_back(e);
  if (is_body || in_body) {
    for (Entity c : world.children(e)) collect_object_colliders(world, ctx, c, out, true);
    return;
  }
  if (own) return;
  for (Entity c : world.children(e)) collect_object_colliders(world, ctx, c, out, false);
}

struct ObjectColliders {
  const physics::PhysicsContext* context;
  std::vector<Entity> entities;
};

OpResult<ObjectColliders> colliders_of(World& world, ObjectId object) {
  if (!world.get<Transform>(object)) return not_found();
  ObjectColliders out{world.get_resource<physics::PhysicsContext>(), {}};
  if (out.context) collect_object_colliders(world, *out.context, object, out.entities);
  if (out.entities.empty()) return std::unexpected(kNoColliders);
  return out;
}

template <class F>
OpResult<std::monostate> edit_transform(World& world, ObjectId object, F&& edit) {
  auto* t = world.get_mut<Transform>(object);
  if (!t) return not_found();
  edit(*t);
  return std::monostate{};
}

OpResult<std::monostate> command(drone::ControlOutcome outcome, std::string_view kind) {
  if (outcome == drone::ControlOutcome::Unsupported)
    return std::unexpected(fmt::format("entity doesn't support {} control", kind));
  return std::monostate{};
}

template <class C>
OpResult<std::monostate> controller_command(World& world, ObjectId object, const C& c,
                                            drone::ControlOutcome (*control)(World&, Entity,
                                                                             const C&),
                                            std::string_view kind) {
  if (!world.alive(object)) return not_found();
  return command(control(world, object, c), kind);
}

}  // namespace

OpResult<EnuVec3> position(World& world, ObjectId object) {
  const auto* t = world.get<Transform>(object);
  if (!t) return not_found();
  return enu_from_world(t->translation);
}

OpResult<std::monostate> set_position(World& world, ObjectId object, EnuVec3 p) {
  return edit_transform(world, object, [&](Transform& t) { t.translation = world_from_enu(p); });
}

OpResult<GpsCoords> gps_position(World& world, ObjectId object) {
  const auto* center = world.get_resource<utils::MapCenter>();
  if (!center) return gps_from_enu(center, {});
  auto p = position(world, object);
  if (!p) return std::unexpected(p.error());
  return gps_from_enu(center, *p);
}

OpResult<std::monostate> set_gps_position(World& world, ObjectId object, GpsCoords p) {
  auto enu = enu_from_gps(world.get_resource<utils::MapCenter>(), p);
  if (!enu) return std::unexpected(enu.error());
  return set_position(world, object, *enu);
}

OpResult<EnuBivec3> rotation_angles(World& world, ObjectId object) {
  const auto* t = world.get<Transform>(object);
  if (!t) return not_found();
  return angles_from_world(t->rotation);
}

OpResult<std::monostate> set_rotation_angles(World& world, ObjectId object, EnuBivec3 angles) {
  return edit_transform(world, object,
                        [&](Transform& t) { t.rotation = world_from_angles(angles); });
}

OpResult<Quaternion> rotation_quat(World& world, ObjectId object) {
  const auto* t = world.get<Transform>(object);
  if (!t) return not_found();
  return quat_from_world(t->rotation);
}

OpResult<std::monostate> set_rotation_quat(World& world, ObjectId object, Quaternion q) {
  return edit_transform(world, object, [&](Transform& t) { t.rotation = world_from_quat(q); });
}

OpResult<EnuVec3> linear_velocity(World& world, ObjectId object) {
  if (!world.get<Transform>(object)) return not_found();
  return enu_from_world(motion_of(world, object).velocity.value_or(framework::Vec3{}));
}

OpResult<EnuBivec3> angular_velocity(World& world, ObjectId object) {
  if (!world.get<Transform>(object)) return not_found();
  return enu_angular_from_world(
      motion_of(world, object).angular_velocity.value_or(framework::Vec3{}));
}

OpResult<EnuVec3> acceleration(World& world, ObjectId object) {
  if (!world.get<Transform>(object)) return not_found();
  return enu_from_world(motion_of(world, object).acceleration.value_or(framework::Vec3{}));
}

OpResult<std::monostate> attitude_control(World& world, ObjectId object, AttitudeControl c) {
  return controller_command(world, object, c, &drone::attitude_control, "attitude");
}

OpResult<std::monostate> velocity_control(World& world, ObjectId object, VelocityControl c) {
  return controller_command(world, object, c, &drone::velocity_control, "velocity");
}

OpResult<std::monostate> position_control(World& world, ObjectId object, PositionControl c) {
  return controller_command(world, object, c, &drone::position_control, "position");
}

OpResult<std::monostate> actuator_control(World& world, ObjectId object, ActuatorControl c) {
  if (!world.alive(object)) return not_found();
  auto outcome = drone::actuator_control(world, object, c);
  if (!outcome) return std::unexpected(outcome.error());
  return command(*outcome, "actuator");
}

OpResult<vastrel_sim::SpawnedObject> get_object_group(World& world, ObjectId object,
                                                      std::monostate) {
  const auto* g = world.get<vastrel_sim::SpawnedObject>(object);
  if (!g || !world.get<Transform>(object)) return not_found();
  return *g;
}

OpResult<std::optional<std::uint32_t>> get_robot_id(World& world, ObjectId object, std::monostate) {
  if (!world.get<Transform>(object)) return not_found();
  const auto* index = world.get<camera::VehicleIndex>(object);
  return index ? std::optional(index->value) : std::nullopt;
}

OpResult<BoundingBox> compute_aabb(World& world, ObjectId object, std::monostate) {
  auto colliders = colliders_of(world, object);
  if (!colliders) return std::unexpected(colliders.error());
  const physics::Aabb box = physics::colliders_box(*colliders->context, colliders->entities);
  // The axis mapping negates two axes, so the converted corners are sorted again.
  const EnuVec3 a = enu_from_world(box.min);
  const EnuVec3 b = enu_from_world(box.max);
  return BoundingBox{{std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)},
                     {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)}};
}

OpResult<BoundingSphere> compute_bounding_sphere(World& world, ObjectId object, std::monostate) {
  auto colliders = colliders_of(world, object);
  if (!colliders) return std::unexpected(colliders.error());
  const physics::ShapeSphere ball =
      physics::colliders_sphere(*colliders->context, colliders->entities);
  return BoundingSphere{enu_from_world(ball.center), ball.radius};
}

OpResult<Pending<ImageFrame>> request_image(World& world, ObjectId object, std::monostate) {
  if (!world.alive(object)) return not_found();
  Pending<ImageFrame> pending;
  // The frame is delivered in a WebSocket reply, so it must fit in one.
  const auto reply = [pending](std::expected<ImageFrame, std::string> frame) {
    pending.complete(std::move(frame));
  };
  auto requested =
      camera::request_frame(world, object, {reply, centrifugo_protocol::kMaxReplyBytes});
  if (!requested) return std::unexpected(std::move(requested.error()));
  return pending;
}

OpResult<std::monostate> despawn(World& world, ObjectId object, std::monostate) {
  if (!world.alive(object)) return not_found();
  world.despawn_recursive(object);
  return std::monostate{};
}

}  // namespace api::modules::object
