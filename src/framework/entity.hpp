#pragma once
// Entity identifiers: a slot index plus a generation, so a handle kept after its entity was
// despawned (and the slot reused) is detected instead of reaching the new occupant.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string>

namespace framework {

struct Entity {
  std::uint32_t index = 0;
  std::uint32_t generation = 0;  // 0 never names a live entity

  friend constexpr auto operator<=>(const Entity&, const Entity&) = default;
  constexpr bool is_placeholder() const { return generation == 0; }
  // Debug form: index and generation joined by 'v' ("12v1").
  std::string debug() const { return fmt::format("{}v{}", index, generation); }
};

}  // namespace framework

template <>
struct fmt::formatter<framework::Entity> : fmt::formatter<std::string> {
  auto format(const framework::Entity& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.debug(), ctx);
  }
};
