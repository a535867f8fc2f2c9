#pragma once
// The orbit camera: rotate around a pivot, zoom towards it and pan the pivot. `target` is the
// pivot frame, set by whoever owns the camera (the follow camera puts it on the active vehicle).

#include <cstddef>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/framework.hpp"
#include "framework/log.hpp"
#include "framework/reflect_value.hpp"

namespace camera::orbit_camera {

struct OrbitCamera {
  float zoom_sensitivity = 0.1f;
  float rotate_sensitivity = 0.003f;
  float pan_sensitivity = 0.001f;
  float gimbal_x = 0.0f;
  float gimbal_y = 0.34906584f;  // 20 degrees
  float distance = 0.5f;
  float restore_distance = 0.5f;
  float min_distance = 0.0f;
  float max_distance = 4000.0f;
  float min_y_angle = 0.02f;
  float max_y_angle = 1.4279966f;  // 10/11 of a right angle
  framework::Transform target{};
  framework::Vec3 pan_offset{};
  bool active = true;
  framework::Quat last_rotation{};
};

// Latest values any gamepad reported; all 0 at start and after a disconnection.
struct GamepadState {
  float left_x = 0, left_y = 0, right_x = 0, right_y = 0, left_trigger = 0, right_trigger = 0;
};

struct GamepadEvent {
  enum class Kind {
    LeftStickX,
    LeftStickY,
    RightStickX,
    RightStickY,
    LeftTrigger,
    RightTrigger,
    Disconnected
  };
  Kind kind = Kind::Disconnected;
  float value = 0;
};
void apply_gamepad_event(GamepadState& state, const GamepadEvent& event);
// The window's gamepad changes of this frame as the cameras' events (connections are ignored),
// applied in order.
void apply_gamepad_input(GamepadState& state, const std::vector<framework::GamepadInput>& input);

struct Zoom {
  float amount = 0;
};
struct Rotate {
  float dx = 0, dy = 0;
};
struct Pan {
  float dx = 0, dy = 0;
};
using ControlEvent = std::variant<Zoom, Rotate, Pan>;

// Cubic stick response scaled by the frame time: rotate from the right stick, pan from the
// left, zoom from the triggers.
void gamepad_events(const GamepadState& pad, float dt, std::vector<ControlEvent>& out);

// Applies one event to the camera's state, with its limits.
void apply_event(OrbitCamera& cam, const ControlEvent& event);

// The easing parameter of `last_rotation` for a frame of `dt` seconds: 1 - 10 dt, clamped to
// [0, 1] so that a long frame ends the easing instead of turning the view past identity.
float easing_parameter(float dt);

// The pan offset that puts the pivot on the world point `point`: the offset is taken in the
// camera's `target` frame, so a world position must be brought into that frame first.
framework::Vec3 pan_offset_to(const OrbitCamera& cam, framework::Vec3 point);

// Eases `last_rotation` for one frame and returns the camera's world transform.
framework::Transform place(OrbitCamera& cam, float dt);

// The rotation whose -z axis is `forward` and whose y axis is as close to `up` as possible.
framework::Quat look_rotation(framework::Vec3 forward, framework::Vec3 up);
framework::Quat slerp(framework::Quat a, framework::Quat b, float t);

// Shared by the viewer cameras' control systems.
// The frame's real duration: the view moves also while the simulation is paused.
float frame_seconds(framework::Sys& sys);
// The cursor's travel since the calling system's previous run.
struct MouseMotion {
  float dx = 0, dy = 0;
};
MouseMotion mouse_motion(framework::Sys& sys, const framework::Input& input);
// Applies `events` to every camera of kind C in query order, ending at the first inactive one;
// warns when more than one camera took them.
template <class C, class E>
void apply_to_active(framework::Sys& sys, const std::vector<E>& events, const char* logger,
                     const char* kind) {
  std::size_t count = 0;
  bool stop = false;
  sys.query<C>().each([&](framework::Entity, C& cam) {
    if (stop || !cam.active) {
      stop = true;
      return;
    }
    ++count;
    for (const auto& e : events) apply_event(cam, e);
  });
  if (count > 1)
    framework::logger(logger)->warn("found {} active {}, only 1 expected", count, kind);
}

// The set of the system that turns mouse input into camera moves (schedule Update). A part
// that takes the mouse's drags for itself adds a run condition to it (the editor's Move
// operation belongs to the transform gizmo: the view holds still).
inline constexpr std::string_view kControlsSet = "camera::orbit_camera::ControlsSet";

// Reads mouse input (wheel zooms, left drag rotates, right drag pans) and places the cameras.
framework::Plugin orbit_camera_plugin();

}  // namespace camera::orbit_camera

template <>
struct framework::Reflect<camera::orbit_camera::OrbitCamera> {
  using T = camera::orbit_camera::OrbitCamera;
  static constexpr std::string_view path = "vastrel_sim::camera::orbit_camera::OrbitCamera";
  static constexpr std::string_view short_name = "OrbitCamera";
  static constexpr auto members = std::make_tuple(
      member("zoom_sensitivity", &T::zoom_sensitivity),
      member("rotate_sensitivity", &T::rotate_sensitivity),
      member("pan_sensitivity", &T::pan_sensitivity), member("gimbal_x", &T::gimbal_x),
      member("gimbal_y", &T::gimbal_y), member("distance", &T::distance),
      member("restore_distance", &T::restore_distance), member("min_distance", &T::min_distance),
      member("max_distance", &T::max_distance), member("min_y_angle", &T::min_y_angle),
      member("max_y_angle", &T::max_y_angle), member("target", &T::target),
      member("pan_offset", &T::pan_offset), member("active", &T::active),
      member("last_rotation", &T::last_rotation));
};
