#include "world/worldgen/extras.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace worldgen::extras {

void make_clockwise(std::vector<worldgen::tess::Point>& ring) {
  if (ring.empty()) return;
  float s = 0.0f;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const auto p = ring[i], q = ring[(i + 1) % ring.size()];
    s += (q.x - p.x) * (p.y + q.y);
  }
  // A sum that is not a number keeps the listed order.
  if (std::isnan(s)) return;
  if (s > std::numeric_limits<float>::epsilon()) return;
  std::reverse(ring.begin(), ring.end());
}

float signed_area2(std::span<const worldgen::tess::Point> ring) {
  double s = 0.0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const auto p = ring[i], q = ring[(i + 1) % ring.size()];
    s += static_cast<double>(p.x) * q.y - static_cast<double>(q.x) * p.y;
  }
  return static_cast<float>(s);
}

}  // namespace worldgen::extras
