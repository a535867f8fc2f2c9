#pragma once
// The transform gizmo over every entity with GizmoTarget: dragging an axis arrow with the primary
// button moves the targets along that axis (snapped to the translation step); dragging the ring
// around them turns them about the vertical (snapped to the rotation step).

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "framework/framework.hpp"

namespace gizmos {

struct GizmoTarget {
  bool is_focused = false;
  bool is_active = false;
};

struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

enum class GizmoMode { Translate, Rotate, Scale };

struct GizmoOptions {
  std::array<Rgba8, 3> axis_colors{Rgba8{255, 0, 125}, Rgba8{0, 255, 125}, Rgba8{0, 125, 255}};
  Rgba8 view_color{255, 255, 255};
  float inactive_alpha = 0.7f;
  float highlight_alpha = 0.1f;
  float stroke_width = 4.0f;
  float gizmo_size = 75.0f;  // points on screen
  std::optional<float> snap_angle = 0.09817477f;
  std::optional<float> snap_distance = 0.1f;
  std::optional<float> snap_scale = 0.1f;
  bool hotkeys = false;
  std::optional<GizmoMode> mode_override;
};

// Parameter along the line (p, unit a) of the point nearest to the ray (o, unit d), and the
// distance between the two; none when they are parallel.
std::optional<std::pair<float, float>> nearest_on_axis(framework::Vec3 o, framework::Vec3 d,
                                                       framework::Vec3 p, framework::Vec3 a);

framework::Plugin transform_gizmo_plugin();

}  // namespace gizmos
