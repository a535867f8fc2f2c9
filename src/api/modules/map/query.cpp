#include "api/modules/map/query.hpp"

#include <BulletCollision/NarrowPhaseCollision/btGjkEpa2.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "api/modules/map/shape_tests.hpp"
#include "framework/log.hpp"
#include "platform/physics/physics.hpp"
#include "platform/physics/shape_bounds.hpp"
#include "platform/states/states.hpp"

namespace api::modules::map::query {

using framework::Entity;
using framework::World;
using vastrel_sim::SpawnedObject;

namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = framework::logger("vastrel_sim::api::modules::map::query");
  return l;
}

btVector3 bt_world(EnuVec3 v) {
  const auto w = world_from_enu(v);
  return {w.x, w.y, w.z};
}
EnuVec3 enu(const btVector3& v) { return enu_from_world({v.x(), v.y(), v.z()}); }
EnuVec3 add(EnuVec3 a, EnuVec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }

std::uint32_t group_mask(const Groups& groups) {
  if (!groups) return physics::CollisionGroups::kAll;
  std::uint32_t mask = 0;
  // The group bits: terrain 2, obstacle 4, vehicle 8, goal 16.
  for (auto g : *groups) mask |= 2u << static_cast<int>(g);
  return mask;
}

// The query's group test: the collider's memberships meet the mask, its filter meets ours (all).
bool passes_groups(const btCollisionObject& o, std::uint32_t mask) {
  const auto* proxy = o.getBroadphaseHandle();
  if (!proxy) return false;
  const auto memberships = static_cast<std::uint32_t>(proxy->m_collisionFilterGroup);
  const auto filters = static_cast<std::uint32_t>(proxy->m_collisionFilterMask);
  return (memberships & mask) != 0 && (filters & physics::CollisionGroups::kAll) != 0;
}

std::optional<Hit> hit_of(World& world, const btCollisionObject& o,
                          const std::vector<ObjectId>& exclude) {
  const auto start = physics::entity_of(o);
  if (!start || !world.alive(*start)) return std::nullopt;
  Entity e = *start;
  for (;;) {
    if (const auto* g = world.get<SpawnedObject>(e)) {
      if (std::find(exclude.begin(), exclude.end(), e) != exclude.end()) return std::nullopt;
      return Hit{e, *g};
    }
    if (world.has<vastrel_sim::Scenery>(e)) return std::nullopt;
    const auto parent = world.parent(e);
    if (!parent) {
      log()->error("entity {} does not have SpawnedObject", serialize_object_id(e));
      return std::nullopt;
    }
    e = *parent;
  }
}

struct Scene {
  World& world;
  btCollisionWorld& collision;
  btBroadphaseInterface& broadphase;
};

OpResult<Scene> scene_of(World& world) {
  auto* pc = world.get_resource<physics::PhysicsContext>();
  if (!pc) return std::unexpected(std::string("internal error: no physics context"));
  return Scene{world, pc->dynamics_world(), pc->broadphase()};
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

std::size_t limit_of(std::optional<std::uint32_t> limit) {
  return limit ? *limit : std::numeric_limits<std::size_t>::max();
}

std::vector<IntersectionResult> in_box(World& world, btBroadphaseInterface& bp,
                                       const btVector3& center, const btVector3& half,
                                       const Groups& groups) {
  const btVector3 lo = center - half, hi = center + half;
  const std::uint32_t mask = group_mask(groups);
  std::vector<IntersectionResult> out;
  static const std::vector<ObjectId> no_exclusions;
  for (const auto* o : candidates(bp, lo, hi)) {
    if (!passes_groups(*o, mask)) continue;
    btVector3 mn, mx;
    physics::shape_box(*o->getCollisionShape(), o->getWorldTransform(), mn, mx);
    if (mn.x() > hi.x() || mn.y() > hi.y() || mn.z() > hi.z() || mx.x() < lo.x() ||
        mx.y() < lo.y() || mx.z() < lo.z())
      continue;
    if (auto hit = hit_of(world, *o, no_exclusions)) out.push_back({hit->entity, hit->group});
  }
  return out;
}

float clamp_half(float v) { return std::isnan(v) || v < 0 ? 0.0f : v; }

}  // namespace

OpResult<EnuVec3> object_enu_position(World& world, std::optional<ObjectId> anchor) {
  if (!anchor) return EnuVec3{};
  const auto* t = world.alive(*anchor) ? world.get<framework::Transform>(*anchor) : nullptr;
  if (!t) return std::unexpected(std::string("anchor object is not valid"));
  return enu_from_world(t->translation);
}

OpResult<std::vector<IntersectionResult>> find_all(World& world, FindAllParams p) {
  auto scene = scene_of(world);
  if (!scene) return std::unexpected(scene.error());
  const btVector3 half(kFloatMax, kFloatMax, kFloatMax);
  return in_box(world, scene->broadphase, btVector3(0, 0, 0), half, p.groups);
}

OpResult<std::vector<IntersectionResult>> find_in_aabb(World& world, AabbIntersectionParams p) {
  auto anchor = object_enu_position(world, p.anchor);
  if (!anchor) return std::unexpected(anchor.error());
  auto scene = scene_of(world);
  if (!scene) return std::unexpected(scene.error());
  // World x is north, y up, z east; half sizes are magnitudes.
  const btVector3 half(clamp_half(p.half_extents.y), clamp_half(p.half_extents.z),
                       clamp_half(p.half_extents.x));
  return in_box(world, scene->broadphase, bt_world(add(*anchor, p.center)), half, p.groups);
}

