#pragma once
// The spatial queries' records: what a query of the map namespace takes (a point, box, ball or
// ray, the groups to report and the objects to leave out) and what each hit reports.

#include <concepts>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/records/types.hpp"
#include "platform/states/states.hpp"

namespace records {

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

}  // namespace records
