#pragma once
// The pan camera: a top-down orthographic view over the plane z = 0, panned by dragging with the
// right mouse button or the left stick and zoomed with the wheel (about the point under the
// cursor) or the triggers.

#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "framework/framework.hpp"
#include "framework/reflect_value.hpp"
#include "vehicles/camera/orbit_camera.hpp"

namespace camera::pan_camera {

struct Vec2 {
  float x = 0, y = 0;
  bool operator==(const Vec2&) const = default;
};

struct PanCamera {
  float zoom = 1.0f;
  float zoom_sensitivity = 0.1f;
  float pan_sensitivity = 1.0f;
  float min_zoom = 0.0f;
  float max_zoom = std::numeric_limits<float>::infinity();
  Vec2 target{};
  bool active = true;
};

// The orthographic projection's scale: world units per window unit.
struct OrthographicProjection {
  float scale = 1.0f;
};

// The window's size in logical units, for the cursor anchor; without it wheel zooms keep the
// view centre.
struct PanViewport {
  float width = 0, height = 0;
};

using GamepadState = orbit_camera::GamepadState;

struct Zoom {
  float amount = 0;
  std::optional<Vec2> anchor;
};
struct Pan {
  float dx = 0, dy = 0;
};
using ControlEvent = std::variant<Zoom, Pan>;

// Pan from the left stick, zoom from the triggers (no anchor); the right stick is not used.
void gamepad_events(const GamepadState& pad, float dt, std::vector<ControlEvent>& out);

void apply_event(PanCamera& cam, const ControlEvent& event);

// Where a ray meets the plane z = 0, as (x, y); none when it is parallel or the plane is behind.
std::optional<Vec2> plane_anchor(framework::Vec3 origin, framework::Vec3 direction);

// The ray under a cursor (window units, y down) of a top-down orthographic camera at `target`
// with `scale` world units per window unit, looking along -z, meets the plane here.
std::optional<Vec2> cursor_anchor(const PanCamera& cam, float scale, float cursor_x, float cursor_y,
                                  const PanViewport& viewport);

framework::Plugin pan_camera_plugin();

}  // namespace camera::pan_camera

template <>
struct framework::Reflect<camera::pan_camera::Vec2> {
  using T = camera::pan_camera::Vec2;
  static constexpr std::string_view path = "vastrel_sim::camera::pan_camera::Vec2";
  static constexpr std::string_view short_name = "Vec2";
  static constexpr auto members = std::make_tuple(member("x", &T::x), member("y", &T::y));
};
template <>
struct framework::Reflect<camera::pan_camera::PanCamera> {
  using T = camera::pan_camera::PanCamera;
  static constexpr std::string_view path = "vastrel_sim::camera::pan_camera::PanCamera";
  static constexpr std::string_view short_name = "PanCamera";
  static constexpr auto members = std::make_tuple(
      member("zoom", &T::zoom), member("zoom_sensitivity", &T::zoom_sensitivity),
      member("pan_sensitivity", &T::pan_sensitivity), member("min_zoom", &T::min_zoom),
      member("max_zoom", &T::max_zoom), member("target", &T::target), member("active", &T::active));
};
