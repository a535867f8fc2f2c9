#pragma once
// The operations inside the operator records (operator_records.hpp) for every value type
// that has them: equality, ordering, NaN tests, text form, linear and spherical
// interpolation. Each operation first checks that every operand is exactly of the record's
// value type (A before B; "invalid type" otherwise, no conversion).
//
//   ReflectEq eq = eq_record<double>();
//   ReflectToString text = to_string_record<Vec2>();   // "X=1, Y=2.5"
//   ReflectLerp lerp = lerp_record<std::uint8_t>();     // "integer overflow" when B < A
//
// Comparisons and NaN tests allocate nothing; `to_string` allocates only its text and the
// interpolations only their result.
//
// Value types added elsewhere plug in through `exec_graph_runner::containers::ElementTraits<T>`
// (equality) and `TextForm<T>` (text form).

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "exec_graph_runner/containers/element_traits.hpp"
#include "exec_graph_runner/geometry/geometry.hpp"
#include "exec_graph_runner/operators/operator_records.hpp"
#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_runner/values/json_value.hpp"
#include "exec_graph_runner/values/text.hpp"
#include "exec_graph_runner/values/var_name.hpp"

namespace exec_graph_runner::nodes::operators {

inline constexpr const char* kIntegerOverflow = "integer overflow";

// ---- text forms ----

// Shortest digits that read back as the same value, positional (never an exponent), no
// point for whole values; "-0", "NaN", "inf", "-inf".
void write_f64_text(double value, std::string& out);
// The same, shortest for the 32-bit value ("0.1", not its widened expansion).
void write_f32_text(float value, std::string& out);
std::string f64_text(double value);
std::string f32_text(float value);
void write_u128_text(u128 value, std::string& out);
void write_i128_text(i128 value, std::string& out);

// The text form of a value type; specialise `write` for further types.
template <class T>
struct TextForm;

template <class T>
concept HasTextForm = requires(const T& v, std::string& out) {
  TextForm<T>::write(v, out);
};

template <class T>
concept EngineInteger = std::same_as<T, std::uint8_t> || std::same_as<T, std::int8_t> ||
    std::same_as<T, std::uint16_t> || std::same_as<T, std::int16_t> ||
    std::same_as<T, std::uint32_t> || std::same_as<T, std::int32_t> ||
    std::same_as<T, std::uint64_t> || std::same_as<T, std::int64_t> || std::same_as<T, u128> ||
    std::same_as<T, i128>;

// Signedness without relying on std::is_signed, which says false for __int128 in ISO mode.
template <EngineInteger T>
inline constexpr bool kSignedInteger =
    std::same_as<T, i128> || std::same_as<T, std::int8_t> || std::same_as<T, std::int16_t> ||
    std::same_as<T, std::int32_t> || std::same_as<T, std::int64_t>;

template <class T>
concept EngineFloat = std::same_as<T, float> || std::same_as<T, double>;

template <>
struct TextForm<bool> {
  static void write(const bool& v, std::string& out) { out += v ? "true" : "false"; }
};
template <EngineInteger T>
struct TextForm<T> {
  static void write(const T& v, std::string& out) {
    if constexpr (kSignedInteger<T>) {
      write_i128_text(static_cast<i128>(v), out);
    } else {
      write_u128_text(static_cast<u128>(v), out);
    }
  }
};
template <>
struct TextForm<double> {
  static void write(const double& v, std::string& out) { write_f64_text(v, out); }
};
template <>
struct TextForm<float> {
  static void write(const float& v, std::string& out) { write_f32_text(v, out); }
};
template <>
struct TextForm<std::string> {
  static void write(const std::string& v, std::string& out) { out += v; }
};
template <>
struct TextForm<Text> {
  static void write(const Text& v, std::string& out) { out += v.value; }
};
template <>
struct TextForm<VarName> {
  static void write(const VarName& v, std::string& out) { out += v.name; }
};
// Compact JSON text; non-finite floats as null.
template <>
struct TextForm<JsonValue> {
  static void write(const JsonValue& v, std::string& out);
};

// Geometry: labelled components in field order ("X=1, Y=2.5", "1=1, XY=0"); the scalar
// part of a rotor is labelled "1=".
template <class T>
struct GeomTextLabels;
template <>
struct GeomTextLabels<Vec2> {
  static constexpr std::array<std::string_view, 2> labels{"X=", ", Y="};
};
template <>
struct GeomTextLabels<Vec3> {
  static constexpr std::array<std::string_view, 3> labels{"X=", ", Y=", ", Z="};
};
template <>
struct GeomTextLabels<Vec4> {
  static constexpr std::array<std::string_view, 4> labels{"X=", ", Y=", ", Z=", ", W="};
};
template <>
struct GeomTextLabels<Bivec2> {
  static constexpr std::array<std::string_view, 1> labels{"XY="};
};
template <>
struct GeomTextLabels<Bivec3> {
  static constexpr std::array<std::string_view, 3> labels{"YZ=", ", ZX=", ", XY="};
};
template <>
struct GeomTextLabels<Rotor2> {
  static constexpr std::array<std::string_view, 2> labels{"1=", ", XY="};
};
template <>
struct GeomTextLabels<Rotor3> {
  static constexpr std::array<std::string_view, 4> labels{"1=", ", YZ=", ", ZX=", ", XY="};
};

template <geom::types::GeomType T>
struct TextForm<T> {
  static void write(const T& v, std::string& out) {
    const auto& labels = GeomTextLabels<T>::labels;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      out += labels[i];
      write_f64_text(*geom::types::geom_field(v, i), out);
    }
  }
};

