#pragma once
// 128-bit type identifiers.
//
// Every C++ type T has one identifier, `type_id_of<T>()`, distinct from every
// other type's and constant for the life of the process. It is what the engine
// compares to tell types apart: downcasts of engine values, resource entries,
// node definition kinds, registry maps. Identifiers are never ordered,
// interpreted, stored in files or sent to peers.
//
//   if (value.type_id() == type_id_of<Vec2>()) ...
//
// The identifier is made from the address of one object per type, so it needs
// no registration and works for any type (value types, resource types, node
// definition kinds), also for types in anonymous namespaces.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace exec_graph_runner {

struct TypeId {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;

  constexpr bool operator==(const TypeId&) const = default;
  // Hex text of both halves, for diagnostics only.
  std::string debug_text() const;
};

struct TypeIdHash {
  std::size_t operator()(const TypeId& id) const noexcept {
    return static_cast<std::size_t>(id.hi ^ (id.lo * 0x9E3779B97F4A7C15ull));
  }
};

namespace detail {
// One object per type; its address is the type's identity. Not const, so that
// the linker never folds two of them into one.
struct TypeIdTag {
  char unused = 0;
};
template <class T>
inline TypeIdTag type_id_tag{};

inline constexpr std::uint64_t kTypeIdSalt = 0x7673'7274'7970'6531ull;

inline TypeId type_id_from_tag(const TypeIdTag* tag) noexcept {
  auto address = reinterpret_cast<std::uintptr_t>(tag);
  return TypeId{static_cast<std::uint64_t>(address),
                kTypeIdSalt ^ static_cast<std::uint64_t>(address)};
}
}  // namespace detail

template <class T>
inline TypeId type_id_of() noexcept {
  return detail::type_id_from_tag(&detail::type_id_tag<std::remove_cvref_t<T>>);
}

}  // namespace exec_graph_runner

template <>
struct std::hash<exec_graph_runner::TypeId> {
  std::size_t operator()(const exec_graph_runner::TypeId& id) const noexcept {
    return exec_graph_runner::TypeIdHash{}(id);
  }
};
