#include "vehicles/drone/vehicle_body.hpp"

#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <BulletDynamics/ConstraintSolver/btContactConstraint.h>
#include <BulletDynamics/Vehicle/btRaycastVehicle.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/objects/vehicle_index.hpp"
#include "platform/physics/object_pool.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "vehicles/drone/vehicle_body_internals.hpp"

namespace drone {

using framework::Entity;
using framework::Transform;
using framework::World;

namespace {

// A 10 cm drone needs margins far below Bullet's default of 4 cm.
constexpr float kMargin = 0.002f;
// Marks shapes whose user pointer is one of our materials.
constexpr int kMaterialTag = 0x56454843;

struct Material {
  float friction = 0.5f;
  float restitution = 0.0f;
};

btVector3 bt(Vec3 v) { return {v.x, v.y, v.z}; }
Vec3 vec(const btVector3& v) { return {v.x(), v.y(), v.z()}; }
btQuaternion bt(framework::Quat q) { return {q.x, q.y, q.z, q.w}; }

Material material_of(const btCollisionObjectWrapper* w) {
  const btCollisionShape* s = w->getCollisionShape();
  if (s && s->getUserIndex2() == kMaterialTag && s->getUserPointer())
    return *static_cast<const Material*>(s->getUserPointer());
  const btCollisionObject* o = w->getCollisionObject();
  return {o->getFriction(), o->getRestitution()};
}

// Friction and restitution of a contact are the averages of the two colliders' values (Bullet
// multiplies them by default).
bool combine_materials(btManifoldPoint& cp, const btCollisionObjectWrapper* a, int, int,
                       const btCollisionObjectWrapper* b, int, int) {
  const Material ma = material_of(a), mb = material_of(b);
  cp.m_combinedFriction = 0.5f * (ma.friction + mb.friction);
  cp.m_combinedRestitution = 0.5f * (ma.restitution + mb.restitution);
  return true;
}

std::unique_ptr<btCollisionShape> make_shape(const BodyShape& s) {
  using K = BodyShape::Kind;
  const float b = s.border_radius;
  std::unique_ptr<btCollisionShape> out;
  switch (s.kind) {
    case K::Ball:
      return std::make_unique<btSphereShape>(s.radius);
    case K::Capsule:
      if (s.axis == 0) return std::make_unique<btCapsuleShapeX>(s.radius, 2 * s.half_height);
      if (s.axis == 2) return std::make_unique<btCapsuleShapeZ>(s.radius, 2 * s.half_height);
      return std::make_unique<btCapsuleShape>(s.radius, 2 * s.half_height);
    case K::Cylinder:
      out = std::make_unique<btCylinderShape>(
          btVector3(s.radius + b, s.half_height + b, s.radius + b));
      break;
    case K::Cone:
      out = std::make_unique<btConeShape>(s.radius + b, 2 * (s.half_height + b));
      break;
    case K::Cuboid:
      out = std::make_unique<btBoxShape>(bt(s.half_extents + Vec3{b, b, b}));
      break;
  }
  // The rounded border is Bullet's margin; otherwise a small one.
  out->setMargin(b > kMargin ? b : kMargin);
  return out;
}

// Rotates a diagonal inertia into the body frame and moves it to the centre of mass.
btMatrix3x3 body_inertia(const btVector3& diag, const btQuaternion& q, const btVector3& d,
                         float mass) {
  const btMatrix3x3 r(q);
  btMatrix3x3 i = r.scaled(diag) * r.transpose();
  const btScalar dd = d.dot(d);
  for (int a = 0; a < 3; ++a)
    for (int c = 0; c < 3; ++c) i[a][c] += mass * ((a == c ? dd : 0) - d[a] * d[c]);
  return i;
}

// The wheels' rays see everything solid but their own chassis: a sensor (a goal's trigger)
// carries nothing, so a wheel inside one stands on what lies below it.
class ChassisFreeRaycaster : public btVehicleRaycaster {
 public:
  ChassisFreeRaycaster(btDynamicsWorld* world, const btCollisionObject* chassis)
      : world_(world), chassis_(chassis) {}
  void* castRay(const btVector3& from, const btVector3& to,
                btVehicleRaycasterResult& result) override {
    struct Callback : btCollisionWorld::ClosestRayResultCallback {
      using ClosestRayResultCallback::ClosestRayResultCallback;
      const btCollisionObject* skip = nullptr;
      bool needsCollision(btBroadphaseProxy* proxy) const override {
        const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
        return object != skip && object->hasContactResponse() &&
               ClosestRayResultCallback::needsCollision(proxy);
      }
    } cb(from, to);
    cb.skip = chassis_;
    // Bullet's default ray against a convex shape (the sub-simplex cast) misses a large box's
    // face by up to centimetres from one ray to the next, which shakes the suspension for ever;
    // the GJK cast hits it to within a fraction of a millimetre.
    cb.m_flags |= btTriangleRaycastCallback::kF_UseGjkConvexCastRaytest;
    world_->rayTest(from, to, cb);
    if (!cb.hasHit()) return nullptr;
    const btRigidBody* body = btRigidBody::upcast(cb.m_collisionObject);
    if (!body || !body->hasContactResponse()) return nullptr;
    result.m_hitPointInWorld = cb.m_hitPointWorld;
    result.m_hitNormalInWorld = cb.m_hitNormalWorld.normalized();
    result.m_distFraction = cb.m_closestHitFraction;
    return const_cast<btRigidBody*>(body);
  }

