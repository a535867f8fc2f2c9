#include "platform/render/gamepad.hpp"

#include <cmath>

namespace render {

float stick_value(float raw) {
  if (!std::isfinite(raw) || std::abs(raw) < kStickDeadZone) return 0.0f;
  return raw < -1.0f ? -1.0f : raw > 1.0f ? 1.0f : raw;
}

void gamepad_changes(int gamepad, const GamepadSnapshot& before, const GamepadSnapshot& now,
                     std::vector<framework::GamepadInput>& out) {
  using Kind = framework::GamepadInput::Kind;
  if (!now.present) {
    if (before.present) out.push_back({gamepad, Kind::Disconnected, 0.0f});
    return;
  }
  if (!before.present) out.push_back({gamepad, Kind::Connected, 0.0f});
  const GamepadSnapshot& last = before.present ? before : GamepadSnapshot{};
  for (std::size_t i = 0; i < now.axes.size(); ++i)
    if (now.axes[i] != last.axes[i])
      out.push_back({gamepad, Kind(int(Kind::LeftStickX) + int(i)), now.axes[i]});
}

}  // namespace render
