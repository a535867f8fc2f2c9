#pragma once
// The plug-in that adds every window and panel of the simulator's user interface. The parts
// below it share "interface/ui/common/context.hpp" and do not include this file.

#include <memory>

#include "framework/framework.hpp"
#include "interface/ui/common/context.hpp"

namespace view {
struct WindowSlot;
}

namespace vastrel_sim::ui {

// The user interface of a windowed run: fonts, then the connection-error, log-in and error
// windows, key help, the editor's panels (`editor::ui_plugin`) and the camera windows.
framework::Plugin user_interface_plugin(std::shared_ptr<view::WindowSlot> slot);

}  // namespace vastrel_sim::ui
