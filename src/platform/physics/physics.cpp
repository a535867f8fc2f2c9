#include "platform/physics/physics.hpp"

#include <BulletCollision/CollisionDispatch/btCollisionObjectWrapper.h>
#include <BulletCollision/CollisionDispatch/btConvexPlaneCollisionAlgorithm.h>
#include <BulletDynamics/Featherstone/btMultiBodyConstraintSolver.h>
#include <BulletDynamics/Featherstone/btMultiBodyDynamicsWorld.h>
#include <btBulletDynamicsCommon.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/states/states.hpp"

namespace physics {

using framework::Entity;
using framework::Transform;
using framework::World;

namespace {

btVector3 bt(Vec3 v) { return {v.x, v.y, v.z}; }

// Bullet's mesh shape only points at its triangles, and builds its tree from them when it is
// made; the holder base is built (and filled) first and lives as long as the shape.
struct TriangleHolder {
  btTriangleMesh mesh{true, false};
  explicit TriangleHolder(const TriMesh& m) {
    const auto& p = *m.positions;
    const auto& ix = *m.indices;
    for (std::size_t i = 0; i + 2 < ix.size(); i += 3)
      mesh.addTriangle(bt(p[ix[i]]), bt(p[ix[i + 1]]), bt(p[ix[i + 2]]), false);
  }
};
class OwnedTriangleMeshShape : private TriangleHolder, public btBvhTriangleMeshShape {
 public:
  explicit OwnedTriangleMeshShape(const TriMesh& m)
      : TriangleHolder(m), btBvhTriangleMeshShape(&mesh, true) {}
};

constexpr btScalar kHullMargin = 0.001f;

std::unique_ptr<btCollisionShape> make_shape(const Shape& shape) {
  return std::visit(
      [](const auto& s) -> std::unique_ptr<btCollisionShape> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Cuboid>) {
          return std::make_unique<btBoxShape>(bt(s.half_extents));
        } else if constexpr (std::is_same_v<S, Ball>) {
          return std::make_unique<btSphereShape>(s.radius);
        } else if constexpr (std::is_same_v<S, TriMesh>) {
          return std::make_unique<OwnedTriangleMeshShape>(s);
        } else if constexpr (std::is_same_v<S, ConvexHull>) {
          auto hull = std::make_unique<btConvexHullShape>();
          for (const Vec3& p : *s.points) hull->addPoint(bt(p), false);
          // Bullet's default margin (4 cm) grows the hull: what stands on it would float.
          hull->setMargin(kHullMargin);
          hull->recalcLocalAabb();
          return hull;
        } else if constexpr (std::is_same_v<S, Capsule>) {
          return std::make_unique<btCapsuleShape>(s.radius, 2.0f * s.half_height);
        } else {
          return std::make_unique<btStaticPlaneShape>(bt(s.normal).normalized(), 0.0f);
        }
      },
      shape);
}

float volume(const Shape& shape) {
  if (const auto* c = std::get_if<Cuboid>(&shape))
    return 8.0f * c->half_extents.x * c->half_extents.y * c->half_extents.z;
  if (const auto* b = std::get_if<Ball>(&shape))
    return 4.0f / 3.0f * 3.14159265f * b->radius * b->radius * b->radius;
  if (const auto* c = std::get_if<Capsule>(&shape))
    return 3.14159265f * c->radius * c->radius * (2.0f * c->half_height + 4.0f / 3.0f * c->radius);
  return 0.0f;
}

bool finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The pose of a collider in the world: its own transform composed with its ancestors'.
Transform pose_of(World& world, Entity e, const Transform* own) {
  framework::GlobalTransform g{own ? *own : Transform{}};
  for (auto p = world.parent(e); p; p = world.parent(*p)) {
    const auto* t = world.get<Transform>(*p);
    g = framework::GlobalTransform{t ? *t : Transform{}}.mul(g.value);
  }
  return g.value;
}

