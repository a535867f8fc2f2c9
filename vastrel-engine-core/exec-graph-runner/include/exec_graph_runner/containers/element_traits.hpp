#pragma once
// How the container operations and the equality operator records compare two elements of
// one value type. Elements are copied with the type's C++ copy (deep for texts, JSON values
// and byte buffers), never through the reflection clone, which may give a dynamic mirror.
//
// The default is the type's own `operator==`, which is already the wanted rule for the
// integers, booleans, UUIDs, texts and, component by component, the IEEE rule of floats
// and geometry types. A value type whose equality differs specialises `ElementTraits`:
//
//   template <>
//   struct exec_graph_runner::containers::ElementTraits<Frame> {
//     static bool equal(const Frame&, const Frame&) { return false; }  // never equal
//   };

#include <concepts>

#include "exec_graph_runner/values/connector_values.hpp"
#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_runner/values/json_value.hpp"

namespace exec_graph_runner::containers {

template <class T>
struct ElementTraits {
  static bool equal(const T& a, const T& b) requires std::equality_comparable<T> { return a == b; }
};

template <>
struct ElementTraits<JsonValue> {
  static bool equal(const JsonValue& a, const JsonValue& b) {
    return json_values_equal(a.value, b.value);
  }
};

// MAVLink frames never compare equal, not even to an identical copy.
template <>
struct ElementTraits<connector::MavlinkFrameOrPayload> {
  static bool equal(const connector::MavlinkFrameOrPayload&,
                    const connector::MavlinkFrameOrPayload&) {
    return false;
  }
};

template <class T>
concept ContainerElement = IsValueType<T> && std::copy_constructible<T> && requires(const T& v) {
  { ElementTraits<T>::equal(v, v) } -> std::same_as<bool>;
};

}  // namespace exec_graph_runner::containers
