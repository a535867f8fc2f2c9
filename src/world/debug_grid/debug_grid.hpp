#pragma once
// A reference grid and a solid ground (the half-space below y = 0) for otherwise empty worlds.

#include <optional>

#include "framework/framework.hpp"
#include "platform/common/demo_utils.hpp"

namespace debug_grid {

struct InfiniteGridSettings {
  float fadeout_distance = 10000.0f;
  common::Color x_axis_color{0.7f, 0.1f, 0.1f, 1};
  common::Color z_axis_color{0.1f, 0.7f, 0.1f, 1};
  // Colour cameras and the window see the plane under the grid as lit ground of this colour,
  // drawn per pixel out to the horizon (a mesh kilometres wide loses depth precision).
  std::optional<common::Color> ground_color;
};
// A flat mesh through the origin; drawn with `material` on `render_layer` only.
struct PlaneMesh {
  framework::Vec3 normal{0, 1, 0};
  float half_width = 100000.0f;
  float half_depth = 100000.0f;
  std::optional<std::uint64_t> material;
  int render_layer = 1;
};

void setup(framework::Sys& sys);
framework::Plugin debug_grid_plugin();

}  // namespace debug_grid
