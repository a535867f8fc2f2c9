#include <BulletCollision/NarrowPhaseCollision/btGjkEpaPenetrationDepthSolver.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkPairDetector.h>
#include <BulletCollision/NarrowPhaseCollision/btPointCollector.h>
#include <BulletCollision/NarrowPhaseCollision/btVoronoiSimplexSolver.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/physics/physics.hpp"
#include "platform/physics/shape_bounds.hpp"
#include "platform/physics/shape_tests.hpp"

namespace physics {

using framework::Entity;

namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();

btVector3 bt(Vec3 v) { return {v.x, v.y, v.z}; }
Vec3 vec(const btVector3& v) { return {v.x(), v.y(), v.z()}; }

// A query's group test: the collider's memberships meet the mask and its filter is not empty.
bool passes_groups(const btCollisionObject& o, std::uint32_t mask) {
  const auto* proxy = o.getBroadphaseHandle();
  if (!proxy) return false;
  const auto memberships = static_cast<std::uint32_t>(proxy->m_collisionFilterGroup);
  const auto filters = static_cast<std::uint32_t>(proxy->m_collisionFilterMask);
  return (memberships & mask) != 0 && (filters & CollisionGroups::kAll) != 0;
}

// Candidates of the broad phase's tree whose boxes meet [lo, hi], in the tree's order.
std::vector<const btCollisionObject*> candidates(btBroadphaseInterface& bp, const btVector3& lo,
                                                 const btVector3& hi) {
  struct Collect : btBroadphaseAabbCallback {
    std::vector<const btCollisionObject*> out;
    bool process(const btBroadphaseProxy* proxy) override {
      out.push_back(static_cast<const btCollisionObject*>(proxy->m_clientObject));
      return true;
    }
  } collect;
  bp.aabbTest(lo, hi, collect);
  return std::move(collect.out);
}

// How far from `from` anything of the world can be: the broad phase's bounds crossed once more.
float world_reach(btBroadphaseInterface& bp, const btVector3& from) {
  btVector3 world_lo, world_hi;
  bp.getBroadphaseAabb(world_lo, world_hi);
  return (world_hi - world_lo).length() + (from - world_lo).length() + 1.0f;
}

struct Best {
  btVector3 point;
  btScalar dist2 = std::numeric_limits<btScalar>::infinity();
  void offer(const btVector3& candidate, const btVector3& from) {
    const btScalar d = (candidate - from).length2();
    if (d < dist2) {
      dist2 = d;
      point = candidate;
    }
  }
};

struct TriangleScan : btTriangleCallback {
  btVector3 local;  // the query point in the shape's frame
  Best best;
  void processTriangle(btVector3* t, int, int) override {
    best.offer(shape_tests::closest_on_triangle(local, t[0], t[1], t[2]), local);
  }
};

// The nearest point of a shape by Bullet's own distance routine: a point inside a convex
// shape or below a plane is its own nearest point.
void shape_nearest(const btCollisionShape& shape, const btTransform& frame, const btVector3& p,
                   Best& best) {
  const btVector3 local = frame.invXform(p);
  if (shape.getShapeType() == COMPOUND_SHAPE_PROXYTYPE) {
    const auto& compound = static_cast<const btCompoundShape&>(shape);
    for (int i = 0; i < compound.getNumChildShapes(); ++i)
      shape_nearest(*compound.getChildShape(i), frame * compound.getChildTransform(i), p, best);
  } else if (shape.getShapeType() == STATIC_PLANE_PROXYTYPE) {
    const auto& plane = static_cast<const btStaticPlaneShape&>(shape);
    const btVector3& n = plane.getPlaneNormal();
    const btScalar above = n.dot(local) - plane.getPlaneConstant();
    // Below the plane is inside the half-space.
    best.offer(frame(above > 0 ? local - n * above : local), p);
  } else if (shape.isConvex()) {
    btSphereShape point(0);
    btVoronoiSimplexSolver simplex;
    btGjkEpaPenetrationDepthSolver epa;
    btGjkPairDetector gjk(static_cast<const btConvexShape*>(&shape), &point, &simplex, &epa);
    btGjkPairDetector::ClosestPointInput in;
    in.m_transformA = frame;
    in.m_transformB.setIdentity();
    in.m_transformB.setOrigin(p);
    btPointCollector out;
    gjk.getClosestPoints(in, out, nullptr);
    if (!out.m_hasResult) return;
    if (out.m_distance <= 0) {
      best.offer(p, p);  // inside
    } else {
      // The collector holds the point on B (the query point); step back along the normal.
      best.offer(out.m_pointInWorld + out.m_normalOnBInWorld * out.m_distance, p);
    }
  } else if (shape.isConcave()) {
    TriangleScan scan;
    scan.local = local;
    const btScalar big = BT_LARGE_FLOAT;
    static_cast<const btConcaveShape&>(shape).processAllTriangles(
        &scan, btVector3(-big, -big, -big), btVector3(big, big, big));
    if (scan.best.dist2 < std::numeric_limits<btScalar>::infinity())
      best.offer(frame(scan.best.point), p);
  }
}

}  // namespace