 private:
  btDynamicsWorld* world_;
  const btCollisionObject* chassis_;
};

// Bullet's ray-cast vehicle with a side friction stiffness per wheel, which scales the impulse
// that stops a wheel sliding sideways (Bullet fixes it at 1). The friction step is our own:
// side impulses that cancel each wheel's sideways motion, scaled by the stiffness; forward
// impulses from the engine force, or from braking; both cut back together when a wheel's
// impulse exceeds what its load and friction slip allow.
class SideFrictionVehicle : public btRaycastVehicle {
 public:
  // Rolling resistance coefficient of a tyre on hard ground.
  static constexpr btScalar kRollingResistance = 0.02f;
  using btRaycastVehicle::btRaycastVehicle;
  std::vector<float> side_stiffness;

  void add_wheel_slots(float stiffness) {
    side_stiffness.push_back(stiffness);
    forward_.push_back({});
    axle_.push_back({});
    forward_impulse_.push_back(0);
    side_impulse_.push_back(0);
  }

  void updateFriction(btScalar dt) override {
    const int n = getNumWheels();
    btRigidBody& chassis = *getRigidBody();
    const btMatrix3x3& basis = getChassisWorldTransform().getBasis();
    const btVector3 up = basis.getColumn(getUpAxis());
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      side_impulse_[k] = 0;
      const btWheelInfo& w = getWheelInfo(i);
      auto* ground = static_cast<btRigidBody*>(w.m_raycastInfo.m_groundObject);
      if (!ground) continue;
      const btVector3& normal = w.m_raycastInfo.m_contactNormalWS;
      btVector3 axle = basis.getColumn(getRightAxis()).rotate(up, w.m_steering);
      axle -= normal * normal.dot(axle);
      axle.normalize();
      axle_[k] = axle;
      forward_[k] = normal.cross(axle).normalized();
      const btVector3& at = w.m_raycastInfo.m_contactPointWS;
      resolveSingleBilateral(chassis, at, *ground, at, 0, axle, side_impulse_[k], dt);
      side_impulse_[k] *= side_stiffness[k];
    }
    // The wheels on the ground share the work of stopping the vehicle: each one stopping all of
    // it overshoots by their number, and the vehicle rocks back and forth and creeps.
    int on_ground = 0;
    for (int i = 0; i < n; ++i) on_ground += getWheelInfo(i).m_raycastInfo.m_groundObject ? 1 : 0;
    bool sliding = false;
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      btWheelInfo& w = getWheelInfo(i);
      auto* ground = static_cast<btRigidBody*>(w.m_raycastInfo.m_groundObject);
      forward_impulse_[k] = 0;
      w.m_skidInfo = 1;
      if (!ground) continue;
      // An undriven wheel meets at least its rolling resistance, so a vehicle left alone comes
      // to rest instead of rolling on for ever.
      const btScalar rolling = kRollingResistance * w.m_wheelsSuspensionForce * dt;
      forward_impulse_[k] =
          w.m_engineForce != 0
              ? w.m_engineForce * dt
              : rolling_impulse(chassis, *ground, w.m_raycastInfo.m_contactPointWS, forward_[k],
                                std::max(w.m_brake, rolling), on_ground);
      const btScalar max_impulse = w.m_wheelsSuspensionForce * dt * w.m_frictionSlip;
      const btScalar x = forward_impulse_[k] * 0.5f, y = side_impulse_[k];
      const btScalar sq = x * x + y * y;
      if (sq > max_impulse * max_impulse) {
        sliding = true;
        w.m_skidInfo *= max_impulse / btSqrt(sq);
      }
    }
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      btWheelInfo& w = getWheelInfo(i);
      if (sliding && side_impulse_[k] != 0 && w.m_skidInfo < 1) {
        forward_impulse_[k] *= w.m_skidInfo;
        side_impulse_[k] *= w.m_skidInfo;
      }
      auto* ground = static_cast<btRigidBody*>(w.m_raycastInfo.m_groundObject);
      if (!ground) continue;
      const btVector3& at = w.m_raycastInfo.m_contactPointWS;
      btVector3 rel = at - chassis.getCenterOfMassPosition();
      if (forward_impulse_[k] != 0) chassis.applyImpulse(forward_[k] * forward_impulse_[k], rel);
      if (side_impulse_[k] != 0) {
        const btVector3 side = axle_[k] * side_impulse_[k];
        // Roll influence lifts the side impulse's point towards the centre of mass.
        rel -= up * (up.dot(rel) * (1 - w.m_rollInfluence));
        chassis.applyImpulse(side, rel);
        ground->applyImpulse(-side, at - ground->getCenterOfMassPosition());
      }
    }
  }

 private:
  // The share, one of `wheels`, of the impulse along `dir` that stops the contact's relative
  // motion, within +-limit.
  static btScalar rolling_impulse(btRigidBody& a, btRigidBody& b, const btVector3& at,
                                  const btVector3& dir, btScalar limit, int wheels) {
    if (limit == 0) return 0;
    const btVector3 va = a.getVelocityInLocalPoint(at - a.getCenterOfMassPosition());
    const btVector3 vb = b.getVelocityInLocalPoint(at - b.getCenterOfMassPosition());
    const btScalar denom =
        a.computeImpulseDenominator(at, dir) + b.computeImpulseDenominator(at, dir);
    if (denom <= 0) return 0;
    return btClamped(-dir.dot(va - vb) / (denom * static_cast<btScalar>(wheels)), -limit, limit);
  }

  std::vector<btVector3> forward_, axle_;
  std::vector<btScalar> forward_impulse_, side_impulse_;
};

}  // namespace

