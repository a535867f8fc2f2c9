#pragma once
// Crumb trails: the recent path of each agent, sampled in simulated time and drawn as lines that
// fade out in the agent's colour (the samples and colour are in vehicles/drone/crumbs.hpp).

#include "framework/framework.hpp"
#include "vehicles/drone/crumbs.hpp"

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

void update_crumbs(framework::Sys& sys);
void draw_crumbs(framework::Sys& sys);

framework::Plugin crumb_plugin();

}  // namespace editor::crumbs
