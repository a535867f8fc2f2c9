#pragma once
// Rigid-body physics on Bullet (single precision) for the simulator's world. The plug-in keeps
// one physics context and does no scheduling of its own: the application places the three
// phases (synchronise world to physics, step, write back) where it wants them, and one step is
// exactly one `stepSimulation(dt, 0)` of the fixed step length.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "framework/framework.hpp"
#include "platform/physics/body_registry.hpp"

class btBroadphaseInterface;
class btCollisionDispatcher;
class btDefaultCollisionConfiguration;
class btDiscreteDynamicsWorld;
class btMultiBodyDynamicsWorld;
class btSequentialImpulseConstraintSolver;
class btCollisionShape;
class btRigidBody;
class btCollisionObject;

namespace physics {

using framework::Vec3;

enum class BodyKind { Dynamic, Fixed, KinematicPosition };

struct RigidBody {
  BodyKind kind = BodyKind::Dynamic;
};

struct Cuboid {
  Vec3 half_extents{0.5f, 0.5f, 0.5f};
};
struct Ball {
  float radius = 0.5f;
};
// The half-space below a plane through the origin with outward normal `normal`.
struct HalfSpace {
  Vec3 normal{0, 1, 0};
};
// A static triangle mesh (shared vertex data, three indices per triangle).
struct TriMesh {
  std::shared_ptr<const std::vector<Vec3>> positions;
  std::shared_ptr<const std::vector<std::uint32_t>> indices;
};
// The convex hull of a point cloud.
struct ConvexHull {
  std::shared_ptr<const std::vector<Vec3>> points;
};
// A capsule along the local y axis: a segment from -half_height to +half_height, widened by
// `radius`.
struct Capsule {
  float half_height = 0.5f;
  float radius = 0.5f;
};
using Shape = std::variant<Cuboid, Ball, HalfSpace, TriMesh, ConvexHull, Capsule>;

struct Collider {
  Shape shape = Cuboid{};
  float density = 1.0f;
  float friction = 0.5f;
  float restitution = 0.0f;
};

// A triangle-mesh shape, or why the physics engine would refuse it (no triangles, indices out
// of range, positions that are not finite, every triangle degenerate).
std::expected<TriMesh, std::string> trimesh(std::vector<Vec3> positions,
                                            std::vector<std::uint32_t> indices);
// A convex-hull shape of at least four points that are not all in one plane.
std::expected<ConvexHull, std::string> convex_hull(std::vector<Vec3> points);

// A collider that notices overlaps but pushes nothing.
struct Sensor {};
// A collider whose contacts start and stop `CollisionEvent`s.
struct ActiveEvents {};
// Two colliders began or ceased to touch (or overlap, for sensors) in a physics step; at least
// one of them carries `ActiveEvents`.
struct CollisionEvent {
  enum class Kind { Started, Stopped } kind = Kind::Started;
  framework::Entity a, b;
};

// Membership and filter masks: two colliders interact when each one's membership meets the
// other's filter.
struct CollisionGroups {
  static constexpr std::uint32_t kAll = 0xffffffffu;
  std::uint32_t memberships = kAll;
  std::uint32_t filters = kAll;
};
inline constexpr std::uint32_t group_bit(int group) { return 1u << (group - 1); }

// Fixed step length in seconds and substeps per step.
struct TimestepMode {
  float dt = 1.0f / 60.0f;
  int substeps = 1;
};

struct PhysicsConfig {
  Vec3 gravity{0, -9.81f, 0};
  bool physics_pipeline_active = true;
  bool query_pipeline_active = true;
  int shape_subdivision = 10;
  bool force_update_from_transform_changes = false;
};

// Whether debug drawing of colliders is on.
struct DebugRenderContext {
  bool enabled = false;
};

class PhysicsContext {
 public:
  PhysicsContext();
  ~PhysicsContext();
  PhysicsContext(PhysicsContext&&) noexcept;
  PhysicsContext& operator=(PhysicsContext&&) noexcept;

  PhysicsConfig config;

