#pragma once
// `ReflectArray`: the fourteen array operations of one element type T, attached to the
// registration of the array form `std::vector<T>`. The array nodes never know T; they keep
// the one operation they need from the record they find at build time.
//
// Every operation only reads its arguments. Value arguments must be exactly the array form
// of T or exactly T ("invalid type" otherwise; no conversion), checked in argument order,
// then indices ("index out of bounds"). Results are new values holding copies.
//
//   ReflectArray ops = make_reflect_array<std::int64_t>();
//   Result<Data> third = ops.get(array, 2);

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "exec_graph_runner/containers/element_traits.hpp"
#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_runner/values/value_budget.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner::nodes::containers::array {

using exec_graph_toolbox::Result;

inline constexpr const char* kInvalidType = "invalid type";
inline constexpr const char* kIndexOutOfBounds = "index out of bounds";
// Followed by the position of the first value of another type.
inline constexpr const char* kInvalidElementAtIndex = "invalid element at index ";

struct ArrayPush {
  Data array;
  std::uint64_t index = 0;  // where the element went: the old length
};
struct ArrayRemove {
  Data array;
  bool removed = false;
};

struct ReflectArray {
  // Consumes the list; "invalid element at index N" for the first value not of type T.
  Result<Data> (*from_values)(std::vector<DataRef> values);
  Result<ArrayPush> (*push)(DataRef array, DataRef element);
  Result<Data> (*append)(DataRef first, DataRef second);
  Result<bool> (*contains)(DataRef array, DataRef element);
  // Lowest index of an equal element, or -1.
  Result<std::int64_t> (*find)(DataRef array, DataRef element);
  Result<Data> (*get)(DataRef array, std::int64_t index);
  Result<bool> (*equals)(DataRef first, DataRef second);
  // 0 <= index <= length; index == length appends.
  Result<Data> (*insert)(DataRef array, DataRef element, std::int64_t index);
  Result<std::uint64_t> (*len)(DataRef array);
  Result<Data> (*remove_index)(DataRef array, std::int64_t index);
  // Drops every element equal to `element`.
  Result<ArrayRemove> (*remove)(DataRef array, DataRef element);
  Result<Data> (*reverse)(DataRef array);
  Result<Data> (*set)(DataRef array, std::int64_t index, DataRef element);
  Result<Data> (*swap)(DataRef array, std::int64_t first, std::int64_t second);
};

// "invalid element at index " followed by the position.
Error invalid_element_at(std::size_t position);

namespace detail {

template <class T>
using Array = std::vector<T>;

// The bytes one element adds to a list's size for the run's memory budget.
template <class T>
std::uint64_t element_bytes(const T& element) {
  if constexpr (std::is_same_v<T, std::string>) {
    return sizeof(T) + element.size();
  } else {
    return sizeof(T);
  }
}

// Refuses a list that would pass the memory budget before it is built.
inline Result<void> list_within_budget(std::uint64_t bytes) {
  return check_value_bytes(bytes, "list");
}

inline bool valid_index(std::int64_t index, std::size_t length) {
  // Negative indices wrap to huge unsigned values and so fall out of bounds.
  return static_cast<std::uint64_t>(index) < static_cast<std::uint64_t>(length);
}

template <class T>
bool equal(const T& a, const T& b) {
  return exec_graph_runner::containers::ElementTraits<T>::equal(a, b);
}

template <class T>
Result<Data> from_values(std::vector<DataRef> values) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const T* element = values[i].downcast_ref<T>();
    if (element == nullptr) return std::unexpected(invalid_element_at(i));
    bytes += element_bytes(*element);
  }
  if (auto within = list_within_budget(bytes); !within) return std::unexpected(within.error());
  Array<T> out;
  out.reserve(values.size());
  for (const DataRef& value : values) out.push_back(*value.downcast_ref<T>());
  return Data::make<Array<T>>(std::move(out));
}

