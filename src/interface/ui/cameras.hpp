#pragma once
// Camera windows during a simulation: "Camera Control" with its top-view button, and one window
// per agent camera showing its current picture.

#include <cstdint>
#include <string>

#include "framework/framework.hpp"

namespace vastrel_sim::ui::cameras {

// "agent 3 camera".
std::string agent_camera_title(std::uint32_t vehicle_index);
// Sets the orbit of the one follow camera to the top view; false (nothing changed) unless
// exactly one entity has FollowCamera and OrbitCamera.
bool switch_to_top_view(framework::World& world);

void handle_camera_switch(framework::Sys& sys);
void show_cameras(framework::Sys& sys);

framework::Plugin ui_cameras_plugin();

}  // namespace vastrel_sim::ui::cameras
