#pragma once
// Gamepads as the window back end reads them: one snapshot per pad and frame, turned into the
// changes the framework's input carries.

#include <array>
#include <vector>

#include "framework/window_host.hpp"

namespace render {

// A pad's sticks (y up) and triggers (0 released to 1 pressed), in the order of
// framework::GamepadInput's axis kinds.
struct GamepadSnapshot {
  bool present = false;
  std::array<float, 6> axes{};
};

// Resting sticks report small values; those count as centred.
inline constexpr float kStickDeadZone = 0.1f;

// A raw stick value with the dead zone applied.
float stick_value(float raw);

// Appends to `out` what changed from `before` to `now` for pad `gamepad`: a connection, each axis
// that moved, or a disconnection (which needs no axis changes after it).
void gamepad_changes(int gamepad, const GamepadSnapshot& before, const GamepadSnapshot& now,
                     std::vector<framework::GamepadInput>& out);

}  // namespace render
