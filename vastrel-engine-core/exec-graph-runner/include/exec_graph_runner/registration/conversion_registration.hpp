#pragma once
// Conversion registration: a converter stored under the ordered pair (data type of S, data
// type of T) of two registered value types.
//
//   register_conversion<std::uint8_t, std::int8_t>(registry);   // checked: range-tested
//   register_cast_conversion<double, float>(registry);           // plain numeric cast
//
// A converter accepts only a value of exactly S ("invalid type"); a checked integer pair
// fails with "out of range integral type conversion attempted" when the value does not fit
// T, and never wraps or clamps. Both S and T must be registered data types, else the
// process stops (source first).

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

#include "exec_graph_runner/registration/trait_registration.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner::registration {

inline constexpr const char* kOutOfRangeConversion =
    "out of range integral type conversion attempted";
inline constexpr const char* kInvalidConversionInput = "invalid type";

namespace conversion_detail {

// Integer traits that also cover the 128-bit types (the standard ones may not).
template <class T>
inline constexpr bool is_int = std::is_same_v<T, i128> || std::is_same_v<T, u128> ||
                               (std::is_integral_v<T> && !std::is_same_v<T, bool>);
template <class T>
inline constexpr bool is_signed_int = std::is_same_v<T, i128> || (is_int<T> && std::is_signed_v<T>);
template <class T>
constexpr u128 int_max() {
  if constexpr (std::is_same_v<T, u128>) {
    return ~u128{0};
  } else if constexpr (std::is_same_v<T, i128>) {
    return (u128{1} << 127) - 1;
  } else {
    return static_cast<u128>(std::numeric_limits<T>::max());
  }
}
template <class T>
constexpr i128 int_min() {
  if constexpr (std::is_same_v<T, i128>) {
    return -static_cast<i128>(int_max<i128>()) - 1;
  } else if constexpr (is_signed_int<T>) {
    return static_cast<i128>(std::numeric_limits<T>::min());
  } else {
    return 0;
  }
}

// Whether every value of S is a value of T.
template <class S, class T>
constexpr bool lossless_int() {
  return int_max<S>() <= int_max<T>() && int_min<S>() >= int_min<T>();
}

template <class S, class T>
Result<T> convert_int(S value) {
  if constexpr (!lossless_int<S, T>()) {
    if constexpr (is_signed_int<S>) {
      if (value < 0) {
        if (static_cast<i128>(value) < int_min<T>()) {
          return exec_graph_toolbox::fail(kOutOfRangeConversion);
        }
        return static_cast<T>(value);
      }
    }
    if (static_cast<u128>(value) > int_max<T>()) {
      return exec_graph_toolbox::fail(kOutOfRangeConversion);
    }
  }
  return static_cast<T>(value);
}

// Nearest float, ties to even; beyond the float range an infinity of the same sign.
inline float narrow_to_f32(double value) {
  if (std::isfinite(value) &&
      std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
    // Half a unit in the last place above the largest float: from there on it rounds up.
    const double limit =
        static_cast<double>(std::numeric_limits<float>::max()) + std::ldexp(1.0, 127 - 24);
    const float big = std::fabs(value) >= limit ? std::numeric_limits<float>::infinity()
                                                : std::numeric_limits<float>::max();
    return value < 0 ? -big : big;
  }
  return static_cast<float>(value);
}

template <class S, class T>
Result<T> checked(const S& value) {
  if constexpr (std::is_same_v<S, bool>) {
    return static_cast<T>(value ? 1 : 0);
  } else if constexpr (is_int<S> && is_int<T>) {
    return convert_int<S, T>(value);
  } else if constexpr (is_int<S> && std::is_floating_point_v<T>) {
    static_assert(sizeof(S) <= 2, "only 8- and 16-bit integers convert to floats exactly");
    return static_cast<T>(value);
  } else {
    static_assert(std::is_floating_point_v<S> && std::is_floating_point_v<T>);
    static_assert(sizeof(S) <= sizeof(T), "narrowing float pairs use the cast form");
    return static_cast<T>(value);
  }
}

template <class S, class T>
Result<T> cast(const S& value) {
  if constexpr (std::is_same_v<S, double> && std::is_same_v<T, float>) {
    return narrow_to_f32(value);
  } else {
    return static_cast<T>(value);
  }
}

template <class S, class T, Result<T> (*Rule)(const S&)>
std::shared_ptr<const Converter> make_converter() {
  return std::make_shared<const Converter>(Converter{[](DataRef value) -> Result<Data> {
    const S* typed = value.downcast_ref<S>();
    if (typed == nullptr) return exec_graph_toolbox::fail(kInvalidConversionInput);
    Result<T> converted = Rule(*typed);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return Data::make<T>(*converted);
  }});
}

void insert_converter(Registry& registry, const TypeId& source, const TypeId& target,
                      std::shared_ptr<const Converter> converter);

}  // namespace conversion_detail

// The checked form: lossless pairs never fail, the others are range-tested.
template <class S, class T>
void register_conversion(Registry& registry) {
  conversion_detail::insert_converter(
      registry, type_id_of<S>(), type_id_of<T>(),
      conversion_detail::make_converter<S, T, &conversion_detail::checked<S, T>>());
}

// The cast form: never fails ("f64" to "f32" rounds to nearest, overflowing to infinity).
template <class S, class T>
void register_cast_conversion(Registry& registry) {
  conversion_detail::insert_converter(
      registry, type_id_of<S>(), type_id_of<T>(),
      conversion_detail::make_converter<S, T, &conversion_detail::cast<S, T>>());
}

}  // namespace exec_graph_runner::registration

namespace exec_graph_runner::registration {

// The 112 built-in conversions among "boolean", the integers and the floats: sources in the
// order boolean, u8, i8, u16, i16, u32, i32, u64, i64, u128, i128, each with its targets in
// the order u8 .. i128, f32, f64; then "f32" to "f64" and "f64" to "f32" (cast form).
void register_builtin_conversions(Registry& registry);

}  // namespace exec_graph_runner::registration