void visit_in_box(PhysicsContext& ctx, const Aabb& box, std::uint32_t mask,
                  FunctionRef<bool(Entity)> visit) {
  const btVector3 lo = bt(box.min), hi = bt(box.max);
  for (const auto* o : candidates(ctx.broadphase(), lo, hi)) {
    if (!passes_groups(*o, mask)) continue;
    btVector3 mn, mx;
    shape_box(*o->getCollisionShape(), o->getWorldTransform(), mn, mx);
    if (mn.x() > hi.x() || mn.y() > hi.y() || mn.z() > hi.z() || mx.x() < lo.x() ||
        mx.y() < lo.y() || mx.z() < lo.z())
      continue;
    const auto e = entity_of(*o);
    if (e && !visit(*e)) return;
  }
}

void visit_at_point(PhysicsContext& ctx, Vec3 point, std::uint32_t mask,
                    FunctionRef<bool(Entity)> visit) {
  const btVector3 p = bt(point);
  for (const auto* o : candidates(ctx.broadphase(), p, p)) {
    if (!passes_groups(*o, mask) || !shape_tests::contains(*o, p)) continue;
    const auto e = entity_of(*o);
    if (e && !visit(*e)) return;
  }
}

void visit_in_ball(PhysicsContext& ctx, Vec3 center, float radius, std::uint32_t mask,
                   FunctionRef<bool(Entity)> visit) {
  const btVector3 c = bt(center);
  const btVector3 half(std::abs(radius), std::abs(radius), std::abs(radius));
  for (const auto* o : candidates(ctx.broadphase(), c - half, c + half)) {
    if (!passes_groups(*o, mask) || !shape_tests::intersects_ball(*o, c, radius)) continue;
    const auto e = entity_of(*o);
    if (e && !visit(*e)) return;
  }
}

