#include "platform/gizmos/transform_gizmo.hpp"

#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "platform/gizmos/gizmos.hpp"
#include "platform/picking/mesh_picking.hpp"

namespace gizmos {

using framework::Entity;
using framework::Vec3;

namespace {

const std::array<Vec3, 3> kAxes{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};

// The handle being dragged: an axis arrow (0 to 2) moves along it, the ring (3) turns about
// the vertical.
constexpr int kRing = 3;

struct Drag {
  int handle = -1;
  float start = 0;  // parameter on the axis, or angle on the ring, where the drag began
  Vec3 centre{};    // the ring's centre
  std::vector<std::tuple<Entity, Vec3, framework::Quat>> starts;
};

render::Color color(Rgba8 c, float alpha) {
  return render::Color::srgb(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha);
}

// World length of the handles: gizmo_size points at the target's distance, for a 45° view.
float handle_length(const GizmoOptions& o, const render::Ray& ray, Vec3 at,
                    const framework::WindowConfig& window) {
  const Vec3 eye{ray.origin.x, ray.origin.y, ray.origin.z};
  const float dist = (at - eye).length();
  return dist * 2.0f * std::tan(0.3927f) * o.gizmo_size / std::max(1, window.height);
}

// Where the ray meets the horizontal plane through `centre`.
std::optional<Vec3> on_ring_plane(Vec3 o, Vec3 d, Vec3 centre) {
  if (std::abs(d.y) < 1e-6f) return std::nullopt;
  const float s = (centre.y - o.y) / d.y;
  if (s <= 0) return std::nullopt;
  return o + d * s;
}

// An axis handle as the user sees it: a shaft `stroke` pixels wide and a solid arrowhead, drawn
// with one-pixel lines side by side across the view. `size` pixels make `len` metres here.
void arrow(Gizmos& g, Vec3 from, Vec3 axis, float len, Vec3 eye, float stroke, float size,
           render::Color c) {
  Vec3 across = axis.cross(from - eye);
  if (across.length() < 1e-6f) {  // the axis points at the viewer: only its head shows
    across = std::abs(axis.y) < 0.9f ? axis.cross(Vec3{0, 1, 0}) : axis.cross(Vec3{1, 0, 0});
  }
  across = across * (1.0f / across.length());
  const float pixel = len / size;
  const Vec3 tip = from + axis * len, base = from + axis * (len * 0.78f);
  const int strands = std::max(1, int(std::lround(stroke)));
  for (int i = 0; i < strands; ++i) {
    const Vec3 side = across * (pixel * (float(i) - float(strands - 1) / 2));
    g.line(from + side, base + side, c, true);
  }
  // The head is three times the shaft's width at its base, filled at half-pixel steps.
  const float half_head = 1.5f * float(strands);
  for (float k = -half_head; k <= half_head; k += 0.5f)
    g.line(base + across * (pixel * k), tip, c, true);
}

float snapped(float v, const std::optional<float>& step) {
  return step && *step > 0 ? std::round(v / *step) * *step : v;
}

void gizmo_system(framework::Sys& sys) {
  auto& w = sys.world();
  const auto* input = w.get_resource<framework::Input>();
  const auto* options = w.get_resource<GizmoOptions>();
  const auto* window = w.get_resource<framework::WindowConfig>();
  auto& drag = sys.local<Drag>();
  if (!input || !options || !window) return;
  const auto ray = picking::cursor_ray(w);
  auto targets = sys.query<const GizmoTarget, const framework::Transform>();
  if (!input->button_down[0] || !ray) drag = {};
  const Vec3 o = ray ? Vec3{ray->origin.x, ray->origin.y, ray->origin.z} : Vec3{};
  const Vec3 d = ray ? Vec3{ray->direction.x, ray->direction.y, ray->direction.z} : Vec3{};
  if (ray && input->button_pressed[0] && !input->ui_wants_mouse) {
    float best = std::numeric_limits<float>::max();
    targets.each([&](Entity, const GizmoTarget&, const framework::Transform& t) {
      const float len = handle_length(*options, *ray, t.translation, *window);
      for (int a = 0; a < 3; ++a) {
        const auto near = nearest_on_axis(o, d, t.translation, kAxes[a]);
        if (!near || near->first < 0 || near->first > len || near->second > 0.1f * len ||
            near->second >= best)
          continue;
        best = near->second;
        drag.handle = a;
        drag.start = near->first;
      }
      if (const auto p = on_ring_plane(o, d, t.translation)) {
        const Vec3 r = *p - t.translation;
        const float off = std::abs(r.length() - len);
        if (off <= 0.1f * len && off < best) {
          best = off;
          drag.handle = kRing;
          drag.centre = t.translation;
          drag.start = std::atan2(-r.z, r.x);
        }
      }
    });
    if (drag.handle >= 0)
      targets.each([&](Entity e, const GizmoTarget&, const framework::Transform& t) {
        drag.starts.emplace_back(e, t.translation, t.rotation);
      });
  }
  if (drag.handle >= 0 && ray && !drag.starts.empty()) {
    if (drag.handle == kRing) {
      if (const auto p = on_ring_plane(o, d, drag.centre)) {
        const Vec3 r = *p - drag.centre;
        const float turn = snapped(std::atan2(-r.z, r.x) - drag.start, options->snap_angle);
        const auto q = framework::Quat::from_axis_angle({0, 1, 0}, turn);
        // Every target turns about its own origin.
        for (const auto& [e, at, rotation] : drag.starts)
          if (auto* t = w.get_mut<framework::Transform>(e)) t->rotation = q * rotation;
      }
    } else if (const auto near =
                   nearest_on_axis(o, d, std::get<1>(drag.starts.front()), kAxes[drag.handle])) {
      const float delta = snapped(near->first - drag.start, options->snap_distance);
      for (const auto& [e, at, rotation] : drag.starts)
        if (auto* t = w.get_mut<framework::Transform>(e))
          t->translation = at + kAxes[drag.handle] * delta;
    }
  }
  if (auto* g = w.get_resource<Gizmos>(); g && ray) {
    targets.each([&](Entity, const GizmoTarget&, const framework::Transform& t) {
      const float len = handle_length(*options, *ray, t.translation, *window);
      auto alpha = [&](int h) {
        return drag.handle == h ? options->highlight_alpha : options->inactive_alpha;
      };
      const Vec3 eye{ray->origin.x, ray->origin.y, ray->origin.z};
      for (int a = 0; a < 3; ++a)
        arrow(*g, t.translation, kAxes[a], len, eye, options->stroke_width, options->gizmo_size,
              color(options->axis_colors[a], alpha(a)));
      g->circle(t.translation, {}, len, color(options->view_color, alpha(kRing)), 48, true);
    });
  }
}

}  // namespace

std::optional<std::pair<float, float>> nearest_on_axis(Vec3 o, Vec3 d, Vec3 p, Vec3 a) {
  const Vec3 w0 = o - p;
  const float b = d.dot(a), dd = d.dot(w0), e = a.dot(w0);
  const float den = 1.0f - b * b;
  if (std::abs(den) < 1e-6f) return std::nullopt;
  const float s = (b * e - dd) / den;  // along the ray
  const float t = (e - b * dd) / den;  // along the axis
  return std::pair{t, ((o + d * s) - (p + a * t)).length()};
}

framework::Plugin transform_gizmo_plugin() {
  return {"TransformGizmoPlugin", [](framework::App& app) {
            app.world().init_resource<GizmoOptions>();
            app.add_systems(framework::kUpdate,
                            framework::system("gizmos::transform_gizmo", gizmo_system));
          }};
}

}  // namespace gizmos