float shape_volume(const BodyShape& s) {
  constexpr float pi = std::numbers::pi_v<float>;
  const float r = s.radius, h = 2 * s.half_height;
  switch (s.kind) {
    case BodyShape::Kind::Ball:
      return 4.0f / 3.0f * pi * r * r * r;
    case BodyShape::Kind::Cylinder:
      return pi * r * r * h;
    case BodyShape::Kind::Cone:
      return pi * r * r * h / 3.0f;
    case BodyShape::Kind::Cuboid:
      return 8.0f * s.half_extents.x * s.half_extents.y * s.half_extents.z;
    case BodyShape::Kind::Capsule:
      return pi * r * r * h + 4.0f / 3.0f * pi * r * r * r;
  }
  return 0;
}

struct VehicleBodies::Impl {
  struct Child {
    Entity entity;
    std::unique_ptr<btCollisionShape> shape;
    std::unique_ptr<Material> material;
    ColliderSpec spec;
  };
  struct Entry {
    // What the per-step walks read of an entry, side by side at its start: one cache line
    // rather than one per field.
    Entity entity;
    bool in_world = false;
    Vec3 com{};
    Transform last_written;
    btDiscreteDynamicsWorld* world = nullptr;
    physics::BodyRegistry* registry = nullptr;  // the world's, gone with it
    bool joining = false;                       // asked to join at the next sync pass
    bool registered = false;                    // in the registry, from its first collider
    // The world's owner, which owns the entry too; expired once its world has gone.
    std::weak_ptr<physics::PhysicsContext* const> context;
    std::unique_ptr<btCompoundShape> compound;
    std::vector<Child> children;
    physics::ObjectPool<btRigidBody>::Owned body;
    std::unique_ptr<btVehicleRaycaster> raycaster;
    std::unique_ptr<SideFrictionVehicle> vehicle;
    // Wheel connection points relative to the vehicle's origin (Bullet keeps them relative to
    // the centre of mass, which moves with every collider).
    std::vector<Vec3> wheel_connections;
    float mass = 0;
    // The filter the body enters the world with.
    int added_group = static_cast<int>(physics::group_bit(4));
    int added_mask = static_cast<int>(physics::CollisionGroups::kAll);
    std::size_t live_slot = 0;  // its place in `live`
    Impl* index = nullptr;      // the vehicle bodies that find it; none once it has left them

    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // The physics context owns the entry; whichever goes first, the entry leaves the vehicle
    // bodies' look-ups and the world together.
    ~Entry();

    // Into the world at the next sync pass, where its vehicle stands then.
    void join() {
      const auto ctx = context.lock();
      if (joining || !ctx) return;
      joining = true;
      (*ctx)->join(entity, this, [this](World& w) {
        joining = false;
        const Transform* t = w.get<Transform>(entity);
        last_written = t ? *t : Transform{};
        body->setCenterOfMassTransform(body_pose(last_written));
        world->addRigidBody(body.get(), added_group, added_mask);
        in_world = true;
      });
    }

