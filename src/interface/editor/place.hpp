#pragma once
// The Place operation: translucent previews of the selected copyable objects follow the mouse on
// the ground; a short primary click pastes copies there, which become the selection.

#include <optional>
#include <string>

#include "framework/framework.hpp"

namespace editor {

// On the root of each preview copy.
struct Preview {};

// An error notification for the user interface (text, seconds shown).
struct ErrorToast {
  std::string text;
  float seconds = 5.0f;
};

inline constexpr float kPasteClickSeconds = 0.2f;
inline constexpr const char* kPasteWhileRunning = "Cannot paste while sim is running";

// Where the ray meets the ground plane y = 0 in front of its origin.
std::optional<framework::Vec3> ground_hit(framework::Vec3 origin, framework::Vec3 direction);

// Copies name, transform, mesh, material (or removes the target's), collider (or the prototype's
// collider), glTF extras and map data from `source` to `target`.
void copy_components(framework::World& world, framework::Entity source, framework::Entity target);

void preview_move_to(framework::Sys& sys, framework::Vec3 point);
void handle_preview_mouse_events(framework::Sys& sys);
void on_place_operation_enter(framework::Sys& sys);
void on_place_operation_exit(framework::Sys& sys);

}  // namespace editor
