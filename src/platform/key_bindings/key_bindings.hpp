#pragma once
// The one table of keyboard shortcuts. Key codes are the framework's (GLFW numbering); the
// comments name each key's W3C code.

#include <array>
#include <string_view>

#include "framework/framework.hpp"
#include "framework/reflect_value.hpp"

namespace vastrel_sim::key_bindings {

using KeyCode = int;

namespace keys {
inline constexpr KeyCode kSpace = 32;
inline constexpr KeyCode kComma = 44;
inline constexpr KeyCode kMinus = 45;
inline constexpr KeyCode kPeriod = 46;
inline constexpr KeyCode kSlash = 47;
inline constexpr KeyCode kEqual = 61;
inline constexpr KeyCode kEscape = 256;
inline constexpr KeyCode kEnter = 257;
inline constexpr KeyCode kArrowRight = 262;
inline constexpr KeyCode kArrowLeft = 263;
inline constexpr KeyCode kArrowDown = 264;
inline constexpr KeyCode kArrowUp = 265;
inline constexpr KeyCode kF1 = 290;
inline constexpr KeyCode kF11 = 300;
inline constexpr KeyCode kF12 = 301;
inline constexpr KeyCode kAltLeft = 342;
inline constexpr KeyCode kAltRight = 346;
inline constexpr KeyCode letter(char c) { return c; }  // 'A'..'Z'
}  // namespace keys

struct KeyBindings {
  KeyCode toggle_help = keys::kF1;
  KeyCode toggle_physics_debug = keys::kF11;
  KeyCode toggle_inspector = keys::kF12;
  KeyCode previous_vehicle = keys::kComma;
  KeyCode next_vehicle = keys::kPeriod;
  KeyCode no_vehicle = keys::kEscape;
  KeyCode drone_control_forward = keys::letter('W');
  KeyCode drone_control_backward = keys::letter('S');
  KeyCode drone_control_left = keys::letter('A');
  KeyCode drone_control_right = keys::letter('D');
  KeyCode drone_control_up = keys::letter('R');
  KeyCode drone_control_down = keys::letter('F');
  KeyCode drone_control_yaw_left = keys::letter('Q');
  KeyCode drone_control_yaw_right = keys::letter('E');
  KeyCode drone_control_forward_alt = keys::kArrowUp;
  KeyCode drone_control_backward_alt = keys::kArrowDown;
  KeyCode drone_control_left_alt = keys::kArrowLeft;
  KeyCode drone_control_right_alt = keys::kArrowRight;
  KeyCode time_pause = keys::kSpace;
  KeyCode time_step = keys::kSlash;
  KeyCode time_faster = keys::kEqual;
  KeyCode time_slower = keys::kMinus;
  friend bool operator==(const KeyBindings&, const KeyBindings&) = default;
};

// Whether a direction with a second key is requested: either key held.
inline bool held(const framework::Input& input, KeyCode a, KeyCode b) {
  auto down = [&](KeyCode k) {
    return k >= 0 && k < framework::Input::kKeyCount && input.key_down[k];
  };
  return down(a) || down(b);
}
inline bool pressed(const framework::Input& input, KeyCode k) {
  return k >= 0 && k < framework::Input::kKeyCount && input.key_pressed[k];
}

framework::Plugin key_bindings_plugin();

}  // namespace vastrel_sim::key_bindings

// The inspector edits the bindings through reflection.
template <>
struct framework::Reflect<vastrel_sim::key_bindings::KeyBindings> {
  using T = vastrel_sim::key_bindings::KeyBindings;
  static constexpr std::string_view path = "vastrel_sim::key_bindings::KeyBindings";
  static constexpr std::string_view short_name = "KeyBindings";
  static constexpr auto members = std::make_tuple(
      member("toggle_help", &T::toggle_help),
      member("toggle_physics_debug", &T::toggle_physics_debug),
      member("toggle_inspector", &T::toggle_inspector),
      member("previous_vehicle", &T::previous_vehicle),
      member("next_vehicle", &T::next_vehicle),
      member("no_vehicle", &T::no_vehicle),
      member("drone_control_forward", &T::drone_control_forward),
      member("drone_control_backward", &T::drone_control_backward),
      member("drone_control_left", &T::drone_control_left),
      member("drone_control_right", &T::drone_control_right),
      member("drone_control_up", &T::drone_control_up),
      member("drone_control_down", &T::drone_control_down),
      member("drone_control_yaw_left", &T::drone_control_yaw_left),
      member("drone_control_yaw_right", &T::drone_control_yaw_right),
      member("drone_control_forward_alt", &T::drone_control_forward_alt),
      member("drone_control_backward_alt", &T::drone_control_backward_alt),
      member("drone_control_left_alt", &T::drone_control_left_alt),
      member("drone_control_right_alt", &T::drone_control_right_alt),
      member("time_pause", &T::time_pause),
      member("time_step", &T::time_step),
      member("time_faster", &T::time_faster),
      member("time_slower", &T::time_slower));
};

#include <vector>

#include "platform/time/time.hpp"

namespace vastrel_sim::key_bindings {

// The time shortcuts of one frame, as requests in the order they are sent: play/pause, step,
// then faster/slower (a Resume, and a Run with the doubled or halved speed when running).
std::vector<time::PhysicsTimeChange> time_key_requests(const framework::Input& input,
                                                       const KeyBindings& keys,
                                                       const time::PhysicsTimeMode& mode);

}  // namespace vastrel_sim::key_bindings
