#pragma once
// Components of GeoJSON features: an outline in local metres (north, east) relative to the
// entity, and what the outline is.

#include <optional>
#include <vector>

#include "world/worldgen/tessellate.hpp"

namespace worldgen::osm::feature {

struct Geometry {
  std::vector<tess::Point> points;  // x north, y east
};

struct Building {
  std::optional<float> height;  // metres; a default is chosen when absent
};

struct Road {
  float width = 2.0f;
};

// The building's explicit colour, sRGB with alpha.
struct Color {
  float r = 0, g = 0, b = 0, a = 1;
  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace worldgen::osm::feature