  // Replaces the broad phase (bodies already present move over to the new one).
  void replace_broadphase(std::unique_ptr<btBroadphaseInterface> broadphase);
  // Replaces the broad phase with one made by `make`, now and at every reset.
  void use_broadphase(std::function<std::unique_ptr<btBroadphaseInterface>()> make);
  // Drops every body and the whole dynamics world (caches, contacts, solver and broad-phase
  // state) for a fresh one with the same configuration, as a new context would start.
  void reset();
  btBroadphaseInterface& broadphase();
  btDiscreteDynamicsWorld& dynamics_world();
  // The same world, for articulated bodies (multibodies) next to the rigid bodies.
  btMultiBodyDynamicsWorld& multibody_world();
  // Keeps the owner of physics objects made outside (a vehicle's body, a robot's multibody)
  // under `id`, its entity's `body_key`, beside the context's own body of that entity: the
  // context owns every body of its world. Dropping the owner (detach, replace, reset, or the
  // context's end) runs its clean-up while the world and the registry still exist, so an
  // owner that keeps pointers to what it made learns there that they are gone.
  void attach(std::uint64_t id, std::shared_ptr<void> owner);
  void detach(std::uint64_t id);
  btCollisionDispatcher& dispatcher();
  // Objects made outside (a vehicle's body, a robot's multibody) join the world through `add`
  // in the next sync pass, in spawn order with the context's own new bodies: the order Bullet
  // keeps them in, which its solver follows, is then the same however long each one's set-up
  // took in real time. `token` names the join for `cancel_join`; a join whose owner is gone by
  // then is dropped.
  void join(framework::Entity owner, const void* token,
            std::move_only_function<void(framework::World&)> add);
  void cancel_join(const void* token);

  // Creates bodies for entities with a collider, and moves bodies whose transform was changed
  // from outside; updates groups; makes the joins asked for since the last pass.
  void sync_world_to_physics(framework::World& world);
  // One step of exactly `dt` seconds (when the pipeline is active).
  void step(float dt);
  // Copies dynamic bodies' poses into their entities' transforms.
  void write_back(framework::World& world);
  // Removes bodies whose entity or collider is gone.
  void sync_removals(framework::World& world);

  // The collision events of the steps since the last call, in order.
  std::vector<CollisionEvent> take_collision_events();

  btRigidBody* body(framework::Entity e);
  std::size_t body_count() const;
  // Every collision object of the world by its entity. Objects added from outside register
  // here when made (before their join) and leave when they go; it goes with the world at a reset.
  BodyRegistry& registry();
  const BodyRegistry& registry() const;
  std::uint64_t steps() const { return steps_; }
  // Names this context wherever it moves, and expires when its dynamics world goes (a reset,
  // the context's end): owners of objects made outside lock it before they touch the context
  // or its world.
  std::weak_ptr<PhysicsContext* const> handle() const { return self_; }

 private:
  struct Body;
  struct Held;
  struct Impl;
  void build();
  void drop();
  void collect_collision_events();
  std::unique_ptr<Impl> impl_;
  std::uint64_t steps_ = 0;
  std::shared_ptr<PhysicsContext*> self_ = std::make_shared<PhysicsContext*>(this);
  std::function<std::unique_ptr<btBroadphaseInterface>()> make_broadphase_;
};

// A call's visitor, borrowed for the call: no copy, no allocation.
template <class Signature>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f)  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};

// What the front ends, the agents and the interface ask of the world's colliders, as plain
// records keyed by the entity each collider belongs to. Walks go in the broad phase's order,
// take the colliders whose memberships meet `mask` (and whose filter is not empty), and leave
// out those of no entity; a visitor returns false to end its walk.
struct Aabb {
  Vec3 min, max;
};
struct RayRecord {
  framework::Entity entity;
  float toi = 0;  // in multiples of the ray's direction
  Vec3 normal;    // zero for a solid start inside
};
struct NearestRecord {
  framework::Entity entity;
  Vec3 point;
  bool inside = false;
};
struct ShapeSphere {
  Vec3 center;
  float radius = 0;
};

// Colliders whose shapes' box (each shape measured along the world's axes) meets `box`.
void visit_in_box(PhysicsContext& ctx, const Aabb& box, std::uint32_t mask,
                  FunctionRef<bool(framework::Entity)> visit);
// Colliders whose shape holds `point`.
void visit_at_point(PhysicsContext& ctx, Vec3 point, std::uint32_t mask,
                    FunctionRef<bool(framework::Entity)> visit);
