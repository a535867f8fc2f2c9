#pragma once
// What every vehicle carries for its crumb trail: the samples and its colour. The editor
// samples and draws the trail.

#include <cstdint>
#include <deque>

#include "framework/framework.hpp"

namespace editor::crumbs {

struct Crumb {
  framework::Transform transform;
  float time = 0;  // simulated seconds
};
// Oldest first.
struct Crumbs {
  std::deque<Crumb> samples;
};

// sRGB with alpha, each 0 to 1.
struct AgentColor {
  float r = 1, g = 1, b = 1, a = 1;
};

// A colour per agent, told apart by its vehicle number.
AgentColor agent_color(std::uint32_t vehicle_index);

}  // namespace editor::crumbs