void visit_ray(PhysicsContext& ctx, Vec3 ray_origin, Vec3 ray_dir, float max_toi, bool solid,
               std::uint32_t mask, FunctionRef<bool(const RayRecord&)> visit) {
  const btVector3 origin = bt(ray_origin);
  const btVector3 dir = bt(ray_dir);
  const bool finite_origin =
      std::isfinite(origin.x()) && std::isfinite(origin.y()) && std::isfinite(origin.z());
  if (!(max_toi >= 0) || !finite_origin) return;
  btBroadphaseInterface& bp = ctx.broadphase();
  // The tree is walked along the part of the ray that can reach any collider at all.
  const float len = dir.length();
  if (len > 0) {
    const float reach = world_reach(bp, origin);
    if (std::isfinite(reach)) max_toi = std::min(max_toi, reach / len);
  }
  const btVector3 end = origin + dir * max_toi;
  std::vector<const btCollisionObject*> found;
  if (len > 0) {
    struct Collect : btBroadphaseRayCallback {
      std::vector<const btCollisionObject*>* out;
      bool process(const btBroadphaseProxy* proxy) override {
        out->push_back(static_cast<const btCollisionObject*>(proxy->m_clientObject));
        return true;
      }
    } collect;
    collect.out = &found;
    const btVector3 d = end - origin;
    collect.m_rayDirectionInverse =
        btVector3(d.x() == 0 ? BT_LARGE_FLOAT : 1 / d.x(), d.y() == 0 ? BT_LARGE_FLOAT : 1 / d.y(),
                  d.z() == 0 ? BT_LARGE_FLOAT : 1 / d.z());
    collect.m_signs[0] = collect.m_rayDirectionInverse[0] < 0;
    collect.m_signs[1] = collect.m_rayDirectionInverse[1] < 0;
    collect.m_signs[2] = collect.m_rayDirectionInverse[2] < 0;
    collect.m_lambda_max = 1;
    bp.rayTest(origin, end, collect);
  } else {
    found = candidates(bp, origin, origin);
  }
  for (const auto* o : found) {
    if (!passes_groups(*o, mask)) continue;
    const auto cast = shape_tests::cast_ray(*o, origin, dir, max_toi, solid);
    if (!cast) continue;
    const auto e = entity_of(*o);
    if (e && !visit(RayRecord{*e, cast->toi, vec(cast->normal)})) return;
  }
}

std::optional<NearestRecord> nearest(PhysicsContext& ctx, Vec3 at, std::uint32_t mask, bool solid,
                                     FunctionRef<bool(Entity)> accept) {
  const btVector3 point = bt(at);
  btBroadphaseInterface& bp = ctx.broadphase();
  const float reach_all = world_reach(bp, point);
  // Grow a box around the point until the nearest accepted collider found lies within it:
  // anything nearer than that collider meets the box too.
  std::optional<NearestRecord> best;
  for (float r = 1.0f;; r *= 4.0f) {
    const bool last = !(r < reach_all) || !std::isfinite(reach_all);
    const float reach = last ? kFloatMax : r;
    const btVector3 half(reach, reach, reach);
    float best_distance = std::numeric_limits<float>::infinity();
    best.reset();
    for (const auto* o : candidates(bp, point - half, point + half)) {
      if (!passes_groups(*o, mask)) continue;
      const auto e = entity_of(*o);
      if (!e || !accept(*e)) continue;
      const auto proj = shape_tests::project(*o, point, solid);
      if (!proj) continue;
      const float d = (proj->point - point).length();
      if (d < best_distance || (proj->inside && d == best_distance)) {
        best_distance = d;
        best = NearestRecord{*e, vec(proj->point), proj->inside};
      }
    }
    if (last || (best && best_distance <= r)) break;
  }
  return best;
}

std::optional<Vec3> nearest_point_anywhere(PhysicsContext& ctx, Vec3 point, std::uint32_t mask,
                                           std::optional<Entity> skip) {
  const btVector3 p = bt(point);
  const btCollisionObject* exclude = skip ? ctx.body(*skip) : nullptr;
  Best best;
  const auto& objects = ctx.dynamics_world().getCollisionObjectArray();
  for (int i = 0; i < objects.size(); ++i) {
    const btCollisionObject* o = objects[i];
    if (o == exclude || !o->getBroadphaseHandle() || !o->getCollisionShape()) continue;
    const auto membership =
        static_cast<std::uint32_t>(o->getBroadphaseHandle()->m_collisionFilterGroup);
    if ((membership & mask) == 0) continue;
    shape_nearest(*o->getCollisionShape(), o->getWorldTransform(), p, best);
  }
  if (best.dist2 == std::numeric_limits<btScalar>::infinity()) return std::nullopt;
  return vec(best.point);
}

