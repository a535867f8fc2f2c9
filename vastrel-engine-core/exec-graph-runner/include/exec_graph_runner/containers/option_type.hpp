#pragma once
// `ReflectOption`: the six option operations of one element type T, attached to the
// registration of the option form `std::optional<T>`. The option nodes keep the one
// operation they need from the record they find at build time.
//
// Arguments must be exactly the option form of T or exactly T ("invalid type" otherwise;
// options never nest and nothing converts). Results are new values holding copies.

#include <optional>
#include <utility>

#include "exec_graph_runner/containers/element_traits.hpp"
#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner::nodes::containers::option {

using exec_graph_toolbox::Result;

inline constexpr const char* kInvalidType = "invalid type";
inline constexpr const char* kUnwrapNone = "attempted to unwrap None";

struct ReflectOption {
  Result<Data> (*some)(DataRef value);
  Data (*none)();
  Result<bool> (*is_some)(DataRef option);
  Result<bool> (*is_none)(DataRef option);
  // The default is looked at only when the option is empty.
  Result<Data> (*unwrap_or)(DataRef option, DataRef fallback);
  // "attempted to unwrap None" on an empty option.
  Result<Data> (*unwrap)(DataRef option);
};

namespace detail {

template <class T>
Result<Data> some(DataRef value) {
  const T* v = value.downcast_ref<T>();
  if (v == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  return Data::make<std::optional<T>>(std::optional<T>(*v));
}

template <class T>
Data none() {
  return Data::make<std::optional<T>>(std::optional<T>());
}

template <class T>
Result<bool> is_some(DataRef option) {
  const auto* o = option.downcast_ref<std::optional<T>>();
  if (o == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  return o->has_value();
}

template <class T>
Result<bool> is_none(DataRef option) {
  const auto* o = option.downcast_ref<std::optional<T>>();
  if (o == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  return !o->has_value();
}

template <class T>
Result<Data> unwrap_or(DataRef option, DataRef fallback) {
  const auto* o = option.downcast_ref<std::optional<T>>();
  if (o == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  if (o->has_value()) return Data::make<T>(T(**o));
  const T* d = fallback.downcast_ref<T>();
  if (d == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  return Data::make<T>(T(*d));
}

template <class T>
Result<Data> unwrap(DataRef option) {
  const auto* o = option.downcast_ref<std::optional<T>>();
  if (o == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  if (!o->has_value()) return exec_graph_toolbox::fail(kUnwrapNone);
  return Data::make<T>(T(**o));
}

}  // namespace detail

// The record of element type T.
template <exec_graph_runner::containers::ContainerElement T>
constexpr ReflectOption make_reflect_option() {
  return ReflectOption{&detail::some<T>,    &detail::none<T>,      &detail::is_some<T>,
                       &detail::is_none<T>, &detail::unwrap_or<T>, &detail::unwrap<T>};
}

}  // namespace exec_graph_runner::nodes::containers::option

namespace exec_graph_runner {
using nodes::containers::option::ReflectOption;
}  // namespace exec_graph_runner
