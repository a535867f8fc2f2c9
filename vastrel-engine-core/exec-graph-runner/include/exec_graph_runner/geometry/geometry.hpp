#pragma once
// Geometric-algebra value types (vectors, bivectors, rotors in 2-D and 3-D) and the pure
// functions behind the "geom/..." nodes. Every component is a double; nothing is normalised
// implicitly and nothing here allocates, except the text and JSON forms. Including this header
// also brings in the types' engine value support (geometry_value.hpp).

#include <array>
#include <concepts>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner::geom::types {

struct Vec2 {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Vec2&) const = default;
};

struct Vec3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  bool operator==(const Vec3&) const = default;
};

struct Vec4 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double w = 0.0;
  bool operator==(const Vec4&) const = default;
};

// Coefficient of e1^e2.
struct Bivec2 {
  double xy = 0.0;
  bool operator==(const Bivec2&) const = default;
};

// Coefficients of e2^e3, e3^e1, e1^e2 (zx, not xz).
struct Bivec3 {
  double yz = 0.0;
  double zx = 0.0;
  double xy = 0.0;
  bool operator==(const Bivec3&) const = default;
};

// Default is the zero rotor, not the identity.
struct Rotor2 {
  double s = 0.0;
  double xy = 0.0;
  bool operator==(const Rotor2&) const = default;
};

struct Rotor3 {
  double s = 0.0;
  double yz = 0.0;
  double zx = 0.0;
  double xy = 0.0;
  bool operator==(const Rotor3&) const = default;
};

// Static description of each type: its name, component names and members in storage order.
// Readers, writers and reflection all walk the components through this one table.
template <class T>
struct GeomInfo;

template <>
struct GeomInfo<Vec2> {
  static constexpr std::string_view name = "Vec2";
  static constexpr std::string_view type_path = "exec_graph_runner::geom::types::Vec2";
  static constexpr std::array<std::string_view, 2> field_names{"x", "y"};
  static constexpr std::array<double Vec2::*, 2> members{&Vec2::x, &Vec2::y};
};
template <>
struct GeomInfo<Vec3> {
  static constexpr std::string_view name = "Vec3";
  static constexpr std::string_view type_path = "exec_graph_runner::geom::types::Vec3";
  static constexpr std::array<std::string_view, 3> field_names{"x", "y", "z"};
  static constexpr std::array<double Vec3::*, 3> members{&Vec3::x, &Vec3::y, &Vec3::z};
};
template <>
struct GeomInfo<Vec4> {
  static constexpr std::string_view name = "Vec4";
  static constexpr std::string_view type_path = "exec_graph_runner::geom::types::Vec4";
  static constexpr std::array<std::string_view, 4> field_names{"x", "y", "z", "w"};
  static constexpr std::array<double Vec4::*, 4> members{&Vec4::x, &Vec4::y, &Vec4::z, &Vec4::w};
};
template <>
struct GeomInfo<Bivec2> {
  static constexpr std::string_view name = "Bivec2";
  static constexpr std::string_view type_path = "exec_graph_runner::geom::types::Bivec2";
  static constexpr std::array<std::string_view, 1> field_names{"xy"};
  static constexpr std::array<double Bivec2::*, 1> members{&Bivec2::xy};
};
template <>
struct GeomInfo<Bivec3> {
  static constexpr std::string_view name = "Bivec3";
  static constexpr std::string_view type_path = "exec_graph_runner::geom::types::Bivec3";
  static constexpr std::array<std::string_view, 3> field_names{"yz", "zx", "xy"};
  static constexpr std::array<double Bivec3::*, 3> members{&Bivec3::yz, &Bivec3::zx, &Bivec3::xy};
};
template <>
struct GeomInfo<Rotor2> {
  static constexpr std::string_view name = "Rotor2";
  static constexpr std::string_view type_path = "exec_graph_runner::geom::types::Rotor2";
  static constexpr std::array<std::string_view, 2> field_names{"s", "xy"};
  static constexpr std::array<double Rotor2::*, 2> members{&Rotor2::s, &Rotor2::xy};
};
template <>
struct GeomInfo<Rotor3> {
  static constexpr std::string_view name = "Rotor3";
  static constexpr std::string_view type_path = "exec_graph_runner::geom::types::Rotor3";
  static constexpr std::array<std::string_view, 4> field_names{"s", "yz", "zx", "xy"};
  static constexpr std::array<double Rotor3::*, 4> members{&Rotor3::s, &Rotor3::yz, &Rotor3::zx,
                                                           &Rotor3::xy};
};

template <class T>
concept GeomType = requires {
  GeomInfo<T>::name;
  GeomInfo<T>::field_names;
  GeomInfo<T>::members;
};

template <GeomType T>
inline constexpr std::size_t geom_field_count = GeomInfo<T>::field_names.size();