OpResult<std::vector<IntersectionResult>> intersection_with_point(World& world,
                                                                  PointIntersectionParams p) {
  auto anchor = object_enu_position(world, p.anchor);
  if (!anchor) return std::unexpected(anchor.error());
  auto scene = scene_of(world);
  if (!scene) return std::unexpected(scene.error());
  const btVector3 point = bt_world(add(*anchor, p.point));
  const std::uint32_t mask = group_mask(p.groups);
  const std::size_t limit = limit_of(p.limit);
  std::vector<IntersectionResult> out;
  if (limit == 0) return out;  // a limit of 0 asks for nothing
  for (const auto* o : candidates(scene->broadphase, point, point)) {
    if (!passes_groups(*o, mask)) continue;
    if (!shape_tests::contains(*o, point)) continue;
    if (auto hit = hit_of(world, *o, p.exclude)) {
      out.push_back({hit->entity, hit->group});
      if (out.size() >= limit) break;
    }
  }
  return out;
}

OpResult<std::vector<IntersectionResult>> intersection_with_sphere(World& world,
                                                                   SphereIntersectionParams p) {
  auto anchor = object_enu_position(world, p.anchor);
  if (!anchor) return std::unexpected(anchor.error());
  auto scene = scene_of(world);
  if (!scene) return std::unexpected(scene.error());
  const btVector3 center = bt_world(add(*anchor, p.center));
  const float r = p.radius;
  const btVector3 half(std::abs(r), std::abs(r), std::abs(r));
  const std::uint32_t mask = group_mask(p.groups);
  const std::size_t limit = limit_of(p.limit);
  std::vector<IntersectionResult> out;
  if (limit == 0) return out;  // a limit of 0 asks for nothing
  for (const auto* o : candidates(scene->broadphase, center - half, center + half)) {
    if (!passes_groups(*o, mask)) continue;
    if (!shape_tests::intersects_ball(*o, center, r)) continue;
    if (auto hit = hit_of(world, *o, p.exclude)) {
      out.push_back({hit->entity, hit->group});
      if (out.size() >= limit) break;
    }
  }
  return out;
}

OpResult<std::vector<RaycastResult>> intersection_with_ray(World& world, RaycastParams p) {
  auto anchor = object_enu_position(world, p.anchor);
  if (!anchor) return std::unexpected(anchor.error());
  auto scene = scene_of(world);
  if (!scene) return std::unexpected(scene.error());
  const btVector3 origin = bt_world(add(*anchor, p.ray_origin));
  const btVector3 dir = bt_world(p.ray_dir);
  float max_toi = p.max_toi.value_or(kFloatMax);
  std::vector<RaycastResult> out;
  const bool finite_origin =
      std::isfinite(origin.x()) && std::isfinite(origin.y()) && std::isfinite(origin.z());
  if (!(max_toi >= 0) || !finite_origin) return out;
  // The tree is walked along the part of the ray that can reach any collider at all.
  btVector3 world_lo, world_hi;
  scene->broadphase.getBroadphaseAabb(world_lo, world_hi);
  const float len = dir.length();
  if (len > 0) {
    const float reach = (world_hi - world_lo).length() + (origin - world_lo).length() + 1.0f;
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
    scene->broadphase.rayTest(origin, end, collect);
  } else {
    found = candidates(scene->broadphase, origin, origin);
  }
  const std::uint32_t mask = group_mask(p.groups);
  const std::size_t limit = limit_of(p.limit);
  if (limit == 0) return out;  // a limit of 0 asks for nothing
  for (const auto* o : found) {
    if (!passes_groups(*o, mask)) continue;
    const auto cast = shape_tests::cast_ray(*o, origin, dir, max_toi, p.solid);
    if (!cast) continue;
    if (auto hit = hit_of(world, *o, p.exclude)) {
      out.push_back({hit->entity, hit->group, cast->toi, enu(cast->normal)});
      if (out.size() >= limit) break;
    }
  }
  return out;
}

OpResult<std::optional<FindNearestResult>> find_nearest(World& world, FindNearestParams p) {
  auto anchor = object_enu_position(world, p.anchor);
  if (!anchor) return std::unexpected(anchor.error());
  auto scene = scene_of(world);
  if (!scene) return std::unexpected(scene.error());
  const btVector3 point = bt_world(add(*anchor, p.point));
  const std::uint32_t mask = group_mask(p.groups);
  btVector3 world_lo, world_hi;
  scene->broadphase.getBroadphaseAabb(world_lo, world_hi);
  const float world_reach = (world_hi - world_lo).length() + (point - world_lo).length() + 1.0f;
  // Grow a box around the point until the nearest accepted collider found lies within it:
  // anything nearer than that collider meets the box too.
  std::optional<FindNearestResult> best;
  for (float r = 1.0f;; r *= 4.0f) {
    const bool last = !(r < world_reach) || !std::isfinite(world_reach);
    const float reach = last ? kFloatMax : r;
    const btVector3 half(reach, reach, reach);
    float best_distance = std::numeric_limits<float>::infinity();
    best.reset();
    for (const auto* o : candidates(scene->broadphase, point - half, point + half)) {
      if (!passes_groups(*o, mask)) continue;
      const auto hit = hit_of(world, *o, p.exclude);
      if (!hit) continue;
      const auto proj = shape_tests::project(*o, point, p.solid);
      if (!proj) continue;
      const float d = (proj->point - point).length();
      if (d < best_distance || (proj->inside && d == best_distance)) {
        best_distance = d;
        best = FindNearestResult{hit->entity, hit->group, enu(proj->point), proj->inside};
      }
    }
    if (last || (best && best_distance <= r)) break;
  }
  return best;
}

}  // namespace api::modules::map::query
