#pragma once
// Crumb trails: the recent path of each agent, sampled in simulated time and drawn as lines that
// fade out in the agent's colour.

#include <cstdint>
#include <deque>

#include "framework/framework.hpp"

namespace editor::crumbs {

struct CrumbSettings {
  float duration = 3.0f;      // seconds a sample stays
  float sample_rate = 12.0f;  // samples per second
  bool show_trail = false;
};
// One agent's own settings, in place of CrumbSettings.
struct CrumbSettingsOverride {
  float duration = 3.0f;
  float sample_rate = 12.0f;
  bool show_trail = false;
};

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

void update_crumbs(framework::Sys& sys);
void draw_crumbs(framework::Sys& sys);

framework::Plugin crumb_plugin();

}  // namespace editor::crumbs
