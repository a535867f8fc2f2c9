#include "api/modules/map/query.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/log.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"

namespace api::modules::map::query {

using framework::Entity;
using framework::Vec3;
using framework::World;
using vastrel_sim::SpawnedObject;

namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = framework::logger("vastrel_sim::api::modules::map::query");
  return l;
}

EnuVec3 add(EnuVec3 a, EnuVec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }

std::uint32_t group_mask(const Groups& groups) {
  if (!groups) return physics::CollisionGroups::kAll;
  std::uint32_t mask = 0;
  // The group bits: terrain 2, obstacle 4, vehicle 8, goal 16.
  for (auto g : *groups) mask |= 2u << static_cast<int>(g);
  return mask;
}

std::optional<Hit> hit_of(World& world, Entity start, const std::vector<ObjectId>& exclude) {
  if (!world.alive(start)) return std::nullopt;
  Entity e = start;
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

OpResult<physics::PhysicsContext*> context_of(World& world) {
  auto* pc = world.get_resource<physics::PhysicsContext>();
  if (!pc) return std::unexpected(std::string("internal error: no physics context"));
  return pc;
}

std::size_t limit_of(std::optional<std::uint32_t> limit) {
  return limit ? *limit : std::numeric_limits<std::size_t>::max();
}

std::vector<IntersectionResult> in_box(World& world, physics::PhysicsContext& ctx, Vec3 center,
                                       Vec3 half, const Groups& groups) {
  const physics::Aabb box{{center.x - half.x, center.y - half.y, center.z - half.z},
                          {center.x + half.x, center.y + half.y, center.z + half.z}};
  std::vector<IntersectionResult> out;
  static const std::vector<ObjectId> no_exclusions;
  physics::visit_in_box(ctx, box, group_mask(groups), [&](Entity e) {
    if (auto hit = hit_of(world, e, no_exclusions)) out.push_back({hit->entity, hit->group});
    return true;
  });
  return out;
}

// Collects the hits of one walk up to `limit`, excluded objects left out.
auto collect_up_to(World& world, std::vector<IntersectionResult>& out, std::size_t limit,
                   const std::vector<ObjectId>& exclude) {
  return [&world, &out, limit, &exclude](Entity e) {
    if (auto hit = hit_of(world, e, exclude)) {
      out.push_back({hit->entity, hit->group});
      if (out.size() >= limit) return false;
    }
    return true;
  };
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
  auto ctx = context_of(world);
  if (!ctx) return std::unexpected(ctx.error());
  return in_box(world, **ctx, Vec3{0, 0, 0}, Vec3{kFloatMax, kFloatMax, kFloatMax}, p.groups);
}

OpResult<std::vector<IntersectionResult>> find_in_aabb(World& world, AabbIntersectionParams p) {
  auto anchor = object_enu_position(world, p.anchor);
  if (!anchor) return std::unexpected(anchor.error());
  auto ctx = context_of(world);
  if (!ctx) return std::unexpected(ctx.error());
  // World x is north, y up, z east; half sizes are magnitudes.
  const Vec3 half{clamp_half(p.half_extents.y), clamp_half(p.half_extents.z),
                  clamp_half(p.half_extents.x)};
  return in_box(world, **ctx, world_from_enu(add(*anchor, p.center)), half, p.groups);
}

OpResult<std::vector<IntersectionResult>> intersection_with_point(World& world,
                                                                  PointIntersectionParams p) {
  auto anchor = object_enu_position(world, p.anchor);
  if (!anchor) return std::unexpected(anchor.error());
  auto ctx = context_of(world);
  if (!ctx) return std::unexpected(ctx.error());
  const std::size_t limit = limit_of(p.limit);
  std::vector<IntersectionResult> out;
  if (limit == 0) return out;  // a limit of 0 asks for nothing
  physics::visit_at_point(**ctx, world_from_enu(add(*anchor, p.point)), group_mask(p.groups),
                          collect_up_to(world, out, limit, p.exclude));
  return out;
}

OpResult<std::vector<IntersectionResult>> intersection_with_sphere(World& world,
                                                                   SphereIntersectionParams p) {
  auto anchor = object_enu_position(world, p.anchor);
  if (!anchor) return std::unexpected(anchor.error());
  auto ctx = context_of(world);
  if (!ctx) return std::unexpected(ctx.error());
  const std::size_t limit = limit_of(p.limit);
  std::vector<IntersectionResult> out;
  if (limit == 0) return out;  // a limit of 0 asks for nothing
  physics::visit_in_ball(**ctx, world_from_enu(add(*anchor, p.center)), p.radius,
                         group_mask(p.groups), collect_up_to(world, out, limit, p.exclude));
  return out;
}

OpResult<std::vector<RaycastResult>> intersection_with_ray(World& world, RaycastParams p) {
  auto anchor = object_enu_position(world, p.anchor);
  if (!anchor) return std::unexpected(anchor.error());
  auto ctx = context_of(world);
  if (!ctx) return std::unexpected(ctx.error());
  std::vector<RaycastResult> out;
  const std::size_t limit = limit_of(p.limit);
  if (limit == 0) return out;  // a limit of 0 asks for nothing
  physics::visit_ray(**ctx, world_from_enu(add(*anchor, p.ray_origin)), world_from_enu(p.ray_dir),
                     p.max_toi.value_or(kFloatMax), p.solid, group_mask(p.groups),
                     [&](const physics::RayRecord& r) {
                       if (auto hit = hit_of(world, r.entity, p.exclude)) {
                         out.push_back({hit->entity, hit->group, r.toi, enu_from_world(r.normal)});
                         if (out.size() >= limit) return false;
                       }
                       return true;
                     });
  return out;
}

OpResult<std::optional<FindNearestResult>> find_nearest(World& world, FindNearestParams p) {
  auto anchor = object_enu_position(world, p.anchor);
  if (!anchor) return std::unexpected(anchor.error());
  auto ctx = context_of(world);
  if (!ctx) return std::unexpected(ctx.error());
  const auto best =
      physics::nearest(**ctx, world_from_enu(add(*anchor, p.point)), group_mask(p.groups), p.solid,
                       [&](Entity e) { return hit_of(world, e, p.exclude).has_value(); });
  if (!best) return std::optional<FindNearestResult>{};
  const auto hit = hit_of(world, best->entity, p.exclude);
  return FindNearestResult{hit->entity, hit->group, enu_from_world(best->point), best->inside};
}

}  // namespace api::modules::map::query
