#pragma once
// The footer's settings (reflected; no footer is drawn).

namespace vastrel_sim::ui::editor::footer {

struct Settings {
  float height = 22.0f;
};

}  // namespace vastrel_sim::ui::editor::footer