// Bullet's convex-plane pair with the multipoint iterations, which tries the shape in several
// tilted poses whenever fewer than a few points touch: for a body far above the plane (a
// hovering drone) every one of those tries is wasted work each step. When the manifold is
// empty and the lowest point lies further above the plane than any tilt could bring it within
// the contact threshold, nothing would be added, so the pair is skipped; otherwise Bullet's
// algorithm runs as before.
class FarPlaneConvexAlgorithm final : public btCollisionAlgorithm {
 public:
  FarPlaneConvexAlgorithm(const btCollisionAlgorithmConstructionInfo& ci,
                          const btCollisionObjectWrapper* a, const btCollisionObjectWrapper* b,
                          bool swapped, int iterations, int minimum_points)
      : btCollisionAlgorithm(ci),
        inner_(nullptr, ci, a, b, swapped, iterations, minimum_points),
        swapped_(swapped) {
    btManifoldArray own;
    inner_.getAllContactManifolds(own);
    manifold_ = own.size() > 0 ? own[0] : nullptr;
  }
  void processCollision(const btCollisionObjectWrapper* a, const btCollisionObjectWrapper* b,
                        const btDispatcherInfo& info, btManifoldResult* out) override {
    if (!far_apart(a, b)) inner_.processCollision(a, b, info, out);
  }
  btScalar calculateTimeOfImpact(btCollisionObject* a, btCollisionObject* b,
                                 const btDispatcherInfo& info, btManifoldResult* out) override {
    return inner_.calculateTimeOfImpact(a, b, info, out);
  }
  void getAllContactManifolds(btManifoldArray& out) override { inner_.getAllContactManifolds(out); }

  struct CreateFunc : btCollisionAlgorithmCreateFunc {
    int iterations = 1, minimum_points = 0;
    btCollisionAlgorithm* CreateCollisionAlgorithm(btCollisionAlgorithmConstructionInfo& ci,
                                                   const btCollisionObjectWrapper* a,
                                                   const btCollisionObjectWrapper* b) override {
      void* mem = ci.m_dispatcher1->allocateCollisionAlgorithm(sizeof(FarPlaneConvexAlgorithm));
      return new (mem) FarPlaneConvexAlgorithm(ci, a, b, m_swapped, iterations, minimum_points);
    }
  };

 private:
  bool far_apart(const btCollisionObjectWrapper* a, const btCollisionObjectWrapper* b) const {
    if (!manifold_ || manifold_->getNumContacts() > 0) return false;
    const btCollisionObjectWrapper* convex_wrap = swapped_ ? b : a;
    const btCollisionObjectWrapper* plane_wrap = swapped_ ? a : b;
    const auto* convex = static_cast<const btConvexShape*>(convex_wrap->getCollisionShape());
    const auto* plane = static_cast<const btStaticPlaneShape*>(plane_wrap->getCollisionShape());
    const btTransform& ct = convex_wrap->getWorldTransform();
    const btTransform& pt = plane_wrap->getWorldTransform();
    const btVector3 normal = pt.getBasis() * plane->getPlaneNormal();
    const btVector3 lowest =
        ct(convex->localGetSupportingVertex(ct.getBasis().transpose() * -normal));
    const btScalar distance = normal.dot(lowest - pt.getOrigin()) - plane->getPlaneConstant();
    // A tilt moves no point of the shape by more than Bullet's breaking threshold; twice that
    // and a centimetre more leave room for rounding.
    return distance >
           manifold_->getContactBreakingThreshold() + 2 * gContactBreakingThreshold + 0.01f;
  }

  btConvexPlaneCollisionAlgorithm inner_;
  bool swapped_;
  btPersistentManifold* manifold_ = nullptr;
};

// Before collision detection Bullet integrates every moving body once more, only to see whether
// it moves fast enough for a continuous-collision sweep; a body without a sweep threshold never
// sweeps, so all that pass leaves on it is its hit fraction.
class DynamicsWorld final : public btMultiBodyDynamicsWorld {
 public:
  using btMultiBodyDynamicsWorld::btMultiBodyDynamicsWorld;

