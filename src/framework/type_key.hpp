#pragma once
// Small dense numbers for C++ types, used to index component stores, resources and locals.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace framework {

using TypeKey = std::uint32_t;

namespace detail {
TypeKey next_type_key();
}

template <class T>
TypeKey type_key() {
  static const TypeKey key = detail::next_type_key();
  return key;
}

// The C++ name of T, for messages ("framework::Transform").
template <class T>
constexpr std::string_view type_name() {
  std::string_view p = __PRETTY_FUNCTION__;
  const auto start = p.find("T = ") + 4;
  const auto end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}

}  // namespace framework
