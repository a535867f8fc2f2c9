#pragma once
// Vehicle bodies on Bullet: one dynamic body per vehicle with one compound shape, one child per
// collider (a vehicle of one unrotated collider collides through that collider's shape alone). Mass
// comes from each collider's volume and density (or its given mass), the centre of mass is kept as
// an offset between the entity's transform and the body, forces set in `ExternalForce` are
// re-applied before every step (Bullet clears them after it), and vehicles never fall asleep.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/framework.hpp"
#include "platform/physics/physics.hpp"

namespace drone {

using framework::Vec3;

// Force and torque on a vehicle body, world frame, applied at its centre of mass each step.
struct ExternalForce {
  Vec3 force{};
  Vec3 torque{};
};

// Links a collider's child entity to its vehicle; the collider's pose is its transform.
struct VehicleCollider {
  framework::Entity vehicle;
};

// The collider entities that `add_collider` made for a vehicle, in order.
struct ColliderCleanup {
  std::vector<framework::Entity> colliders;
};

// A collider shape in the body frame (y up), sizes already checked.
struct BodyShape {
  enum class Kind : std::uint8_t { Ball, Cylinder, Cone, Cuboid, Capsule };
  Kind kind = Kind::Ball;
  Vec3 half_extents{};  // cuboid, in the body frame
  float radius = 0;
  float half_height = 0;
  int axis = 1;  // capsule axis in the body frame: 0 x, 1 y, 2 z
  float border_radius = 0;
};
float shape_volume(const BodyShape& s);

struct ColliderSpec {
  BodyShape shape;
  framework::Transform pose;  // relative to the vehicle's transform
  float friction = 0.5f;
  float restitution = 0.0f;
  float mass = 0;  // from density x volume when not given
};

// Tuning and geometry of one ray-cast wheel in the body frame.
struct WheelSpec {
  Vec3 connection{};
  Vec3 direction{};
  Vec3 axle{};
  float suspension_rest_length = 0;
  float radius = 0;
  float suspension_stiffness = 5.88f;
  float suspension_compression = 0.83f;
  float suspension_damping = 0.88f;
  float max_suspension_travel = 5.0f;
  float side_friction_stiffness = 1.0f;
  float friction_slip = 10.5f;
  float max_suspension_force = 6000.0f;
};

// One contact-force report of a touching collider pair with a vehicle collider in it: the two
// colliders' entities (a vehicle collider's own child entity) and the pair's total force, the
// sum of its contact points' force magnitudes.
struct ContactForce {
  framework::Entity first;
  framework::Entity second;
  float total_force = 0;
};

// What a ray-cast wheel is told for the next wheel step: its engine force, steering angle
// (radians) and brake.
struct WheelDrive {
  float engine_force = 0;
  float steering = 0;
  float brake = 0;
};

// Where a wheel stands: its centre in the world, its steering angle and how far it has turned
// about its axle (radians).
struct WheelPose {
  Vec3 position{};
  float steering = 0;
  float rotation = 0;
};

// The vehicles' view of their bodies, in the physics context's dynamics world: the context
// owns each (under its vehicle's `body_key`) and takes it with its world at a reset or its end;
// a body leaves when its vehicle goes or when these go.
class VehicleBodies {
 public:
  VehicleBodies();
  ~VehicleBodies();
  VehicleBodies(VehicleBodies&&) noexcept;
  VehicleBodies& operator=(VehicleBodies&&) noexcept;

  bool has(framework::Entity vehicle) const;
  // The vehicle's ray-cast wheels, in the order they were added; 0 for none.
  std::size_t wheel_count(framework::Entity vehicle) const;
  // Gives wheel k the drive `drives[k]` (the wheels past the span's end keep theirs), then casts
  // every wheel's ray and applies the suspension, drive and friction impulses of a step of
  // `dt` seconds, which the physics step resolves. Nothing for a vehicle without wheels.
  void drive_wheels(framework::Entity vehicle, std::span<const WheelDrive> drives, float dt);
  // Each wheel's turn about its axle as the last wheel step left it, into `out` (at most its
  // size); how many were written.
  std::size_t wheel_rotations(framework::Entity vehicle, std::span<float> out) const;
  // Wheel `wheel`'s pose on the chassis where it stands now; none for no such wheel.
  std::optional<WheelPose> wheel_pose(framework::Entity vehicle, std::size_t wheel);
  // The centre of mass in the vehicle's own frame.
  Vec3 center_of_mass(framework::Entity vehicle) const;
  float mass(framework::Entity vehicle) const;
  std::size_t size() const;
  // The collider entity of part `child` of `vehicle`'s body (part 0 for a body of one
  // collider); none for no such part.
  std::optional<framework::Entity> part_collider(framework::Entity vehicle, int child) const;
  // The body's motion after the last step; none for no vehicle body.
  std::optional<physics::BodyMotion> motion(framework::Entity vehicle);
  // The contact forces of the last step (`dt` its length); valid until the next call.
  const std::vector<ContactForce>& contact_forces(framework::World& world, float dt);

  struct Impl;

 private:
  friend struct VehicleBodiesAccess;
  std::unique_ptr<Impl> impl_;
};

// Creates the vehicle's body when it has a dynamic rigid body and none yet.
std::expected<void, std::string> ensure_vehicle_body(framework::World& world,
                                                     framework::Entity vehicle);
// Adds a collider as a child entity of the vehicle and a child shape of its body.
std::expected<framework::Entity, std::string> add_body_collider(framework::World& world,
                                                                framework::Entity vehicle,
                                                                const ColliderSpec& spec);
// Adds a ray-cast wheel; the vehicle controller is made with the first wheel.
std::expected<void, std::string> add_body_wheel(framework::World& world, framework::Entity vehicle,
                                                const WheelSpec& spec);

// Before the step: bodies for new vehicles, removal of bodies whose vehicle is gone, poses
// set from outside, and the external forces.
void sync_vehicle_bodies(framework::World& world);
// After the step: body poses into the vehicles' transforms.
void write_back_vehicle_bodies(framework::World& world);

// The resource and the two systems in the physics schedule's sync and write-back sets.
framework::Plugin vehicle_bodies_plugin();

}  // namespace drone
