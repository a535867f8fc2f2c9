#pragma once
// Immediate-mode line gizmos: systems add lines during a frame; the window view draws them once
// and clears the list.

#include <vector>

#include "framework/math.hpp"
#include "render/scene.hpp"

namespace common {

struct Gizmos {
  bool enabled = true;  // the default gizmo group
  std::vector<render::GizmoLine> lines;
  void line(framework::Vec3 a, framework::Vec3 b, render::Color linear) {
    lines.push_back({{a.x, a.y, a.z}, {b.x, b.y, b.z}, linear});
  }
};

}  // namespace common
