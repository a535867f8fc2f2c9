#pragma once
// The key help window: the key bindings in force, in four tables; and the key-cap texts.

#include <string>

#include "framework/framework.hpp"

namespace vastrel_sim::ui::keys {

// Reflected; the window is open exactly while `enabled` is true.
struct UiKeys {
  bool enabled = false;
  float max_width = 210.0f;
  float min_col_width = 67.0f;
};

// The W3C UI Events code name of a framework key code ("KeyW", "Digit1", "ArrowUp", ...);
// "Unidentified" for a code without one.
std::string key_code_name(int code);
// The short text on a key cap: "[", "+", "←", "Esc", "W", "Space", ...
std::string key_code_label(int code);

void display_help_window(framework::Sys& sys);

framework::Plugin ui_keys_plugin();

}  // namespace vastrel_sim::ui::keys
