#include "platform/gizmos/gizmos.hpp"

#include <cmath>

namespace gizmos {

namespace {
render::Vec3 rv(framework::Vec3 v) { return {v.x, v.y, v.z}; }
}  // namespace

void Gizmos::line(framework::Vec3 a, framework::Vec3 b, render::Color color, bool on_top) {
  if (!enabled) return;
  lines.push_back({rv(a), rv(b), color, on_top});
}

void Gizmos::circle(framework::Vec3 center, framework::Quat rotation, float radius,
                    render::Color color, int segments, bool on_top) {
  if (!enabled || segments < 3 || !std::isfinite(radius)) return;
  auto at = [&](int i) {
    const float a =
        2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / static_cast<float>(segments);
    return center + rotation.rotate({radius * std::cos(a), 0.0f, radius * std::sin(a)});
  };
  for (int i = 0; i < segments; ++i) line(at(i), at(i + 1), color, on_top);
}

framework::Plugin gizmo_plugin() {
  return {"GizmoPlugin", [](framework::App& app) {
            app.world().init_resource<Gizmos>();
            app.add_systems(framework::kFirst,
                            framework::system("gizmos::clear", [](framework::Sys& s) {
                              s.resource<Gizmos>().lines.clear();
                            }));
          }};
}

}  // namespace gizmos