// Index of the component named exactly `name` (case-sensitive), or -1.
template <GeomType T>
constexpr int geom_field_index(std::string_view name) {
  const auto& names = GeomInfo<T>::field_names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Component at `index`, or nullptr past the end.
template <GeomType T>
constexpr double* geom_field(T& value, std::size_t index) {
  if (index >= geom_field_count<T>) return nullptr;
  return &(value.*GeomInfo<T>::members[index]);
}
template <GeomType T>
constexpr const double* geom_field(const T& value, std::size_t index) {
  if (index >= geom_field_count<T>) return nullptr;
  return &(value.*GeomInfo<T>::members[index]);
}
template <GeomType T>
constexpr double* geom_field(T& value, std::string_view name) {
  const int index = geom_field_index<T>(name);
  return index < 0 ? nullptr : geom_field(value, static_cast<std::size_t>(index));
}
template <GeomType T>
constexpr const double* geom_field(const T& value, std::string_view name) {
  const int index = geom_field_index<T>(name);
  return index < 0 ? nullptr : geom_field(value, static_cast<std::size_t>(index));
}

// "Vec2 { x: 1.0, y: -2.5 }": shortest round-trip numbers, whole numbers with ".0".
template <GeomType T>
std::string geom_debug(const T& value);

// JSON object keyed by component names in component order; non-finite components become null.
template <GeomType T>
nlohmann::ordered_json geom_to_json(const T& value);

// Reads the map form (object keyed by component names, other keys skipped; a key repeated in
// a value that keeps repeated keys fails "duplicate field `x`") or the sequence form (array of
// exactly the component count). Messages are the JSON reader's: "missing field `y`",
// "invalid length 1, expected struct Vec2 with 2 elements", ...
template <GeomType T>
exec_graph_toolbox::Result<T> geom_from_json(const nlohmann::ordered_json& json);

// Expectation texts the reader reports: "struct Vec2" and "struct Vec2 with 2 elements".
template <GeomType T>
std::string geom_expecting_text();
template <GeomType T>
std::string geom_sequence_text();

}  // namespace exec_graph_runner::geom::types