namespace {

struct Candidate {
  const btCollisionObject* object;
  float lower_bound;  // distance from the point to the object's box
};

float box_distance(const btVector3& p, const btVector3& lo, const btVector3& hi) {
  float d2 = 0;
  for (int i = 0; i < 3; ++i) {
    const float below = lo[i] - p[i], above = p[i] - hi[i];
    const float out = std::max({below, above, 0.0f});
    d2 += out * out;
  }
  return std::sqrt(d2);
}

// Broad-phase candidates whose boxes meet the cube of half size `reach` around `p`.
void gather(btBroadphaseInterface& bp, const btVector3& p, float reach, std::uint32_t mask,
            std::optional<Entity> skip, FunctionRef<std::optional<Entity>(Entity, int)> part_of,
            std::vector<Candidate>& out) {
  struct Collect : btBroadphaseAabbCallback {
    std::vector<Candidate>* out;
    btVector3 p;
    std::uint32_t mask;
    std::optional<Entity> skip;
    FunctionRef<std::optional<Entity>(Entity, int)>* part_of;
    bool process(const btBroadphaseProxy* proxy) override {
      const auto memberships = static_cast<std::uint32_t>(proxy->m_collisionFilterGroup);
      const auto filters = static_cast<std::uint32_t>(proxy->m_collisionFilterMask);
      if ((memberships & mask) == 0 || filters == 0) return true;
      const auto* o = static_cast<const btCollisionObject*>(proxy->m_clientObject);
      if (skip) {
        const auto owner = entity_of(*o);
        if (owner && *owner == *skip && (*part_of)(*owner, 0)) return true;
      }
      out->push_back({o, box_distance(p, proxy->m_aabbMin, proxy->m_aabbMax)});
      return true;
    }
  } collect;
  collect.out = &out;
  collect.p = p;
  collect.mask = mask;
  collect.skip = skip;
  collect.part_of = &part_of;
  const btVector3 half(reach, reach, reach);
  bp.aabbTest(p - half, p + half, collect);
}

// The nearest point of one collision object: each part of a vehicle's compound on its own,
// any other object whole.
void measure(const btCollisionObject& o, const btVector3& p,
             FunctionRef<std::optional<Entity>(Entity, int)> part_of,
             FunctionRef<bool(Entity, bool)> alive, std::optional<NearestPart>& best) {
  const auto kinds = static_cast<std::uint32_t>(o.getBroadphaseHandle()->m_collisionFilterGroup);
  const auto offer = [&](const std::optional<shape_tests::Projection>& proj, Entity collider) {
    if (!proj) return;
    const float d = proj->inside ? 0.0f : (proj->point - p).length();
    if (best && !(d < best->distance)) return;
    best = NearestPart{collider, kinds, vec(proj->point), d};
  };
  const btCollisionShape& shape = *o.getCollisionShape();
  const auto owner = entity_of(o);
  const auto first = owner ? part_of(*owner, 0) : std::nullopt;
  // A vehicle of one part collides through that part's shape.
  if (first && shape.getShapeType() != COMPOUND_SHAPE_PROXYTYPE) {
    if (alive(*first, true)) offer(shape_tests::project(o, p, true), *first);
    return;
  }
  // A robot's link is a compound too, but one collider: it is measured whole below.
  if (first) {
    const auto& compound = static_cast<const btCompoundShape&>(shape);
    for (int i = 0; i < compound.getNumChildShapes(); ++i) {
      const auto collider = part_of(*owner, i);
      if (!collider || !alive(*collider, true)) continue;
      offer(shape_tests::project_shape(*compound.getChildShape(i),
                                       o.getWorldTransform() * compound.getChildTransform(i), p,
                                       true),
            *collider);
    }
    return;
  }
  if (!owner || !alive(*owner, false)) return;
  offer(shape_tests::project(o, p, true), *owner);
}

}  // namespace

