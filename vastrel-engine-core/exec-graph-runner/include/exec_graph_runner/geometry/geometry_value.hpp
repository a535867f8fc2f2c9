#pragma once
// The geometry types as engine values: structures of named f64 fields with their own update,
// rebuild, equality and dynamic copy, plus optional forms with the geometry-aware update.
// Reached through geometry.hpp; the specialisations must be seen wherever a geometry value
// or its optional form becomes a `Data`, which including geometry.hpp guarantees.
//
//   Data v = Data::make(Vec2{1, 2});
//   v.debug_text();                         // "Vec2 { x: 1.0, y: 2.0 }"
//   Vec2 t{1, 2};
//   try_apply_value(t, other);              // field-wise update by name
//   type_table<Vec2>()->from_reflect(ref);  // rebuild, missing fields 0

#include <array>
#include <optional>
#include <utility>

#include "exec_graph_runner/geometry/geometry.hpp"
#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner::geom::types {

// Structural equality: `other` must be a structure with as many fields as `value` has
// components, each named after a component and holding exactly an f64 of equal value
// (NaN never equal, +0 equals -0); field order does not matter.
template <GeomType T>
std::optional<bool> geom_partial_eq(const T& value, DataRef other);

// Update from a structure: named components take f64 fields, other names are skipped. Not a
// structure: kind mismatch; a named field that is not an f64: type mismatch to "f64". The
// first error stops the walk; components written before it keep their new values.
template <GeomType T>
std::optional<ApplyError> geom_try_apply(T& target, DataRef source);

// The same update for callers whose source is known to fit: a failure is a broken invariant
// and stops the process.
template <GeomType T>
void geom_apply(T& target, DataRef source);

// Any structure rebuilds (components that are missing or not f64 are 0); anything else: none.
template <GeomType T>
std::optional<T> geom_rebuild(DataRef source);

// A dynamic structure mirroring T, one f64 field per component in component order.
template <GeomType T>
Data geom_to_dynamic(const T& value);

// Serialises a T, or any value that rebuilds as one. A value that does not is a broken
// invariant (callers only hand over values registered under T).
template <GeomType T>
Result<Json> geom_serialize_any(DataRef value);

// Optional forms. Update: "None" empties; "Some" into an empty target rebuilds the inner
// value (no field: missing field ".0"; no rebuild: type mismatch to T's path); "Some" onto
// a held value updates it field-wise; other variants: unknown variant.
template <GeomType T>
std::optional<ApplyError> geom_option_try_apply(std::optional<T>& target, DataRef source);
// "None" gives empty, "Some" with a rebuildable field gives present; anything else: none.
template <GeomType T>
std::optional<std::optional<T>> geom_option_rebuild(DataRef source);

namespace detail {

template <GeomType T, std::size_t... I>
constexpr auto geom_field_descs(std::index_sequence<I...>) {
  return std::array<FieldDesc, sizeof...(I)>{
      exec_graph_runner::field<GeomInfo<T>::members[I]>(GeomInfo<T>::field_names[I])...};
}

template <GeomType T>
struct GeomValueType {
  static constexpr std::string_view type_path = GeomInfo<T>::type_path;
  static constexpr std::string_view short_path = GeomInfo<T>::name;
  static constexpr ReflectKind kind = ReflectKind::Struct;
  static constexpr auto fields =
      geom_field_descs<T>(std::make_index_sequence<geom_field_count<T>>{});

  static std::optional<bool> partial_eq(const T& v, DataRef other) {
    return geom_partial_eq(v, other);
  }
  static Data clone(const T& v) { return geom_to_dynamic(v); }
  static std::optional<ApplyError> try_apply(T& v, DataRef source) {
    return geom_try_apply(v, source);
  }
  static Data from_reflect(DataRef source) {
    std::optional<T> rebuilt = geom_rebuild<T>(source);
    if (!rebuilt) return {};
    return Data::make<T>(*rebuilt);
  }
  static Result<Json> to_json(const T& v) { return geom_to_json(v); }
  static Result<T> from_json(const Json& j) { return geom_from_json<T>(j); }
};

// Everything the generic optional form does, but update and rebuild as geometry values need.
template <GeomType T>
struct GeomOptionValueType {
  using Element = T;
  using Self = std::optional<T>;
  static std::string_view type_path_fn() {
    return exec_graph_runner::detail::intern_generic_path("core::option::Option<", type_table<T>(),
                                                          false);
  }
  static std::string_view short_path_fn() {
    return exec_graph_runner::detail::intern_generic_path("Option<", type_table<T>(), true);
  }
  static constexpr ReflectKind kind = ReflectKind::Enum;
  static std::string_view variant_name(const Self& v) { return v ? "Some" : "None"; }
  static std::size_t len(const Self& v) { return v ? 1 : 0; }
  static DataRef at(const Self& v, std::size_t i) {
    return (v && i == 0) ? DataRef::of(*v) : DataRef{};
  }
  static void debug(const Self& v, std::string& out, bool pretty) {
    exec_graph_runner::detail::debug_option(DataRef::of(v), out, pretty);
  }
  static std::optional<bool> partial_eq(const Self& v, DataRef other) {
    return exec_graph_runner::detail::enum_partial_eq(DataRef::of(v), other);
  }
  static Self default_value() { return std::nullopt; }
  static Data from_reflect(DataRef source) {
    std::optional<Self> rebuilt = geom_option_rebuild<T>(source);
    if (!rebuilt) return {};
    return Data::make<Self>(*rebuilt);
  }
  static std::optional<ApplyError> try_apply(Self& target, DataRef source) {
    return geom_option_try_apply(target, source);
  }
  static Result<Json> to_json(const Self& v) {
    if (!v) return Json(nullptr);
    return geom_to_json(*v);
  }
  static Result<Self> from_json(const Json& j) {
    if (j.is_null()) return Self{};
    auto v = geom_from_json<T>(j);
    if (!v) return std::unexpected(std::move(v.error()));
    return Self(*v);
  }
};

}  // namespace detail
}  // namespace exec_graph_runner::geom::types

namespace exec_graph_runner {

#define EGR_GEOM_VALUE_TYPE(T)                                                              \
  template <>                                                                               \
  struct ValueType<geom::types::T> : geom::types::detail::GeomValueType<geom::types::T> {}; \
  template <>                                                                               \
  struct ValueType<std::optional<geom::types::T>>                                           \
      : geom::types::detail::GeomOptionValueType<geom::types::T> {};

EGR_GEOM_VALUE_TYPE(Vec2)
EGR_GEOM_VALUE_TYPE(Vec3)
EGR_GEOM_VALUE_TYPE(Vec4)
EGR_GEOM_VALUE_TYPE(Bivec2)
EGR_GEOM_VALUE_TYPE(Bivec3)
EGR_GEOM_VALUE_TYPE(Rotor2)
EGR_GEOM_VALUE_TYPE(Rotor3)

#undef EGR_GEOM_VALUE_TYPE

}  // namespace exec_graph_runner