namespace exec_graph_runner::geom {

using types::Bivec2;
using types::Bivec3;
using types::Rotor2;
using types::Rotor3;
using types::Vec2;
using types::Vec3;
using types::Vec4;

// Node functions. Operands come in pin order; none of them fails: NaN and infinities pass
// through by IEEE rules. Sums are evaluated in the order the node documentation gives, so
// results are bit-for-bit reproducible.

// geom/vecN/splat
Vec2 vec2_splat(const double& value) noexcept;
Vec3 vec3_splat(const double& value) noexcept;
Vec4 vec4_splat(const double& value) noexcept;

// geom/*/add (variadic fold, running result on the left)
Vec2 vec2_add(const Vec2& a, const Vec2& b) noexcept;
Vec3 vec3_add(const Vec3& a, const Vec3& b) noexcept;
Vec4 vec4_add(const Vec4& a, const Vec4& b) noexcept;
Bivec2 bivec2_add(const Bivec2& a, const Bivec2& b) noexcept;
Bivec3 bivec3_add(const Bivec3& a, const Bivec3& b) noexcept;
Rotor2 rotor2_add(const Rotor2& a, const Rotor2& b) noexcept;
Rotor3 rotor3_add(const Rotor3& a, const Rotor3& b) noexcept;

// geom/vecN/min, max: a NaN in `a` yields b; ties keep a.
Vec2 vec2_min(const Vec2& a, const Vec2& b) noexcept;
Vec3 vec3_min(const Vec3& a, const Vec3& b) noexcept;
Vec4 vec4_min(const Vec4& a, const Vec4& b) noexcept;
Vec2 vec2_max(const Vec2& a, const Vec2& b) noexcept;
Vec3 vec3_max(const Vec3& a, const Vec3& b) noexcept;
Vec4 vec4_max(const Vec4& a, const Vec4& b) noexcept;

// geom/vecN/distance: length of a - b.
double vec2_distance(const Vec2& a, const Vec2& b) noexcept;
double vec3_distance(const Vec3& a, const Vec3& b) noexcept;
double vec4_distance(const Vec4& a, const Vec4& b) noexcept;

// geom/*/neg: sign-bit flip of every component.
Vec2 vec2_neg(const Vec2& a) noexcept;
Vec3 vec3_neg(const Vec3& a) noexcept;
Vec4 vec4_neg(const Vec4& a) noexcept;
Bivec2 bivec2_neg(const Bivec2& a) noexcept;
Bivec3 bivec3_neg(const Bivec3& a) noexcept;

// geom/*/length: Euclidean norm, no scaling against overflow.
double vec2_length(const Vec2& a) noexcept;
double vec3_length(const Vec3& a) noexcept;
double vec4_length(const Vec4& a) noexcept;
double bivec2_length(const Bivec2& a) noexcept;
double bivec3_length(const Bivec3& a) noexcept;
double rotor2_length(const Rotor2& a) noexcept;
double rotor3_length(const Rotor3& a) noexcept;

// geom/*/normalize: no zero test, a zero input gives NaN components.
Vec2 vec2_normalize(const Vec2& a) noexcept;
Vec3 vec3_normalize(const Vec3& a) noexcept;
Vec4 vec4_normalize(const Vec4& a) noexcept;
Bivec2 bivec2_normalize(const Bivec2& a) noexcept;
Bivec3 bivec3_normalize(const Bivec3& a) noexcept;
Rotor2 rotor2_normalize(const Rotor2& a) noexcept;
Rotor3 rotor3_normalize(const Rotor3& a) noexcept;

// geom/*/dot
double vec2_dot(const Vec2& a, const Vec2& b) noexcept;
double vec3_dot(const Vec3& a, const Vec3& b) noexcept;
double vec4_dot(const Vec4& a, const Vec4& b) noexcept;
double bivec2_dot(const Bivec2& a, const Bivec2& b) noexcept;
double bivec3_dot(const Bivec3& a, const Bivec3& b) noexcept;
double rotor2_dot(const Rotor2& a, const Rotor2& b) noexcept;
double rotor3_dot(const Rotor3& a, const Rotor3& b) noexcept;

// geom/vec3/cross, geom/vecN/wedge, geom/vecN/geom (dot + wedge, not normalised)
Vec3 vec3_cross(const Vec3& a, const Vec3& b) noexcept;
Bivec2 vec2_wedge(const Vec2& a, const Vec2& b) noexcept;
Bivec3 vec3_wedge(const Vec3& a, const Vec3& b) noexcept;
Rotor2 vec2_geom(const Vec2& a, const Vec2& b) noexcept;
Rotor3 vec3_geom(const Vec3& a, const Vec3& b) noexcept;

// geom/bivec3/from_axis: plain copy x->yz, y->zx, z->xy.
Bivec3 bivec3_from_axis(const Vec3& axis) noexcept;

// geom/vecN/rotate: rotor * vector * reverse(rotor); the rotor is not normalised.
Vec2 vec2_rotate(const Vec2& vector, const Rotor2& rotor) noexcept;
Vec3 vec3_rotate(const Vec3& vector, const Rotor3& rotor) noexcept;

// geom/rotorN/rotate: rotor1 * rotor2 (rotor2 applies first).
Rotor2 rotor2_rotate(const Rotor2& rotor1, const Rotor2& rotor2) noexcept;
Rotor3 rotor3_rotate(const Rotor3& rotor1, const Rotor3& rotor2) noexcept;

// geom/vecN/reflect: v - 2 (v.n) n; the normal is not normalised.
Vec2 vec2_reflect(const Vec2& vector, const Vec2& normal) noexcept;
Vec3 vec3_reflect(const Vec3& vector, const Vec3& normal) noexcept;
Vec4 vec4_reflect(const Vec4& vector, const Vec4& normal) noexcept;

// Rotor of angle a in plane P: s = cos(a/2), bivector = -sin(a/2) P.
Rotor2 rotor2_from_angle(const double& angle) noexcept;
Rotor2 rotor2_from_angle_plane(const double& angle, const Bivec2& plane) noexcept;
Rotor3 rotor3_from_angle_plane(const double& angle, const Bivec3& plane) noexcept;

// Intrinsic Z-Y-X: roll about x first, then pitch about y, then yaw about z.
Rotor3 rotor3_from_euler(const double& yaw, const double& pitch, const double& roll) noexcept;

// Minimal rotation taking a's direction to b's; opposite or zero inputs give NaN.
Rotor2 rotor2_rotation_between(const Vec2& a, const Vec2& b) noexcept;
Rotor3 rotor3_rotation_between(const Vec3& a, const Vec3& b) noexcept;

// 2 acos(s): in [0, 2pi], the sign of the rotation is not recovered.
double rotor2_to_angle(const Rotor2& rotor) noexcept;

// (yaw, pitch, roll); at gimbal lock roll is 0 and yaw carries the combined turn.
std::tuple<double, double, double> rotor3_to_euler(const Rotor3& rotor) noexcept;

}  // namespace exec_graph_runner::geom

namespace exec_graph_runner {
using geom::types::Bivec2;
using geom::types::Bivec3;
using geom::types::Rotor2;
using geom::types::Rotor3;
using geom::types::Vec2;
using geom::types::Vec3;
using geom::types::Vec4;
}  // namespace exec_graph_runner

// Engine value support (reflection, optional forms) of the types above.
#include "exec_graph_runner/geometry/geometry_value.hpp"