 protected:
  void createPredictiveContacts(btScalar dt) override {
    releasePredictiveContacts();
    for (int i = 0; i < m_nonStaticRigidBodies.size(); ++i) {
      btRigidBody* b = m_nonStaticRigidBodies[i];
      if (b->getCcdSquareMotionThreshold() != 0)
        createPredictiveContactsInternal(&b, 1, dt);
      else
        b->setHitFraction(1);
    }
  }

  // An articulated robot standing on the ground ties its joint motors and its contacts into one
  // long chain, which Bullet's ten iterations leave far from solved: feet sink, joints give and
  // a humanoid tips over. Atlas, whose hips and ankles turn through links of a few hundred grams
  // between its 18 kg pelvis, 9 kg thighs and feet, needs many more: at 1/64 s it falls within
  // 5 s at 50 iterations, rocks at 0.1 m/s and falls within 30 s at 100 to 150, and stands still
  // (base below 0.01 m/s) from 300. A world without articulated bodies keeps Bullet's count, and
  // with it its trajectories.
  void solveConstraints(btContactSolverInfo& info) override {
    const int kept = info.m_numIterations;
    if (getNumMultibodies() > 0) info.m_numIterations = std::max(kept, kArticulatedIterations);
    btMultiBodyDynamicsWorld::solveConstraints(info);
    info.m_numIterations = kept;
  }

 public:
  static constexpr int kArticulatedIterations = 300;
};

}  // namespace

std::expected<TriMesh, std::string> trimesh(std::vector<Vec3> positions,
                                            std::vector<std::uint32_t> indices) {
  if (indices.size() < 3 || indices.size() % 3 != 0)
    return std::unexpected(std::string("triangle mesh has no triangles"));
  for (const Vec3& p : positions)
    if (!finite(p)) return std::unexpected(std::string("triangle mesh has a non-finite vertex"));
  bool area = false;
  for (std::size_t i = 0; i < indices.size(); i += 3) {
    if (indices[i] >= positions.size() || indices[i + 1] >= positions.size() ||
        indices[i + 2] >= positions.size())
      return std::unexpected(std::string("triangle mesh index out of range"));
    const Vec3 a = positions[indices[i]], b = positions[indices[i + 1]],
               c = positions[indices[i + 2]];
    if ((b - a).cross(c - a).length() > 0) area = true;
  }
  if (!area) return std::unexpected(std::string("every triangle of the mesh is degenerate"));
  return TriMesh{std::make_shared<const std::vector<Vec3>>(std::move(positions)),
                 std::make_shared<const std::vector<std::uint32_t>>(std::move(indices))};
}

std::expected<ConvexHull, std::string> convex_hull(std::vector<Vec3> points) {
  for (const Vec3& p : points)
    if (!finite(p)) return std::unexpected(std::string("convex hull has a non-finite point"));
  // Four points that span a volume.
  bool solid = false;
  for (std::size_t i = 1; i < points.size() && !solid; ++i)
    for (std::size_t j = i + 1; j < points.size() && !solid; ++j) {
      const Vec3 n = (points[i] - points[0]).cross(points[j] - points[0]);
      if (n.length() == 0) continue;
      for (std::size_t k = j + 1; k < points.size() && !solid; ++k)
        if (std::abs(n.dot(points[k] - points[0])) > 1e-6f * n.length()) solid = true;
    }
  if (!solid) return std::unexpected(std::string("convex hull is flat or empty"));
  return ConvexHull{std::make_shared<const std::vector<Vec3>>(std::move(points))};
}

namespace {

btTransform to_bt(const Transform& t) {
  return btTransform(btQuaternion(t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w),
                     bt(t.translation));
}

}  // namespace

struct PhysicsContext::Body {
  Entity entity;
  BodyKind kind;
  std::unique_ptr<btCollisionShape> shape;
  std::unique_ptr<btRigidBody> body;
  CollisionGroups groups;
  bool events = false;
  Transform last_written;
  framework::Tick made = 0;  // the change tick when the body was made from its collider
  std::size_t slot = 0;      // its place in the walk list
};