std::optional<NearestPart> nearest_part(PhysicsContext& ctx, Vec3 at, std::uint32_t mask,
                                        std::optional<Entity> skip, std::size_t max_measured,
                                        FunctionRef<std::optional<Entity>(Entity, int)> part_of,
                                        FunctionRef<bool(Entity, bool)> alive) {
  if (mask == 0) return std::nullopt;
  btBroadphaseInterface& bp = ctx.broadphase();
  const btVector3 p = bt(at);
  if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !std::isfinite(p.z())) return std::nullopt;
  const float reach_all = world_reach(bp, p);
  // Kept between queries, so warm runs allocate no list.
  thread_local std::vector<Candidate> found;
  std::optional<NearestPart> best;
  // Grow a cube around the point until the nearest collider measured lies within it: anything
  // nearer meets the cube too. Boxes are measured nearest first, and the search stops at the
  // first box farther than the best point or after `max_measured` measurements.
  std::size_t measured = 0;
  for (float r = 1.0f;; r *= 4.0f) {
    const bool last = !(r < reach_all) || !std::isfinite(reach_all);
    found.clear();
    gather(bp, p, last ? std::numeric_limits<float>::max() : r, mask, skip, part_of, found);
    std::sort(found.begin(), found.end(),
              [](const Candidate& a, const Candidate& b) { return a.lower_bound < b.lower_bound; });
    best.reset();
    measured = 0;
    for (const Candidate& c : found) {
      if (best && c.lower_bound > best->distance) break;
      if (measured == max_measured) break;
      ++measured;
      measure(*c.object, p, part_of, alive, best);
    }
    if (last || (best && best->distance <= r) || measured == max_measured) break;
  }
  return best;
}

std::optional<BodyMotion> body_motion(PhysicsContext& ctx, Entity e) {
  const btRigidBody* b = ctx.body(e);
  if (!b) return std::nullopt;
  return BodyMotion{vec(b->getLinearVelocity()), vec(b->getAngularVelocity()), b->getInvMass()};
}

std::size_t collider_count(const PhysicsContext& ctx, Entity e) {
  return ctx.registry().of(e).size();
}

Aabb colliders_box(const PhysicsContext& ctx, std::span<const Entity> entities) {
  btVector3 lo(SIMD_INFINITY, SIMD_INFINITY, SIMD_INFINITY);
  btVector3 hi(-SIMD_INFINITY, -SIMD_INFINITY, -SIMD_INFINITY);
  for (Entity e : entities)
    for (const auto* o : ctx.registry().of(e))
      grow_by_shape(*o->getCollisionShape(), o->getWorldTransform(), lo, hi);
  return {vec(lo), vec(hi)};
}

ShapeSphere colliders_sphere(const PhysicsContext& ctx, std::span<const Entity> entities) {
  // Each shape's own sphere, a compound's children taken one by one: a compound's own sphere
  // is that of its loose box.
  std::vector<std::pair<btVector3, btScalar>> spheres;
  auto add = [&](auto& self, const btCollisionShape& shape, const btTransform& pose) -> void {
    if (shape.isCompound()) {
      const auto& compound = static_cast<const btCompoundShape&>(shape);
      for (int i = 0; i < compound.getNumChildShapes(); ++i)
        self(self, *compound.getChildShape(i), pose * compound.getChildTransform(i));
      return;
    }
    btVector3 c(0, 0, 0);
    btScalar r;
    if (shape.getShapeType() == SPHERE_SHAPE_PROXYTYPE)
      r = static_cast<const btSphereShape&>(shape).getRadius();
    else
      shape.getBoundingSphere(c, r);
    spheres.emplace_back(pose(c), r);
  };
  for (Entity e : entities)
    for (const auto* o : ctx.registry().of(e))
      add(add, *o->getCollisionShape(), o->getWorldTransform());
  btVector3 c1(0, 0, 0);
  float r1 = -1;
  for (const auto& [c2, r2] : spheres) {
    if (r1 < 0) {
      c1 = c2, r1 = r2;
      continue;
    }
    if (c1 == c2) {
      if (r2 > r1) r1 = r2;
      continue;
    }
    const btVector3 d = (c2 - c1).normalized();
    const btVector3 far = c1.dot(d) + r1 > c2.dot(d) + r2 ? c1 + d * r1 : c2 + d * r2;
    const btVector3 near = -c1.dot(d) + r1 > -c2.dot(d) + r2 ? c1 - d * r1 : c2 - d * r2;
    c1 = (near + far) * 0.5f;
    r1 = (far - c1).length();
  }
  return {vec(c1), r1};
}

}  // namespace physics
