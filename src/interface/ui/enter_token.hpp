#pragma once
// The log-in window: the user pastes a hub project reference and loads the project.

#include <string>
#include <string_view>

#include "framework/framework.hpp"

namespace vastrel_sim::ui::enter_token {

// The text without leading and trailing Unicode White_Space (inner white space stays).
std::string trim_white_space(std::string_view text);

void enter_token_window(framework::Sys& sys);

framework::Plugin ui_login_plugin();

}  // namespace vastrel_sim::ui::enter_token