// ---- per-type operations ----

namespace detail {

template <class T>
bool elements_equal(const T& a, const T& b) {
  return exec_graph_runner::containers::ElementTraits<T>::equal(a, b);
}

template <class T>
Result<bool> eq(DataRef a, DataRef b) {
  const T* x = a.downcast_ref<T>();
  if (x == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  const T* y = b.downcast_ref<T>();
  if (y == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  return elements_equal<T>(*x, *y);
}
template <class T>
Result<bool> ne(DataRef a, DataRef b) {
  Result<bool> r = eq<T>(a, b);
  if (!r) return r;
  return !*r;
}

enum class OrdOp { Lt, Le, Gt, Ge };
template <class T, OrdOp Op>
Result<bool> compare(DataRef a, DataRef b) {
  const T* x = a.downcast_ref<T>();
  if (x == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  const T* y = b.downcast_ref<T>();
  if (y == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  // Built-in comparisons: IEEE for floats (false with a NaN), unsigned bytes for strings.
  if constexpr (Op == OrdOp::Lt) return *x < *y;
  if constexpr (Op == OrdOp::Le) return *x <= *y;
  if constexpr (Op == OrdOp::Gt) return *x > *y;
  if constexpr (Op == OrdOp::Ge) return *x >= *y;
}

template <class T>
Result<bool> is_nan(DataRef value) {
  const T* v = value.downcast_ref<T>();
  if (v == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  return std::isnan(*v);
}
template <class T>
Result<bool> is_finite(DataRef value) {
  const T* v = value.downcast_ref<T>();
  if (v == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  return std::isfinite(*v);
}

template <class T>
Result<std::string> to_string(DataRef value) {
  const T* v = value.downcast_ref<T>();
  if (v == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  std::string out;
  TextForm<T>::write(*v, out);
  return out;
}

// Truncation toward zero into T, saturating; NaN gives 0.
template <EngineInteger T>
T saturate_to(double x) {
  if (std::isnan(x)) return T{0};
  constexpr int bits = static_cast<int>(sizeof(T) * 8);
  if constexpr (kSignedInteger<T>) {
    const double limit = std::ldexp(1.0, bits - 1);
    if (x >= limit) return std::numeric_limits<T>::max();
    if (x < -limit) return std::numeric_limits<T>::min();
    return static_cast<T>(x);
  } else {
    const double limit = std::ldexp(1.0, bits);
    if (x >= limit) return std::numeric_limits<T>::max();
    if (!(x > -1.0)) return T{0};
    return static_cast<T>(x);
  }
}

template <EngineInteger T>
Result<T> lerp_integer(T a, T b, double t) {
  T d{};
  if (__builtin_sub_overflow(b, a, &d)) return exec_graph_toolbox::fail(kIntegerOverflow);
  const T step = saturate_to<T>(t * static_cast<double>(d));
  T r{};
  if (__builtin_add_overflow(a, step, &r)) return exec_graph_toolbox::fail(kIntegerOverflow);
  return r;
}

inline double lerp_f64(double a, double b, double t) {
  const double diff = b - a;
  const double scaled = t * diff;
  return scaled + a;
}
inline float lerp_f32(float a, float b, double t) {
  const auto t32 = static_cast<float>(t);
  const float diff = b - a;
  const float scaled = t32 * diff;
  return scaled + a;
}

template <geom::types::GeomType T>
T lerp_geom(const T& a, const T& b, double t) {
  T out{};
  for (std::size_t i = 0; i < geom::types::geom_field_count<T>; ++i) {
    *geom::types::geom_field(out, i) =
        (1.0 - t) * *geom::types::geom_field(a, i) + t * *geom::types::geom_field(b, i);
  }
  return out;
}

template <class T>
Result<T> lerp_value(const T& a, const T& b, double t) {
  if constexpr (EngineInteger<T>) {
    return lerp_integer<T>(a, b, t);
  } else if constexpr (std::is_same_v<T, double>) {
    return lerp_f64(a, b, t);
  } else if constexpr (std::is_same_v<T, float>) {
    return lerp_f32(a, b, t);
  } else {
    return lerp_geom<T>(a, b, t);
  }
}

template <class T>
Result<Data> lerp(DataRef a, DataRef b, double t) {
  const T* x = a.downcast_ref<T>();
  if (x == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  const T* y = b.downcast_ref<T>();
  if (y == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  Result<T> r = lerp_value<T>(*x, *y, t);
  if (!r) return std::unexpected(std::move(r.error()));
  return Data::make<T>(*r);
}

template <class T>
Result<Data> slerp(DataRef a, DataRef b, double t);

}  // namespace detail

// Spherical interpolation of rotors, not normalised afterwards.
// Rotor2: no sign flip and no small-angle branch; where B is parallel to A (the
// perpendicular part has length zero) the linear blend (1 - t) A + t B is returned instead
// of dividing by zero.
Rotor2 rotor2_slerp(const Rotor2& a, const Rotor2& b, double t);
// Rotor3: shorter way (B negated for a negative dot product), linear blend above 0.9995.
Rotor3 rotor3_slerp(const Rotor3& a, const Rotor3& b, double t);

template <class T>
concept LerpValue =
    EngineInteger<T> || EngineFloat<T> || std::same_as<T, Vec2> || std::same_as<T, Vec3> ||
    std::same_as<T, Vec4> || std::same_as<T, Bivec2> || std::same_as<T, Bivec3>;
template <class T>
concept SlerpValue = std::same_as<T, Rotor2> || std::same_as<T, Rotor3>;
template <class T>
concept OrdValue =
    EngineInteger<T> || EngineFloat<T> || std::same_as<T, bool> || std::same_as<T, std::string>;

template <class T>
requires IsValueType<T> && requires(const T& v) {
  { exec_graph_runner::containers::ElementTraits<T>::equal(v, v) } -> std::same_as<bool>;
}
constexpr ReflectEq eq_record() { return ReflectEq{&detail::eq<T>, &detail::ne<T>}; }

template <OrdValue T>
constexpr ReflectOrd ord_record() {
  using detail::OrdOp;
  return ReflectOrd{&detail::compare<T, OrdOp::Lt>, &detail::compare<T, OrdOp::Le>,
                    &detail::compare<T, OrdOp::Gt>, &detail::compare<T, OrdOp::Ge>};
}

template <EngineFloat T>
constexpr ReflectCheckNaN check_nan_record() {
  return ReflectCheckNaN{&detail::is_nan<T>, &detail::is_finite<T>};
}

template <HasTextForm T>
constexpr ReflectToString to_string_record() {
  return ReflectToString{&detail::to_string<T>};
}

template <LerpValue T>
constexpr ReflectLerp lerp_record() {
  return ReflectLerp{&detail::lerp<T>};
}

template <SlerpValue T>
constexpr ReflectSlerp slerp_record() {
  return ReflectSlerp{&detail::slerp<T>};
}

namespace detail {
template <class T>
Result<Data> slerp(DataRef a, DataRef b, double t) {
  const T* x = a.downcast_ref<T>();
  if (x == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  const T* y = b.downcast_ref<T>();
  if (y == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  if constexpr (std::is_same_v<T, Rotor2>) {
    return Data::make<Rotor2>(rotor2_slerp(*x, *y, t));
  } else {
    return Data::make<Rotor3>(rotor3_slerp(*x, *y, t));
  }
}
}  // namespace detail

}  // namespace exec_graph_runner::nodes::operators