    // Body pose from the vehicle's transform (the body sits at the centre of mass).
    btTransform body_pose(const Transform& t) const {
      const btQuaternion q = bt(t.rotation);
      return btTransform(q, bt(t.translation) + quatRotate(q, bt(com)));
    }

    // Mass, centre of mass, children's placement and inertia after a collider was added.
    void rebuild(const Transform& t) {
      mass = 0;
      Vec3 weighted{};
      for (const Child& c : children) {
        mass += c.spec.mass;
        weighted = weighted + c.spec.pose.translation * c.spec.mass;
      }
      com = weighted * (1.0f / mass);
      btMatrix3x3 inertia(0, 0, 0, 0, 0, 0, 0, 0, 0);
      for (int i = 0; i < static_cast<int>(children.size()); ++i) {
        const Child& c = children[static_cast<std::size_t>(i)];
        const btQuaternion q = bt(c.spec.pose.rotation);
        const btVector3 d = bt(c.spec.pose.translation - com);
        compound->updateChildTransform(i, btTransform(q, d), false);
        btVector3 diag;
        c.shape->calculateLocalInertia(c.spec.mass, diag);
        const btMatrix3x3 part = body_inertia(diag, q, d, c.spec.mass);
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) inertia[a][b] += part[a][b];
      }
      compound->recalculateLocalAabb();
      // A body of one unrotated part collides through that part's own shape: the compound's
      // pair walk costs every step even where nothing is near.
      const bool single =
          children.size() == 1 && children.front().spec.pose.rotation == framework::Quat{};
      btCollisionShape* shape = single ? children.front().shape.get() : compound.get();
      if (body->getCollisionShape() != shape) {
        // The broad phase keys its proxy on the shape's kind, so the body leaves and comes back.
        int group = static_cast<int>(physics::group_bit(4));
        int mask = static_cast<int>(physics::CollisionGroups::kAll);
        if (in_world) {
          group = body->getBroadphaseHandle()->m_collisionFilterGroup;
          mask = body->getBroadphaseHandle()->m_collisionFilterMask;
          world->removeRigidBody(body.get());
          in_world = false;
        }
        body->setCollisionShape(shape);
        added_group = group;
        added_mask = mask;
      }
      for (std::size_t i = 0; i < wheel_connections.size(); ++i)
        vehicle->getWheelInfo(static_cast<int>(i)).m_chassisConnectionPointCS =
            bt(wheel_connections[i] - com);
      // Principal axes are not rotated into the body: vehicles are built symmetric.
      body->setMassProps(mass, btVector3(inertia[0][0], inertia[1][1], inertia[2][2]));
      body->updateInertiaTensor();
      body->setCenterOfMassTransform(body_pose(t));
      // Known by its entity at once (its box and pose answer while it waits to join).
      if (!registered) registry->add(entity, *body);
      registered = true;
      if (!in_world) {
        join();
      } else {
        // The broad phase keeps the old bounds until told.
        world->updateSingleAabb(body.get());
      }
    }
  };
  // The entries belong to the physics context (each under its vehicle's key), which drops them
  // at a reset and at its end; these are the vehicles' look-ups of them.
  // Declared first: it outlives every look-up, and the entries leave before it goes.
  physics::ObjectPool<btRigidBody> body_pool;
  // The entries by entity index, for look-ups every step without a tree walk: a slot holds the
  // entry's generation (0 for none) and its place in `live`, so a body is found through two
  // flat arrays without reading the entry.
  struct Slot {
    std::uint32_t generation = 0;
    std::uint32_t live = 0;
  };
  std::vector<Slot> by_index;
  // Every entry once, in no particular order: the per-step walks handle each body on its own.
  std::vector<Entry*> live;
  std::vector<btRigidBody*> live_bodies;  // each entry's body, at the entry's place in `live`
  std::vector<ContactForce> contacts;
  std::vector<float> impulses;  // one manifold's contact impulses, reused from step to step

  const Slot* slot(Entity e) const {
    if (e.index >= by_index.size()) return nullptr;
    const Slot& s = by_index[e.index];
    return s.generation != 0 && s.generation == e.generation ? &s : nullptr;
  }
  Entry* find(Entity e) const {
    const Slot* s = slot(e);
    return s ? live[s->live] : nullptr;
  }
  btRigidBody* body_of(Entity e) const {
    const Slot* s = slot(e);
    return s ? live_bodies[s->live] : nullptr;
  }
  // Hands a new entry to its physics context and finds it from now on.
  Entry& place(std::shared_ptr<Entry> owned, physics::PhysicsContext& ctx) {
    Entry& e = *owned;
    if (e.entity.index >= by_index.size()) by_index.resize(e.entity.index + 1);
    e.live_slot = live.size();
    by_index[e.entity.index] = {e.entity.generation, static_cast<std::uint32_t>(e.live_slot)};
    live.push_back(&e);
    live_bodies.push_back(e.body.get());
    e.index = this;
    ctx.attach(physics::body_key(e.entity), std::move(owned));
    return e;
  }
  // Forgets an entry that is going.
  void unlink(Entry& gone) {
    gone.index = nullptr;
    // A slot already taken by a newer vehicle of the same index stays.
    const auto own_slot = [&](const Entry& e) -> Slot* {
      if (e.entity.index >= by_index.size()) return nullptr;
      Slot& s = by_index[e.entity.index];
      return s.generation == e.entity.generation ? &s : nullptr;
    };
    if (Slot* s = own_slot(gone)) *s = {};
    const std::size_t at = gone.live_slot;
    Entry* moved = live.back();
    live[at] = moved;
    live_bodies[at] = live_bodies.back();
    moved->live_slot = at;
    if (moved != &gone)
      if (Slot* s = own_slot(*moved)) s->live = static_cast<std::uint32_t>(at);
    live.pop_back();
    live_bodies.pop_back();
  }
  // Drops an entry: its context lets go of it, which takes its body out of the world.
  void release(Entry& e) {
    const std::size_t before = live.size();
    if (const auto ctx = e.context.lock()) (*ctx)->detach(physics::body_key(e.entity));
    if (live.size() == before) unlink(e);  // no context held it any more
  }
  ~Impl() {
    while (!live.empty()) release(*live.back());
  }
};

