#pragma once
// The connection-error window: shown while the engine connector cannot report its state; the
// user stays offline or reconnects.

#include <string>

#include "framework/framework.hpp"

namespace vastrel_sim::ui::connect_error {

enum class Choice { None, StayOffline, Reconnect };

// One frame with a failed state query whose error displays as `error_text`: requests
// Connecting when the rules allow, draws the window when a context exists, and returns the
// button clicked.
Choice on_failed_query(framework::Sys& sys, const std::string& error_text);

void display_connection_error(framework::Sys& sys);

framework::Plugin ui_connect_error_plugin();

}  // namespace vastrel_sim::ui::connect_error
