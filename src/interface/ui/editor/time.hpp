#pragma once
// The time panel's settings and its timeline span.

namespace vastrel_sim::ui::editor::time_panel::time {

struct Settings {
  bool enabled = true;
  float margin_top = 2.0f;
  float icon_font_size = 22.0f;
  float info_font_size = 16.0f;
  float line_height = 15.0f;
  float spacing = 8.0f;
  float spacing_before = 15.0f;
  float spacing_after = 15.0f;
  float height = 20.0f;  // of the timeline; the content is height + 5 tall
};

struct Timeline {
  float start = 0.0f;  // not read by the panel
  float span = 10.0f;  // seconds of simulated time; only grows, by 5 at a time
};

}  // namespace vastrel_sim::ui::editor::time_panel::time