VehicleBodies::Impl::Entry::~Entry() {
  if (index) index->unlink(*this);
  const auto ctx = context.lock();
  if (!world || !body || !ctx) return;
  if (joining) (*ctx)->cancel_join(this);
  if (registered) registry->remove(*body);
  if (in_world) world->removeRigidBody(body.get());
}

VehicleBodies::VehicleBodies() : impl_(std::make_unique<Impl>()) {}
VehicleBodies::~VehicleBodies() = default;
VehicleBodies::VehicleBodies(VehicleBodies&&) noexcept = default;
VehicleBodies& VehicleBodies::operator=(VehicleBodies&&) noexcept = default;

bool VehicleBodies::has(Entity v) const { return impl_->find(v) != nullptr; }
std::optional<Entity> VehicleBodies::part_collider(Entity vehicle, int child) const {
  const auto* e = impl_->find(vehicle);
  if (!e || child < 0 || static_cast<std::size_t>(child) >= e->children.size()) return std::nullopt;
  return e->children[static_cast<std::size_t>(child)].entity;
}
std::optional<physics::BodyMotion> VehicleBodies::motion(Entity vehicle) {
  const btRigidBody* b = impl_->body_of(vehicle);
  if (!b) return std::nullopt;
  return physics::BodyMotion{vec(b->getLinearVelocity()), vec(b->getAngularVelocity()),
                             b->getInvMass()};
}
std::size_t VehicleBodies::wheel_count(Entity v) const {
  const auto* e = impl_->find(v);
  return e && e->vehicle ? static_cast<std::size_t>(e->vehicle->getNumWheels()) : 0;
}
void VehicleBodies::drive_wheels(Entity v, std::span<const WheelDrive> drives, float dt) {
  auto* e = impl_->find(v);
  if (!e || !e->vehicle) return;
  SideFrictionVehicle& vehicle = *e->vehicle;
  const std::size_t n = std::min(drives.size(), static_cast<std::size_t>(vehicle.getNumWheels()));
  for (std::size_t k = 0; k < n; ++k) {
    const int i = static_cast<int>(k);
    vehicle.applyEngineForce(drives[k].engine_force, i);
    vehicle.setSteeringValue(drives[k].steering, i);
    vehicle.setBrake(drives[k].brake, i);
  }
  vehicle.updateVehicle(dt);
}
std::size_t VehicleBodies::wheel_rotations(Entity v, std::span<float> out) const {
  const auto* e = impl_->find(v);
  if (!e || !e->vehicle) return 0;
  const std::size_t n = std::min(out.size(), static_cast<std::size_t>(e->vehicle->getNumWheels()));
  for (std::size_t k = 0; k < n; ++k)
    out[k] = e->vehicle->getWheelInfo(static_cast<int>(k)).m_rotation;
  return n;
}
std::optional<WheelPose> VehicleBodies::wheel_pose(Entity v, std::size_t wheel) {
  auto* e = impl_->find(v);
  if (!e || !e->vehicle || wheel >= static_cast<std::size_t>(e->vehicle->getNumWheels()))
    return std::nullopt;
  const int i = static_cast<int>(wheel);
  // From the chassis as it stands, not as the last wheel step found it.
  e->vehicle->updateWheelTransform(i, false);
  const btWheelInfo& w = e->vehicle->getWheelInfo(i);
  return WheelPose{vec(w.m_worldTransform.getOrigin()), w.m_steering, w.m_rotation};
}
Vec3 VehicleBodies::center_of_mass(Entity v) const {
  const auto* e = impl_->find(v);
  return e ? e->com : Vec3{};
}
float VehicleBodies::mass(Entity v) const {
  const auto* e = impl_->find(v);
  return e ? e->mass : 0.0f;
}
std::size_t VehicleBodies::size() const { return impl_->live.size(); }

