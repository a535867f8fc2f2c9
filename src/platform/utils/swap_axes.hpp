#pragma once
// Axis conventions as signed permutations of three axes. Code c = 8·p + 4·sx + 2·sy + sz: p picks
// the permutation ((x,y,z), (x,z,y), (y,x,z), (y,z,x), (z,x,y), (z,y,x)); sx, sy, sz negate the
// input x, y, z wherever it lands.

#include <array>
#include <cstdint>

namespace utils::swap_axes {

struct V3 {
  float x = 0, y = 0, z = 0;
  friend constexpr bool operator==(V3, V3) = default;
};

inline constexpr std::uint8_t kEnu = 2;     // east-north-up
inline constexpr std::uint8_t kScene = 28;  // the scene: x south, y up, z west

// Applies convention `code` to a vector on the reference axes.
V3 apply(V3 v, std::uint8_t code);
// The code of the inverse permutation.
std::uint8_t inverse(std::uint8_t code);
// `v` given in convention `from`, returned in convention `to`.
V3 swap_axes(V3 v, std::uint8_t from, std::uint8_t to);

}  // namespace utils::swap_axes