// Colliders whose shape meets the ball (touching counts).
void visit_in_ball(PhysicsContext& ctx, Vec3 center, float radius, std::uint32_t mask,
                   FunctionRef<bool(framework::Entity)> visit);
// Colliders that a ray from `origin` along `dir` meets within `max_toi` directions; a ray that
// starts inside a shape meets it at 0 when `solid`, else where it leaves. Nothing for a start
// that is not finite or a reach that is negative or NaN.
void visit_ray(PhysicsContext& ctx, Vec3 origin, Vec3 dir, float max_toi, bool solid,
               std::uint32_t mask, FunctionRef<bool(const RayRecord&)> visit);
// The nearest point of the colliders that `accept` takes (asked before each one is measured);
// a point inside a shape is its own nearest point when `solid`, else it projects onto the
// boundary. Ties go to a point inside.
std::optional<NearestRecord> nearest(PhysicsContext& ctx, Vec3 point, std::uint32_t mask,
                                     bool solid, FunctionRef<bool(framework::Entity)> accept);
// The nearest point of every collider whose memberships meet `mask`, searched over the whole
// world, other than the context's own body of `skip`; a point inside a solid shape is its own.
std::optional<Vec3> nearest_point_anywhere(PhysicsContext& ctx, Vec3 point, std::uint32_t mask,
                                           std::optional<framework::Entity> skip);

// The nearest point of the colliders for the proximity sensor. Objects are measured nearest
// box first, at most `max_measured` of them, a point inside a shape at distance 0. An object
// whose first part `part_of` names (a vehicle's body, whose parts are colliders of their own)
// is measured part by part, other objects whole as their entity; `skip`'s such body is left
// out, and so are parts and objects `alive` refuses (told whether it is asked of a part).
struct NearestPart {
  framework::Entity collider;
  std::uint32_t memberships = 0;
  Vec3 point;
  float distance = 0;
};
std::optional<NearestPart> nearest_part(
    PhysicsContext& ctx, Vec3 point, std::uint32_t mask, std::optional<framework::Entity> skip,
    std::size_t max_measured,
    FunctionRef<std::optional<framework::Entity>(framework::Entity owner, int part)> part_of,
    FunctionRef<bool(framework::Entity, bool part)> alive);

// A body's motion after the last step and its inverse mass (0 for a body that does not move).
struct BodyMotion {
  Vec3 velocity;
  Vec3 angular_velocity;
  float inverse_mass = 0;
};
// The motion of the context's own body of `e`; none without one.
std::optional<BodyMotion> body_motion(PhysicsContext& ctx, framework::Entity e);

// The colliders registered under one entity.
std::size_t collider_count(const PhysicsContext& ctx, framework::Entity e);
// The box of every shape of the colliders registered under `entities`, each shape measured
// along the world's axes; inverted (min above max) for none.
Aabb colliders_box(const PhysicsContext& ctx, std::span<const framework::Entity> entities);
// A ball holding every shape of those colliders: each shape's own ball, merged in order.
ShapeSphere colliders_sphere(const PhysicsContext& ctx,
                             std::span<const framework::Entity> entities);

// Labels of the three phases, as system sets of whatever schedule holds them.
inline const std::string kSyncSet = "PhysicsSet::SyncBackend";
inline const std::string kStepSet = "PhysicsSet::StepSimulation";
inline const std::string kWritebackSet = "PhysicsSet::Writeback";

// The entity whose collider a collision object of the context is; none for other objects.
std::optional<framework::Entity> entity_of(const btCollisionObject& object);
// Makes `entity_of` answer `owner` for a collision object, so that queries and contacts find the
// object it belongs to (the registry sets it on every object it takes).
void set_entity(btCollisionObject& object, framework::Entity owner);

// The physics plug-in: context, time-step mode and debug-render switch (drawing off at start).
framework::Plugin physics_plugin();
// The systems of each phase, for the application to place.
framework::SystemConfig sync_system();
framework::SystemConfig step_system();
framework::SystemConfig writeback_system();
framework::SystemConfig removal_system();
framework::SystemConfig init_bodies_system();

}  // namespace physics
