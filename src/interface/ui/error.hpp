#pragma once
// The error window: the first reported error, read-only and selectable, with "Reload"; and the
// clearing of the report when the application leaves the Error state.

#include <string>

#include "framework/framework.hpp"

namespace vastrel_sim::ui::error {

inline constexpr float kErrorWindowWidth = 300.0f;

// The window's content: the message and the "Reload" button; true when Reload was clicked.
bool error_window_content(std::string& message);

void display_error_window(framework::Sys& sys);
void clear_error_report(framework::Sys& sys);

framework::Plugin ui_error_plugin();

}  // namespace vastrel_sim::ui::error
