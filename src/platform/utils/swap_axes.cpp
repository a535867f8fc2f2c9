#include "platform/utils/swap_axes.hpp"

#include "framework/fatal.hpp"

namespace utils::swap_axes {

namespace {

constexpr V3 convert(V3 v, std::uint8_t code) {
  const float x = (code & 4) ? -v.x : v.x;
  const float y = (code & 2) ? -v.y : v.y;
  const float z = (code & 1) ? -v.z : v.z;
  switch (code / 8) {
    case 0:
      return {x, y, z};
    case 1:
      return {x, z, y};
    case 2:
      return {y, x, z};
    case 3:
      return {y, z, x};
    case 4:
      return {z, x, y};
    default:
      return {z, y, x};
  }
}

// For each code, the code whose conversion undoes it (found by trying the 48 candidates on a
// vector with distinct components).
constexpr std::array<std::uint8_t, 48> make_inverse() {
  std::array<std::uint8_t, 48> out{};
  const V3 probe{1, 2, 3};
  for (std::uint8_t c = 0; c < 48; ++c)
    for (std::uint8_t d = 0; d < 48; ++d)
      if (convert(convert(probe, c), d) == probe) out[c] = d;
  return out;
}

constexpr auto kInverse = make_inverse();
static_assert(kInverse[2] == 2 && kInverse[18] == 20 && kInverse[24] == 32 && kInverse[28] == 33 &&
              kInverse[33] == 28 && kInverse[40] == 40);

}  // namespace

V3 apply(V3 v, std::uint8_t code) {
  if (code >= 48) framework::fatal("axis convention out of range");
  return convert(v, code);
}

std::uint8_t inverse(std::uint8_t code) {
  if (code >= 48) framework::fatal("axis convention out of range");
  return kInverse[code];
}

V3 swap_axes(V3 v, std::uint8_t from, std::uint8_t to) {
  return apply(apply(v, inverse(from)), to);
}

}  // namespace utils::swap_axes