// What the world holds under one entity's key: the context's own body of its collider, the
// owner of objects made outside for it (a vehicle's body, a robot's multibody), or both.
struct PhysicsContext::Held {
  std::optional<Body> own;
  std::shared_ptr<void> outside;
};

struct PhysicsContext::Impl {
  btDefaultCollisionConfiguration collision_config;
  btCollisionDispatcher dispatcher{&collision_config};
  // Convex shapes against planes, registered with the dispatcher in the constructor.
  FarPlaneConvexAlgorithm::CreateFunc convex_plane, plane_convex;
  std::unique_ptr<btBroadphaseInterface> broadphase = std::make_unique<btDbvtBroadphase>();
  // One world for rigid bodies and multibodies; the multibody solver handles both.
  btMultiBodyConstraintSolver solver;
  std::unique_ptr<btMultiBodyDynamicsWorld> world =
      std::make_unique<DynamicsWorld>(&dispatcher, broadphase.get(), &solver, &collision_config);
  // Before the bodies and their owners, whose clean-ups leave it.
  BodyRegistry registry;
  // Every body of the world by its entity's key, ordered so that creation and removal order
  // is deterministic.
  std::map<std::uint64_t, Held> held;
  // The context's own bodies once each, in no particular order, for the walks of every step
  // that handle each body on its own.
  std::vector<Body*> own;
  // Pairs (by entity key, smaller first) touching after the last step, for collision events.
  std::set<std::pair<std::uint64_t, std::uint64_t>> touching;
  std::vector<CollisionEvent> events;
  // Bodies made in this sync pass, kept from pass to pass so that steady steps allocate nothing.
  std::vector<Body*> fresh;
  struct Join {
    Entity owner;
    const void* token;
    std::move_only_function<void(World&)> add;
  };
  std::vector<Join> joins;

  void add(Body& b) {
    world->addRigidBody(b.body.get(), static_cast<int>(b.groups.memberships),
                        static_cast<int>(b.groups.filters));
  }
  Body* own_body(std::map<std::uint64_t, Held>::iterator it) {
    return it != held.end() && it->second.own ? &*it->second.own : nullptr;
  }
  Body& keep(Body b) {
    Body& kept = held[body_key(b.entity)].own.emplace(std::move(b));
    kept.slot = own.size();
    own.push_back(&kept);
    return kept;
  }
  // Takes the context's own body of `it` out of the world; the entry goes with its last part.
  std::map<std::uint64_t, Held>::iterator forget(std::map<std::uint64_t, Held>::iterator it) {
    Body& b = *it->second.own;
    world->removeRigidBody(b.body.get());
    registry.remove(*b.body);
    own[b.slot] = own.back();
    own[b.slot]->slot = b.slot;
    own.pop_back();
    it->second.own.reset();
    return it->second.outside ? std::next(it) : held.erase(it);
  }
};

PhysicsContext::PhysicsContext() { build(); }

void PhysicsContext::build() {
  impl_ = std::make_unique<Impl>();
  // A box landing flat on the ground or on another box touches at all its corners in the same
  // step; with one contact point per step it lands on one corner and tips.
  impl_->collision_config.setPlaneConvexMultipointIterations();
  impl_->collision_config.setConvexConvexMultipointIterations();
  const auto* bullet = static_cast<btConvexPlaneCollisionAlgorithm::CreateFunc*>(
      impl_->collision_config.getCollisionAlgorithmCreateFunc(BOX_SHAPE_PROXYTYPE,
                                                              STATIC_PLANE_PROXYTYPE));
  for (auto* f : {&impl_->convex_plane, &impl_->plane_convex}) {
    f->iterations = bullet->m_numPerturbationIterations;
    f->minimum_points = bullet->m_minimumPointsPerturbationThreshold;
  }
  impl_->plane_convex.m_swapped = true;
  for (int i = 0; i < CONCAVE_SHAPES_START_HERE; ++i) {
    if (!btBroadphaseProxy::isConvex(i)) continue;
    impl_->dispatcher.registerCollisionCreateFunc(i, STATIC_PLANE_PROXYTYPE, &impl_->convex_plane);
    impl_->dispatcher.registerCollisionCreateFunc(STATIC_PLANE_PROXYTYPE, i, &impl_->plane_convex);
  }
  impl_->world->setGravity(bt(config.gravity));
  if (make_broadphase_) replace_broadphase(make_broadphase_());
}