const std::vector<ContactForce>& VehicleBodies::contact_forces(World& world, float dt) {
  auto& out = impl_->contacts;
  out.clear();
  auto* ctx = world.get_resource<physics::PhysicsContext>();
  if (!ctx || !(dt > 0)) return out;
  // A vehicle body's user pointer is its entry; other bodies carry their entity's index.
  const auto entity_of = [&](const btCollisionObject* o, int child) -> std::optional<Entity> {
    if (o->getCollisionFlags() & btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK) {
      if (const auto* e = static_cast<const Impl::Entry*>(o->getUserPointer())) {
        if (e->children.empty()) return std::nullopt;
        const auto i = child >= 0 && static_cast<std::size_t>(child) < e->children.size()
                           ? static_cast<std::size_t>(child)
                           : 0;
        return e->children[i].entity;
      }
    }
    if (o->getUserIndex() < 0) return std::nullopt;
    return world.entity_at(static_cast<std::uint32_t>(o->getUserIndex()));
  };
  btCollisionDispatcher& d = ctx->dispatcher();
  for (int i = 0; i < d.getNumManifolds(); ++i) {
    const btPersistentManifold* m = d.getManifoldByIndexInternal(i);
    const bool vehicle = (m->getBody0()->getCollisionFlags() | m->getBody1()->getCollisionFlags()) &
                         btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK;
    if (!vehicle || m->getNumContacts() == 0) continue;
    // The manifold keeps its points in the order they were found; summed smallest first, the
    // same impulses give the same total bit for bit whatever that order.
    auto& impulses = impl_->impulses;
    impulses.clear();
    for (int k = 0; k < m->getNumContacts(); ++k) {
      const btManifoldPoint& p = m->getContactPoint(k);
      impulses.push_back(std::sqrt(p.m_appliedImpulse * p.m_appliedImpulse +
                                   p.m_appliedImpulseLateral1 * p.m_appliedImpulseLateral1 +
                                   p.m_appliedImpulseLateral2 * p.m_appliedImpulseLateral2));
    }
    std::sort(impulses.begin(), impulses.end());
    float total = 0;
    for (const float impulse : impulses) total += impulse;
    total /= dt;
    if (!(total > 0)) continue;
    const btManifoldPoint& first = m->getContactPoint(0);
    const auto a = entity_of(m->getBody0(), first.m_index0);
    const auto b = entity_of(m->getBody1(), first.m_index1);
    out.push_back({a.value_or(Entity{}), b.value_or(Entity{}), total});
  }
  return out;
}

struct VehicleBodiesAccess {
  static VehicleBodies::Impl& of(VehicleBodies& b) { return *b.impl_; }
};

btRigidBody* bullet_body(VehicleBodies& bodies, Entity vehicle) {
  return VehicleBodiesAccess::of(bodies).body_of(vehicle);
}
btRaycastVehicle* bullet_vehicle(VehicleBodies& bodies, Entity vehicle) {
  auto* e = VehicleBodiesAccess::of(bodies).find(vehicle);
  return e ? e->vehicle.get() : nullptr;
}

namespace {

VehicleBodies::Impl::Entry* entry_for(World& world, Entity vehicle) {
  auto* bodies = world.get_resource<VehicleBodies>();
  return bodies ? VehicleBodiesAccess::of(*bodies).find(vehicle) : nullptr;
}

}  // namespace

