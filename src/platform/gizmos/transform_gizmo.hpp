#pragma once
// The transform gizmo over every entity with GizmoTarget: dragging an axis arrow with the primary
// button moves the targets along that axis; dragging the ring around them turns them about the
// vertical (each snapped to its step while snapping is on). A drag is measured in the view as it
// stood at the press, so a view that follows a dragged vehicle does not drag it further. Handles
// at rest are drawn at the inactive alpha; the one under the pointer, and the one being dragged,
// opaque and inside a faint band of the highlight alpha, so that a dragged arrow never fades.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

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
  // The steps apply only while snapping is on: a step of 0.1 m is longer than the handles of a
  // drone seen from half a metre, and would swallow every drag shorter than half of it.
  bool snapping = false;
  std::optional<float> snap_angle = 0.09817477f;
  std::optional<float> snap_distance = 0.1f;
  std::optional<float> snap_scale = 0.1f;
  bool hotkeys = false;
  std::optional<GizmoMode> mode_override;
};

// Which handle the pointer is over and whether a drag holds one: systems that also answer the
// primary button (the view's orbit) leave a drag that the gizmo holds alone.
struct GizmoPointer {
  int hovered = -1;  // 0 to 2 an axis arrow, 3 the ring; -1 none
  bool dragging = false;
};

// World length of the handles of a target at `at` seen from `eye`: `gizmo_size` points on a
// window `window_height` pixels high with a 45° view.
float handle_length(const GizmoOptions& options, framework::Vec3 eye, framework::Vec3 at,
                    int window_height);
// Points that bound what the handles of a target at `at` cover on screen (its centre, the arrow
// tips and heads, the ring), for labels that must stay clear of them.
std::vector<framework::Vec3> handle_bounds(const GizmoOptions& options, framework::Vec3 eye,
                                           framework::Vec3 at, int window_height);

// Parameter along the line (p, unit a) of the point nearest to the ray (o, unit d), and the
// distance between the two; none when they are parallel.
std::optional<std::pair<float, float>> nearest_on_axis(framework::Vec3 o, framework::Vec3 d,
                                                       framework::Vec3 p, framework::Vec3 a);

framework::Plugin transform_gizmo_plugin();

}  // namespace gizmos
