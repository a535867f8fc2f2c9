#pragma once
// Spatial queries of the map namespace on the physics context: all objects, the nearest
// object, objects in a box, at a point, in a ball and on a ray. Every hit is reported through
// the entity that carries SpawnedObject (the collider's own entity or its nearest ancestor
// with one), once per accepted collider, in the order the broad phase's tree yields them.

#include <cstdint>
#include <optional>
#include <vector>

#include "api/modules/backend.hpp"
#include "platform/records/types.hpp"
#include "platform/states/states.hpp"

namespace physics {
class PhysicsContext;
}

namespace api {

using Groups = std::optional<std::vector<vastrel_sim::SpawnedObject>>;

struct FindAllParams {
  Groups groups;  // none: every group
};

struct FindNearestParams {
  EnuVec3 point;
  bool solid = false;
  Groups groups;
  std::vector<ObjectId> exclude;
  std::optional<ObjectId> anchor;
};

struct AabbIntersectionParams {
  EnuVec3 center;
  EnuVec3 half_extents;  // negative or NaN components count as 0
  Groups groups;
  std::optional<ObjectId> anchor;
};

struct PointIntersectionParams {
  EnuVec3 point;
  Groups groups;
  std::vector<ObjectId> exclude;
  std::optional<std::uint32_t> limit;  // none: no limit; 0: no results
  std::optional<ObjectId> anchor;
};

struct SphereIntersectionParams {
  EnuVec3 center;
  float radius = 0;
  Groups groups;
  std::vector<ObjectId> exclude;
  std::optional<std::uint32_t> limit;
  std::optional<ObjectId> anchor;
};

struct RaycastParams {
  EnuVec3 ray_origin;
  EnuVec3 ray_dir;
  std::optional<float> max_toi;  // none: the largest finite float
  bool solid = false;
  Groups groups;
  std::vector<ObjectId> exclude;
  std::optional<std::uint32_t> limit;
  std::optional<ObjectId> anchor;
};

struct IntersectionResult {
  ObjectId entity;
  vastrel_sim::SpawnedObject group = vastrel_sim::SpawnedObject::Obstacle;
};

struct FindNearestResult {
  ObjectId entity;
  vastrel_sim::SpawnedObject group = vastrel_sim::SpawnedObject::Obstacle;
  EnuVec3 point;
  bool is_inside = false;
};

struct RaycastResult {
  ObjectId entity;
  vastrel_sim::SpawnedObject group = vastrel_sim::SpawnedObject::Obstacle;
  float toi = 0;
  EnuVec3 normal;
};

template <>
struct RecordDecl<FindAllParams> {
  static constexpr std::string_view name = "FindAllParams";
  static constexpr auto fields() {
    return std::tuple(defaulted_field("groups", &FindAllParams::groups));
  }
};
template <>
struct RecordDecl<FindNearestParams> {
  static constexpr std::string_view name = "FindNearestParams";
  static constexpr auto fields() {
    using P = FindNearestParams;
    return std::tuple(defaulted_field("point", &P::point), defaulted_field("solid", &P::solid),
                      defaulted_field("groups", &P::groups),
                      defaulted_field("exclude", &P::exclude),
                      defaulted_field("anchor", &P::anchor));
  }
};
template <>
struct RecordDecl<AabbIntersectionParams> {
  static constexpr std::string_view name = "AabbIntersectionParams";
  static constexpr auto fields() {
    using P = AabbIntersectionParams;
    return std::tuple(defaulted_field("center", &P::center),
                      defaulted_field("half_extents", &P::half_extents),
                      defaulted_field("groups", &P::groups), defaulted_field("anchor", &P::anchor));
  }
};
template <>
struct RecordDecl<PointIntersectionParams> {
  static constexpr std::string_view name = "PointIntersectionParams";
  static constexpr auto fields() {
    using P = PointIntersectionParams;
    return std::tuple(defaulted_field("point", &P::point), defaulted_field("groups", &P::groups),
                      defaulted_field("exclude", &P::exclude), defaulted_field("limit", &P::limit),
                      defaulted_field("anchor", &P::anchor));
  }
};
template <>
struct RecordDecl<SphereIntersectionParams> {
  static constexpr std::string_view name = "SphereIntersectionParams";
  static constexpr auto fields() {
    using P = SphereIntersectionParams;
    return std::tuple(defaulted_field("center", &P::center), defaulted_field("radius", &P::radius),
                      defaulted_field("groups", &P::groups),
                      defaulted_field("exclude", &P::exclude), defaulted_field("limit", &P::limit),
                      defaulted_field("anchor", &P::anchor));
  }
};
template <>
struct RecordDecl<RaycastParams> {
  static constexpr std::string_view name = "RaycastParams";
  static constexpr auto fields() {
    using P = RaycastParams;
    return std::tuple(
        defaulted_field("ray_origin", &P::ray_origin), defaulted_field("ray_dir", &P::ray_dir),
        defaulted_field("max_toi", &P::max_toi), defaulted_field("solid", &P::solid),
        defaulted_field("groups", &P::groups), defaulted_field("exclude", &P::exclude),
        defaulted_field("limit", &P::limit), defaulted_field("anchor", &P::anchor));
  }
};
template <>
struct RecordDecl<IntersectionResult> {
  static constexpr std::string_view name = "IntersectionResult";
  static constexpr auto fields() {
    return std::tuple(required_field("entity", &IntersectionResult::entity),
                      required_field("group", &IntersectionResult::group));
  }
};
template <>
struct RecordDecl<FindNearestResult> {
  static constexpr std::string_view name = "FindNearestResult";
  static constexpr auto fields() {
    using R = FindNearestResult;
    return std::tuple(required_field("entity", &R::entity), required_field("group", &R::group),
                      required_field("point", &R::point),
                      required_field("is_inside", &R::is_inside));
  }
};
template <>
struct RecordDecl<RaycastResult> {
  static constexpr std::string_view name = "RaycastResult";
  static constexpr auto fields() {
    using R = RaycastResult;
    return std::tuple(required_field("entity", &R::entity), required_field("group", &R::group),
                      required_field("toi", &R::toi), required_field("normal", &R::normal));
  }
};

// Lists of groups and of object ids in scripts: a sequence table.
template <class T>
requires(std::same_as<T, vastrel_sim::SpawnedObject> ||
         std::same_as<T, ObjectId>) struct ScriptRead<std::vector<T>> {
  static Result<std::vector<T>> read(const ScriptValue& v) {
    if (v.kind != ScriptValue::Kind::Table) return fail(script_invalid_type(v, "a sequence"));
    const auto items = v.sequence_items();
    if (items.size() != v.entries.size()) return fail(script_invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(items.size());
    for (const auto* item : items) {
      auto x = read_script_element<T>(*item);
      if (!x) return fail(std::move(x.error()));
      out.push_back(*x);
    }
    return out;
  }
};

}  // namespace api

namespace api::modules::map::query {

// The object that owns a collider of the physics context, walking up from the collider's
// entity to the first one with SpawnedObject; none (logged) when no ancestor has one, and none
// when the object is excluded.
struct Hit {
  framework::Entity entity;
  vastrel_sim::SpawnedObject group;
};

// ENU position of an anchor: the origin without one; "anchor object is not valid" when it
// names no entity with a transform.
OpResult<EnuVec3> object_enu_position(framework::World& world, std::optional<ObjectId> anchor);

OpResult<std::vector<IntersectionResult>> find_all(framework::World& world, FindAllParams p);
OpResult<std::optional<FindNearestResult>> find_nearest(framework::World& world,
                                                        FindNearestParams p);
OpResult<std::vector<IntersectionResult>> find_in_aabb(framework::World& world,
                                                       AabbIntersectionParams p);
OpResult<std::vector<IntersectionResult>> intersection_with_point(framework::World& world,
                                                                  PointIntersectionParams p);
OpResult<std::vector<IntersectionResult>> intersection_with_sphere(framework::World& world,
                                                                   SphereIntersectionParams p);
OpResult<std::vector<RaycastResult>> intersection_with_ray(framework::World& world,
                                                           RaycastParams p);

template <class B>
Registration init(B& backend) {
  if (auto r = backend.register_function("find_all", &find_all); !r) return r;
  if (auto r = backend.register_function("find_nearest", &find_nearest); !r) return r;
  if (auto r = backend.register_function("find_in_aabb", &find_in_aabb); !r) return r;
  if (auto r = backend.register_function("intersection_with_point", &intersection_with_point); !r)
    return r;
  if (auto r = backend.register_function("intersection_with_sphere", &intersection_with_sphere); !r)
    return r;
  return backend.register_function("intersection_with_ray", &intersection_with_ray);
}

}  // namespace api::modules::map::query