void PhysicsContext::drop() {
  if (!impl_) return;
  // Outside owners clean up first, while the world and the registry they leave still exist.
  for (auto& [k, h] : impl_->held) h.outside.reset();
  for (Body* b : impl_->own) impl_->world->removeRigidBody(b->body.get());
  impl_.reset();
}

PhysicsContext::~PhysicsContext() { drop(); }

void PhysicsContext::reset() {
  drop();
  // Holders of bodies added from outside see the old world gone and leave it alone.
  self_ = std::make_shared<PhysicsContext*>(this);
  steps_ = 0;
  build();
}

void PhysicsContext::use_broadphase(std::function<std::unique_ptr<btBroadphaseInterface>()> make) {
  make_broadphase_ = std::move(make);
  if (make_broadphase_) replace_broadphase(make_broadphase_());
}

PhysicsContext::PhysicsContext(PhysicsContext&& other) noexcept
    : config(other.config),
      impl_(std::move(other.impl_)),
      steps_(other.steps_),
      self_(std::move(other.self_)),
      make_broadphase_(std::move(other.make_broadphase_)) {
  if (self_) *self_ = this;
}
PhysicsContext& PhysicsContext::operator=(PhysicsContext&& other) noexcept {
  if (this == &other) return *this;
  // The old world's bodies leave it, and its outside owners clean up, before it goes.
  drop();
  config = other.config;
  impl_ = std::move(other.impl_);
  steps_ = other.steps_;
  self_ = std::move(other.self_);
  if (self_) *self_ = this;
  make_broadphase_ = std::move(other.make_broadphase_);
  return *this;
}

void PhysicsContext::replace_broadphase(std::unique_ptr<btBroadphaseInterface> broadphase) {
  auto& im = *impl_;
  for (auto& [k, h] : im.held)
    if (h.own) im.world->removeRigidBody(h.own->body.get());
  // Objects added from outside (multibody links) move over with their groups.
  struct Other {
    btCollisionObject* object;
    int group, mask;
  };
  std::vector<Other> others;
  auto& objects = im.world->getCollisionObjectArray();
  for (int i = objects.size() - 1; i >= 0; --i) {
    btCollisionObject* o = objects[i];
    const auto* proxy = o->getBroadphaseHandle();
    others.push_back(
        {o, proxy ? proxy->m_collisionFilterGroup : 1, proxy ? proxy->m_collisionFilterMask : -1});
    im.world->removeCollisionObject(o);
  }
  im.world->setBroadphase(broadphase.get());
  im.broadphase = std::move(broadphase);
  for (auto& [k, h] : im.held)
    if (h.own) im.add(*h.own);
  for (auto it = others.rbegin(); it != others.rend(); ++it)
    im.world->addCollisionObject(it->object, it->group, it->mask);
}

btBroadphaseInterface& PhysicsContext::broadphase() { return *impl_->broadphase; }
btDiscreteDynamicsWorld& PhysicsContext::dynamics_world() { return *impl_->world; }
btMultiBodyDynamicsWorld& PhysicsContext::multibody_world() { return *impl_->world; }
void PhysicsContext::attach(std::uint64_t id, std::shared_ptr<void> owner) {
  // An owner it replaces cleans up once the new one is in place.
  auto gone = std::exchange(impl_->held[id].outside, std::move(owner));
}
void PhysicsContext::detach(std::uint64_t id) {
  if (!impl_) return;
  const auto it = impl_->held.find(id);
  if (it == impl_->held.end()) return;
  // The owner's clean-up runs after its entry has gone.
  auto gone = std::move(it->second.outside);
  if (!it->second.own) impl_->held.erase(it);
}
btCollisionDispatcher& PhysicsContext::dispatcher() { return impl_->dispatcher; }
std::size_t PhysicsContext::body_count() const { return impl_->own.size(); }
BodyRegistry& PhysicsContext::registry() { return impl_->registry; }
const BodyRegistry& PhysicsContext::registry() const { return impl_->registry; }