template <class T>
Result<ArrayPush> push(DataRef array, DataRef element) {
  const Array<T>* a = array.downcast_ref<Array<T>>();
  if (a == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  const T* e = element.downcast_ref<T>();
  if (e == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  if (auto within = list_within_budget(list_budget_bytes(*a) + element_bytes(*e)); !within) {
    return std::unexpected(within.error());
  }
  Array<T> out;
  out.reserve(a->size() + 1);
  out.insert(out.end(), a->begin(), a->end());
  out.push_back(*e);
  return ArrayPush{Data::make<Array<T>>(std::move(out)), a->size()};
}

template <class T>
Result<Data> append(DataRef first, DataRef second) {
  const Array<T>* a = first.downcast_ref<Array<T>>();
  if (a == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  const Array<T>* b = second.downcast_ref<Array<T>>();
  if (b == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  if (auto within = list_within_budget(list_budget_bytes(*a) + list_budget_bytes(*b)); !within) {
    return std::unexpected(within.error());
  }
  Array<T> out;
  out.reserve(a->size() + b->size());
  out.insert(out.end(), a->begin(), a->end());
  out.insert(out.end(), b->begin(), b->end());
  return Data::make<Array<T>>(std::move(out));
}

template <class T>
Result<std::int64_t> find(DataRef array, DataRef element) {
  const Array<T>* a = array.downcast_ref<Array<T>>();
  if (a == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  const T* e = element.downcast_ref<T>();
  if (e == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  for (std::size_t i = 0; i < a->size(); ++i) {
    if (equal<T>((*a)[i], *e)) return static_cast<std::int64_t>(i);
  }
  return std::int64_t{-1};
}

template <class T>
Result<bool> contains(DataRef array, DataRef element) {
  Result<std::int64_t> at = find<T>(array, element);
  if (!at) return std::unexpected(std::move(at.error()));
  return *at >= 0;
}

template <class T>
Result<Data> get(DataRef array, std::int64_t index) {
  const Array<T>* a = array.downcast_ref<Array<T>>();
  if (a == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  if (!valid_index(index, a->size())) return exec_graph_toolbox::fail(kIndexOutOfBounds);
  return Data::make<T>(T((*a)[static_cast<std::size_t>(index)]));
}

template <class T>
Result<bool> equals(DataRef first, DataRef second) {
  const Array<T>* a = first.downcast_ref<Array<T>>();
  if (a == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  const Array<T>* b = second.downcast_ref<Array<T>>();
  if (b == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  if (a->size() != b->size()) return false;
  // No shortcut for the same array: an element that equals nothing (NaN) makes it unequal.
  for (std::size_t i = 0; i < a->size(); ++i) {
    if (!equal<T>((*a)[i], (*b)[i])) return false;
  }
  return true;
}

template <class T>
Result<Data> insert(DataRef array, DataRef element, std::int64_t index) {
  const Array<T>* a = array.downcast_ref<Array<T>>();
  if (a == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  const T* e = element.downcast_ref<T>();
  if (e == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  if (static_cast<std::uint64_t>(index) > a->size()) {
    return exec_graph_toolbox::fail(kIndexOutOfBounds);
  }
  if (auto within = list_within_budget(list_budget_bytes(*a) + element_bytes(*e)); !within) {
    return std::unexpected(within.error());
  }
  Array<T> out;
  out.reserve(a->size() + 1);
  auto split = a->begin() + static_cast<std::ptrdiff_t>(index);
  out.insert(out.end(), a->begin(), split);
  out.push_back(*e);
  out.insert(out.end(), split, a->end());
  return Data::make<Array<T>>(std::move(out));
}

template <class T>
Result<std::uint64_t> len(DataRef array) {
  const Array<T>* a = array.downcast_ref<Array<T>>();
  if (a == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  return static_cast<std::uint64_t>(a->size());
}

template <class T>
Result<Data> remove_index(DataRef array, std::int64_t index) {
  const Array<T>* a = array.downcast_ref<Array<T>>();
  if (a == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  if (!valid_index(index, a->size())) return exec_graph_toolbox::fail(kIndexOutOfBounds);
  Array<T> out;
  out.reserve(a->size() - 1);
  auto at = a->begin() + static_cast<std::ptrdiff_t>(index);
  out.insert(out.end(), a->begin(), at);
  out.insert(out.end(), at + 1, a->end());
  return Data::make<Array<T>>(std::move(out));
}

template <class T>
Result<ArrayRemove> remove(DataRef array, DataRef element) {
  const Array<T>* a = array.downcast_ref<Array<T>>();
  if (a == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  const T* e = element.downcast_ref<T>();
  if (e == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  Array<T> out;
  out.reserve(a->size());
  bool removed = false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    if (equal<T>((*a)[i], *e)) {
      removed = true;
    } else {
      out.push_back((*a)[i]);
    }
  }
  return ArrayRemove{Data::make<Array<T>>(std::move(out)), removed};
}

template <class T>
Result<Data> reverse(DataRef array) {
  const Array<T>* a = array.downcast_ref<Array<T>>();
  if (a == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  Array<T> out(a->rbegin(), a->rend());
  return Data::make<Array<T>>(std::move(out));
}

template <class T>
Result<Data> set(DataRef array, std::int64_t index, DataRef element) {
  const Array<T>* a = array.downcast_ref<Array<T>>();
  if (a == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  const T* e = element.downcast_ref<T>();
  if (e == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  if (!valid_index(index, a->size())) return exec_graph_toolbox::fail(kIndexOutOfBounds);
  if (auto within = list_within_budget(list_budget_bytes(*a) + element_bytes(*e)); !within) {
    return std::unexpected(within.error());
  }
  Array<T> out(*a);
  out[static_cast<std::size_t>(index)] = *e;
  return Data::make<Array<T>>(std::move(out));
}

template <class T>
Result<Data> swap(DataRef array, std::int64_t first, std::int64_t second) {
  const Array<T>* a = array.downcast_ref<Array<T>>();
  if (a == nullptr) return exec_graph_toolbox::fail(kInvalidType);
  if (!valid_index(first, a->size()) || !valid_index(second, a->size())) {
    return exec_graph_toolbox::fail(kIndexOutOfBounds);
  }
  Array<T> out(*a);
  auto i = static_cast<std::size_t>(first);
  auto j = static_cast<std::size_t>(second);
  if (i != j) {
    // Element-wise so that it also works for the packed std::vector<bool>.
    T held = out[i];
    out[i] = out[j];
    out[j] = std::move(held);
  }
  return Data::make<Array<T>>(std::move(out));
}

}  // namespace detail

// The record of element type T.
template <exec_graph_runner::containers::ContainerElement T>
constexpr ReflectArray make_reflect_array() {
  return ReflectArray{
      &detail::from_values<T>, &detail::push<T>,         &detail::append<T>, &detail::contains<T>,
      &detail::find<T>,        &detail::get<T>,          &detail::equals<T>, &detail::insert<T>,
      &detail::len<T>,         &detail::remove_index<T>, &detail::remove<T>, &detail::reverse<T>,
      &detail::set<T>,         &detail::swap<T>,
  };
}

}  // namespace exec_graph_runner::nodes::containers::array

namespace exec_graph_runner {
using nodes::containers::array::ReflectArray;
}  // namespace exec_graph_runner
