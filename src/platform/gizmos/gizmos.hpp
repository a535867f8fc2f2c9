#pragma once
// Immediate-mode line gizmos: systems add lines during a frame, the window view draws them and
// they are cleared at the start of the next frame.

#include <vector>

#include "framework/framework.hpp"
#include "platform/render/scene.hpp"

namespace gizmos {

// The default gizmo group's lines; while it is disabled nothing is recorded.
struct Gizmos {
  bool enabled = true;
  std::vector<render::GizmoLine> lines;

  // `on_top` lines are drawn over the scene (handles that must stay visible inside an object).
  void line(framework::Vec3 a, framework::Vec3 b, render::Color color, bool on_top = false);
  // A full circle of `radius` about `center` in the plane spanned by the rotated X and Z axes.
  void circle(framework::Vec3 center, framework::Quat rotation, float radius, render::Color color,
              int segments = 32, bool on_top = false);
};

// The drawer resource, cleared in First.
framework::Plugin gizmo_plugin();

}  // namespace gizmos