btRigidBody* PhysicsContext::body(Entity e) {
  const Body* b = impl_->own_body(impl_->held.find(body_key(e)));
  return b ? b->body.get() : nullptr;
}

void PhysicsContext::sync_world_to_physics(World& world) {
  auto& im = *impl_;
  im.world->setGravity(bt(config.gravity));
  im.fresh.clear();
  framework::Query<const Collider, framework::Opt<const RigidBody>, framework::Opt<const Transform>,
                   framework::Opt<const CollisionGroups>>(world, 0, world.change_tick())
      .each([&](Entity e, const Collider& c, const RigidBody* rb, const Transform* t,
                const CollisionGroups* g) {
        const bool sensor = world.has<Sensor>(e);
        const bool events = world.has<ActiveEvents>(e);
        // Fixed colliders below a parent sit where the hierarchy puts them.
        const bool nested = !rb && world.parent(e).has_value();
        const Transform pose = nested ? pose_of(world, e, t) : (t ? *t : Transform{});
        const CollisionGroups groups = g ? *g : CollisionGroups{};
        const auto it = im.held.find(body_key(e));
        Body* own = im.own_body(it);
        // A replaced collider gets a new body.
        if (own && world.find_store<Collider>()->changed_tick(e.index) > own->made) {
          im.forget(it);
          own = nullptr;
        }
        if (!own) {
          Body b;
          b.entity = e;
          // A collider without a rigid body is fixed in the world.
          b.kind = rb ? rb->kind : BodyKind::Fixed;
          b.shape = make_shape(c.shape);
          // Mesh shapes below a scaled parent (a placed model) take the hierarchy's scale.
          if (nested && (std::holds_alternative<TriMesh>(c.shape) ||
                         std::holds_alternative<ConvexHull>(c.shape)))
            b.shape->setLocalScaling(bt(pose.scale));
          b.groups = groups;
          b.made = world.change_tick();
          const float mass = b.kind == BodyKind::Dynamic ? c.density * volume(c.shape) : 0.0f;
          btVector3 inertia(0, 0, 0);
          if (mass > 0) b.shape->calculateLocalInertia(mass, inertia);
          btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, b.shape.get(), inertia);
          info.m_startWorldTransform = to_bt(pose);
          info.m_friction = c.friction;
          info.m_restitution = c.restitution;
          b.body = std::make_unique<btRigidBody>(info);
          if (b.kind == BodyKind::KinematicPosition) {
            b.body->setCollisionFlags(b.body->getCollisionFlags() |
                                      btCollisionObject::CF_KINEMATIC_OBJECT);
            b.body->setActivationState(DISABLE_DEACTIVATION);
          }
          if (sensor)
            b.body->setCollisionFlags(b.body->getCollisionFlags() |
                                      btCollisionObject::CF_NO_CONTACT_RESPONSE);
          b.events = events;
          im.registry.add(e, *b.body);
          b.last_written = pose;
          im.fresh.push_back(&im.keep(std::move(b)));
          return;
        }
        Body& b = *own;
        b.events = events;
        // A pose set from outside (not our own write-back) moves the body.
        if (t && (pose.translation != b.last_written.translation ||
                  pose.rotation != b.last_written.rotation)) {
          b.body->setWorldTransform(to_bt(pose));
          b.body->activate(true);
          b.last_written = pose;
        }
        if (groups.memberships != b.groups.memberships || groups.filters != b.groups.filters) {
          im.world->removeRigidBody(b.body.get());
          b.groups = groups;
          im.add(b);
        }
      });
  // New bodies and outside objects join the physics world in spawn order, not entity order:
  // the world's object order, which the solver's order follows, is then the same after a
  // restart and whichever set-up ended first.
  std::erase_if(im.joins, [&](const Impl::Join& j) { return !world.alive(j.owner); });
  if (im.fresh.empty() && im.joins.empty()) return;
  // By the object a caller placed (spawned when asked for), then by the part (a placed
  // scene's colliders are spawned when its file has loaded, at no set time).
  const auto order = [&](Entity e) {
    Entity root = e;
    while (const auto up = world.parent(root)) root = *up;
    return std::pair{world.spawn_order(root), world.spawn_order(e)};
  };
  std::sort(im.fresh.begin(), im.fresh.end(),
            [&](const Body* a, const Body* b) { return order(a->entity) < order(b->entity); });
  std::stable_sort(im.joins.begin(), im.joins.end(), [&](const Impl::Join& a, const Impl::Join& b) {
    return order(a.owner) < order(b.owner);
  });
  // Taken first: an outside object's join may ask for another one.
  std::vector<Impl::Join> joins = std::move(im.joins);
  im.joins.clear();
  std::size_t j = 0;
  for (Body* b : im.fresh) {
    for (; j < joins.size() && order(joins[j].owner) < order(b->entity); ++j) joins[j].add(world);
    im.add(*b);
  }
  for (; j < joins.size(); ++j) joins[j].add(world);
}