std::expected<void, std::string> ensure_vehicle_body(World& world, Entity vehicle) {
  if (!world.alive(vehicle)) return std::unexpected(std::string("invalid entity"));
  auto* bodies = world.get_resource<VehicleBodies>();
  auto* ctx = world.get_resource<physics::PhysicsContext>();
  if (!bodies || !ctx) return std::unexpected(std::string("physics is not available"));
  auto& im = VehicleBodiesAccess::of(*bodies);
  if (im.find(vehicle)) return {};
  const auto* rb = world.get<physics::RigidBody>(vehicle);
  if (!rb || rb->kind != physics::BodyKind::Dynamic)
    return std::unexpected(std::string("entity is not a rigid body"));
  auto owned = std::make_shared<VehicleBodies::Impl::Entry>();
  VehicleBodies::Impl::Entry& e = *owned;
  e.entity = vehicle;
  e.world = &ctx->dynamics_world();
  e.context = ctx->handle();
  e.registry = &ctx->registry();
  e.compound = std::make_unique<btCompoundShape>(true, 4);
  e.compound->setMargin(kMargin);
  btRigidBody::btRigidBodyConstructionInfo info(1.0f, nullptr, e.compound.get(),
                                                btVector3(1, 1, 1));
  e.body = im.body_pool.make_owned(info);
  e.body->setActivationState(DISABLE_DEACTIVATION);
  e.body->setCollisionFlags(e.body->getCollisionFlags() |
                            btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
  physics::set_entity(*e.body, vehicle);
  const Transform* t = world.get<Transform>(vehicle);
  e.last_written = t ? *t : Transform{};
  e.body->setCenterOfMassTransform(e.body_pose(e.last_written));
  gContactAddedCallback = combine_materials;
  e.body->setUserPointer(&e);
  im.place(std::move(owned), *ctx);
  return {};
}

std::expected<Entity, std::string> add_body_collider(World& world, Entity vehicle,
                                                     const ColliderSpec& spec) {
  if (auto ok = ensure_vehicle_body(world, vehicle); !ok) return std::unexpected(ok.error());
  auto* e = entry_for(world, vehicle);
  if (!(spec.mass > 0) || !std::isfinite(spec.mass))
    return std::unexpected(std::string("collider mass must be positive"));
  VehicleBodies::Impl::Child c;
  c.shape = make_shape(spec.shape);
  c.material = std::make_unique<Material>(Material{spec.friction, spec.restitution});
  c.shape->setUserIndex2(kMaterialTag);
  c.shape->setUserPointer(c.material.get());
  c.spec = spec;
  e->compound->addChildShape(btTransform::getIdentity(), c.shape.get());
  e->children.push_back(std::move(c));
  const Transform* t = world.get<Transform>(vehicle);
  e->rebuild(t ? *t : Transform{});
  e->last_written = t ? *t : Transform{};

  // The collider's own entity, below the vehicle, so contacts can be traced to it.
  const Entity collider = world.spawn_with(spec.pose, VehicleCollider{vehicle});
  world.set_parent(collider, vehicle);
  e->children.back().entity = collider;
  if (auto* cleanup = world.get_mut<ColliderCleanup>(vehicle))
    cleanup->colliders.push_back(collider);
  else
    world.insert(vehicle, ColliderCleanup{{collider}});
  return collider;
}

std::expected<void, std::string> add_body_wheel(World& world, Entity vehicle, const WheelSpec& w) {
  if (auto ok = ensure_vehicle_body(world, vehicle); !ok) return std::unexpected(ok.error());
  auto* e = entry_for(world, vehicle);
  if (!e->vehicle) {
    btRaycastVehicle::btVehicleTuning tuning;
    e->raycaster = std::make_unique<ChassisFreeRaycaster>(e->world, e->body.get());
    e->vehicle = std::make_unique<SideFrictionVehicle>(tuning, e->body.get(), e->raycaster.get());
    // Right is x, up is y, forward is -z: Bullet's forward axis index is 2.
    e->vehicle->setCoordinateSystem(0, 1, 2);
  }
  btRaycastVehicle::btVehicleTuning tuning;
  tuning.m_suspensionStiffness = w.suspension_stiffness;
  tuning.m_suspensionCompression = w.suspension_compression;
  tuning.m_suspensionDamping = w.suspension_damping;
  tuning.m_maxSuspensionTravelCm = w.max_suspension_travel * 100.0f;
  tuning.m_frictionSlip = w.friction_slip;
  tuning.m_maxSuspensionForce = w.max_suspension_force;
  // The connection point is relative to the vehicle's transform; the body sits at the centre
  // of mass.
  btWheelInfo& info = e->vehicle->addWheel(bt(w.connection - e->com), bt(w.direction), bt(w.axle),
                                           w.suspension_rest_length, w.radius, tuning, false);
  (void)info;
  e->vehicle->add_wheel_slots(w.side_friction_stiffness);
  e->wheel_connections.push_back(w.connection);
  return {};
}

void sync_vehicle_bodies(World& world) {
  auto* bodies = world.get_resource<VehicleBodies>();
  if (!bodies) return;
  auto& im = VehicleBodiesAccess::of(*bodies);
  const auto* rigid = world.find_store<physics::RigidBody>();
  const auto gone = [&](const Entity e) {
    return !world.alive(e) || !rigid || !rigid->contains(e.index);
  };
  // Bodies whose vehicle is gone leave in entity order, as the world's object order depends on
  // it; the sort is needed only when there is one.
  if (std::any_of(im.live.begin(), im.live.end(),
                  [&](const VehicleBodies::Impl::Entry* e) { return gone(e->entity); })) {
    thread_local std::vector<VehicleBodies::Impl::Entry*> leaving;
    leaving.clear();
    for (auto* e : im.live)
      if (gone(e->entity)) leaving.push_back(e);
    std::sort(leaving.begin(), leaving.end(), [](const auto* a, const auto* b) {
      return physics::body_key(a->entity) < physics::body_key(b->entity);
    });
    for (auto* e : leaving) im.release(*e);
  }
  // New vehicles, in spawn order (the world's object order follows it, and entity indices
  // differ after a restart).
  if (const auto* indices = world.find_store<camera::VehicleIndex>(); indices && rigid) {
    thread_local std::vector<Entity> fresh;
    fresh.clear();
    indices->each_index([&](std::uint32_t i) {
      const physics::RigidBody* rb = rigid->get(i);
      if (!rb || rb->kind != physics::BodyKind::Dynamic) return;
      const auto v = world.entity_at(i);
      if (v && !im.find(*v)) fresh.push_back(*v);
    });
    std::sort(fresh.begin(), fresh.end(),
              [&](Entity a, Entity b) { return world.spawn_order(a) < world.spawn_order(b); });
    for (Entity v : fresh) (void)ensure_vehicle_body(world, v);
  }
  auto* transforms = world.find_store<Transform>();
  auto* forces = world.find_store<ExternalForce>();
  // Stale entries are gone now; each body is set on its own, so the order does not matter.
  // Bodies through the flat array beside the entries, so an entry is read only for its front.
  for (std::size_t k = 0; k < im.live.size(); ++k) {
    auto& e = *im.live[k];
    if (!e.in_world) continue;
    btRigidBody* body = im.live_bodies[k];
    if (const Transform* t = transforms ? transforms->get(e.entity.index) : nullptr;
        t &&
        (t->translation != e.last_written.translation || t->rotation != e.last_written.rotation)) {
      body->setCenterOfMassTransform(e.body_pose(*t));
      e.last_written = *t;
    }
    body->clearForces();
    if (const auto* f = forces ? forces->get(e.entity.index) : nullptr) {
      body->applyCentralForce(bt(f->force));
      body->applyTorque(bt(f->torque));
    }
  }
}

void write_back_vehicle_bodies(World& world) {
  auto* bodies = world.get_resource<VehicleBodies>();
  auto* transforms = world.find_store<Transform>();
  if (!bodies || !transforms) return;
  const framework::Tick tick = world.change_tick();
  // Each body writes its own transform, so the order of the walk serves; an entry whose vehicle
  // is gone fails the look-up as before.
  const auto& im = VehicleBodiesAccess::of(*bodies);
  for (std::size_t k = 0; k < im.live.size(); ++k) {
    auto& e = *im.live[k];
    if (!e.in_world || !world.alive(e.entity)) continue;
    Transform* t = transforms->get_mut(e.entity.index, tick);
    if (!t) continue;
    const btTransform& w = im.live_bodies[k]->getCenterOfMassTransform();
    const btQuaternion q = w.getRotation();
    t->rotation = {q.x(), q.y(), q.z(), q.w()};
    t->translation = vec(w.getOrigin() - quatRotate(q, bt(e.com)));
    e.last_written = *t;
  }
}

framework::Plugin vehicle_bodies_plugin() {
  return {"VehicleBodiesPlugin", [](framework::App& app) {
            app.world().insert_resource(VehicleBodies{});
            // Vehicle bodies leave the old physics world before it is made afresh.
            app.add_systems(framework::on_enter(vastrel_sim::AppState::Restart),
                            framework::system("drone::reset_vehicle_bodies", [](framework::Sys& s) {
                              s.world().insert_resource(VehicleBodies{});
                            }).before_label("physics::reset_world"));
            // After the pass that joins new bodies: a vehicle whose set-up ended while the
            // clock ran joins in the step's own pass, one whose set-up ended during a restart's
            // initialisation in the pass before the step; its first step's forces and wheels
            // must find it in the world either way.
            app.add_systems(std::string("PhysicsSchedule"),
                            framework::system("drone::sync_vehicle_bodies", [](framework::Sys& s) {
                              sync_vehicle_bodies(s.world());
                            })
                                .in_set(physics::kSyncSet)
                                .after_label("physics::sync_world_to_physics"));
            app.add_systems(
                std::string("PhysicsSchedule"),
                framework::system("drone::write_back_vehicle_bodies", [](framework::Sys& s) {
                  write_back_vehicle_bodies(s.world());
                }).in_set(physics::kWritebackSet));
          }};
}

}  // namespace drone