void PhysicsContext::join(Entity owner, const void* token,
                          std::move_only_function<void(World&)> add) {
  cancel_join(token);
  impl_->joins.push_back({owner, token, std::move(add)});
}

void PhysicsContext::cancel_join(const void* token) {
  if (!impl_) return;
  std::erase_if(impl_->joins, [&](const Impl::Join& j) { return j.token == token; });
}

void PhysicsContext::step(float dt) {
  if (!config.physics_pipeline_active) return;
  impl_->world->stepSimulation(dt, 0);
  ++steps_;
  collect_collision_events();
}

void PhysicsContext::collect_collision_events() {
  auto& im = *impl_;
  // Nothing to look at unless some collider asks for events.
  bool any = false;
  for (const Body* b : im.own) any = any || b->events;
  if (!any && im.touching.empty()) return;
  const auto asks = [&](std::uint64_t k) {
    const Body* b = im.own_body(im.held.find(k));
    return b && b->events;
  };
  std::set<std::pair<std::uint64_t, std::uint64_t>> now;
  const int n = im.dispatcher.getNumManifolds();
  for (int i = 0; i < n; ++i) {
    const btPersistentManifold* m = im.dispatcher.getManifoldByIndexInternal(i);
    const btCollisionObject* oa = m->getBody0();
    const btCollisionObject* ob = m->getBody1();
    // Fixed and kinematic bodies meet only bodies that move under the dynamics: the ground
    // or a building standing in a trigger reaches nothing.
    if (oa->isStaticOrKinematicObject() && ob->isStaticOrKinematicObject()) continue;
    bool touching = false;
    for (int j = 0; j < m->getNumContacts() && !touching; ++j)
      touching = m->getContactPoint(j).getDistance() <= 0.0f;
    if (!touching) continue;
    // Objects made outside the context (a vehicle's body, a robot's links) count by the entity
    // they are registered under, like the context's own bodies.
    const auto ea = entity_of(*oa), eb = entity_of(*ob);
    if (!ea || !eb) continue;
    const std::uint64_t ka = body_key(*ea), kb = body_key(*eb);
    if (ka == kb || (!asks(ka) && !asks(kb))) continue;
    now.insert(std::minmax(ka, kb));
  }
  auto entity = [](std::uint64_t k) {
    return entity_of_key(k);
  };
  for (const auto& p : now)
    if (!im.touching.contains(p))
      im.events.push_back({CollisionEvent::Kind::Started, entity(p.first), entity(p.second)});
  for (const auto& p : im.touching)
    if (!now.contains(p))
      im.events.push_back({CollisionEvent::Kind::Stopped, entity(p.first), entity(p.second)});
  im.touching = std::move(now);
}

std::vector<CollisionEvent> PhysicsContext::take_collision_events() {
  return std::exchange(impl_->events, {});
}

void PhysicsContext::write_back(World& world) {
  // Each body writes its own entity's transform, so the walk's order serves.
  for (Body* own : impl_->own) {
    Body& b = *own;
    if (b.kind != BodyKind::Dynamic) continue;
    auto* t = world.get_mut<Transform>(b.entity);
    if (!t) continue;
    const btTransform& w = b.body->getWorldTransform();
    const btVector3& p = w.getOrigin();
    const btQuaternion q = w.getRotation();
    t->translation = {p.x(), p.y(), p.z()};
    t->rotation = {q.x(), q.y(), q.z(), q.w()};
    b.last_written = *t;
  }
}

void PhysicsContext::sync_removals(World& world) {
  auto& im = *impl_;
  // Bodies leave in entity order, as the world's object order depends on it; the ordered walk
  // is needed only when one goes.
  if (std::all_of(im.own.begin(), im.own.end(),
                  [&](const Body* b) { return world.has<Collider>(b->entity); }))
    return;
  for (auto it = im.held.begin(); it != im.held.end();) {
    if (it->second.own && !world.has<Collider>(it->second.own->entity))
      it = im.forget(it);
    else
      ++it;
  }
}

std::optional<Entity> entity_of(const btCollisionObject& object) {
  // Generations start at 1, so an object that is no entity's collider keeps Bullet's -1.
  if (object.getUserIndex() < 0 || object.getUserIndex2() <= 0) return std::nullopt;
  return Entity{static_cast<std::uint32_t>(object.getUserIndex()),
                static_cast<std::uint32_t>(object.getUserIndex2())};
}

void set_entity(btCollisionObject& object, Entity owner) {
  object.setUserIndex(static_cast<int>(owner.index));
  object.setUserIndex2(static_cast<int>(owner.generation));
}

framework::Plugin physics_plugin() {
  return {"PhysicsPlugin", [](framework::App& app) {
            auto& w = app.world();
            w.insert_resource(PhysicsContext{});
            w.init_resource<TimestepMode>();
            w.insert_resource(DebugRenderContext{false});
            app.add_event<CollisionEvent>();
            // A restarted world starts from a physics world as fresh as a new process's: no
            // bodies, caches, contacts, solver or broad-phase state carried over.
            app.add_systems(framework::on_enter(vastrel_sim::AppState::Restart),
                            framework::system("physics::reset_world", [](framework::Sys& s) {
                              s.resource<PhysicsContext>().reset();
                            }));
          }};
}

framework::SystemConfig sync_system() {
  return framework::system("physics::sync_world_to_physics",
                           [](framework::Sys& s) {
                             s.resource<PhysicsContext>().sync_world_to_physics(s.world());
                           })
      .in_set(kSyncSet);
}
framework::SystemConfig step_system() {
  return framework::system("physics::step_simulation",
                           [](framework::Sys& s) {
                             auto& ctx = s.resource<PhysicsContext>();
                             ctx.step(s.resource<TimestepMode>().dt);
                             for (auto& e : ctx.take_collision_events()) s.send_event(e);
                           })
      .in_set(kStepSet);
}
framework::SystemConfig writeback_system() {
  return framework::system(
             "physics::write_back",
             [](framework::Sys& s) { s.resource<PhysicsContext>().write_back(s.world()); })
      .in_set(kWritebackSet);
}
framework::SystemConfig removal_system() {
  return framework::system("physics::sync_removals", [](framework::Sys& s) {
    s.resource<PhysicsContext>().sync_removals(s.world());
  });
}
framework::SystemConfig init_bodies_system() {
  return framework::system("physics::init_rigid_bodies", [](framework::Sys& s) {
    s.resource<PhysicsContext>().sync_world_to_physics(s.world());
  });
}

}  // namespace physics
