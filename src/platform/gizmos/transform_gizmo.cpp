#include "platform/gizmos/transform_gizmo.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <tuple>
#include <vector>

#include "platform/gizmos/gizmos.hpp"
#include "platform/objects/view_camera.hpp"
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
  // The view at the press: a view that follows the dragged object (the followed vehicle) moves
  // with it, and measured from where it is now the pointer would drag the object on and on.
  std::optional<framework::Transform> view;
};

// The pose of the view the cursor ray comes from (its global transform, as the ray's).
std::optional<framework::Transform> view_pose(framework::World& w) {
  auto q = framework::Query<const camera::FollowCamera>(w, 0, w.change_tick());
  const auto cam = q.single();
  if (!cam) return std::nullopt;
  if (const auto* g = w.get<framework::GlobalTransform>(*cam)) return g->value;
  if (const auto* t = w.get<framework::Transform>(*cam)) return *t;
  return std::nullopt;
}

// `p` seen from `now` as it would be from `then`: the rigid map then * now^-1.
Vec3 as_from(const framework::Transform& then, const framework::Transform& now, Vec3 p,
             bool point) {
  const framework::Quat back{-now.rotation.x, -now.rotation.y, -now.rotation.z, now.rotation.w};
  const Vec3 local = back.rotate(point ? p - now.translation : p);
  return then.rotation.rotate(local) + (point ? then.translation : Vec3{});
}

render::Color color(Rgba8 c, float alpha) {
  return render::Color::srgb(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha);
}

float handle_length(const GizmoOptions& o, const render::Ray& ray, Vec3 at,
                    const framework::WindowConfig& window) {
  return gizmos::handle_length(o, Vec3{ray.origin.x, ray.origin.y, ray.origin.z}, at,
                               window.height);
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

float snapped(float v, bool snapping, const std::optional<float>& step) {
  return snapping && step && *step > 0 ? std::round(v / *step) * *step : v;
}

// The handle nearest to the ray among every target's, within a tenth of the handles' length.
Drag pick_handle(const GizmoOptions& options, const render::Ray& ray,
                 const framework::WindowConfig& window, Vec3 o, Vec3 d, auto& targets) {
  Drag pick;
  float best = std::numeric_limits<float>::max();
  targets.each([&](Entity, const GizmoTarget&, const framework::Transform& t) {
    const float len = handle_length(options, ray, t.translation, window);
    for (int a = 0; a < 3; ++a) {
      const auto near = nearest_on_axis(o, d, t.translation, kAxes[a]);
      if (!near || near->first < 0 || near->first > len || near->second > 0.1f * len ||
          near->second >= best)
        continue;
      best = near->second;
      pick.handle = a;
      pick.start = near->first;
    }
    if (const auto p = on_ring_plane(o, d, t.translation)) {
      const Vec3 r = *p - t.translation;
      const float off = std::abs(r.length() - len);
      if (off <= 0.1f * len && off < best) {
        best = off;
        pick.handle = kRing;
        pick.centre = t.translation;
        pick.start = std::atan2(-r.z, r.x);
      }
    }
  });
  return pick;
}

void gizmo_system(framework::Sys& sys) {
  auto& w = sys.world();
  const auto* input = w.get_resource<framework::Input>();
  const auto* options = w.get_resource<GizmoOptions>();
  const auto* window = w.get_resource<framework::WindowConfig>();
  auto& drag = sys.local<Drag>();
  auto& pointer = w.init_resource<GizmoPointer>();
  if (!input || !options || !window) {
    pointer = {};
    return;
  }
  const auto ray = picking::cursor_ray(w);
  auto targets = sys.query<const GizmoTarget, const framework::Transform>();
  if (!input->button_down[0] || !ray) drag = {};
  Vec3 o = ray ? Vec3{ray->origin.x, ray->origin.y, ray->origin.z} : Vec3{};
  Vec3 d = ray ? Vec3{ray->direction.x, ray->direction.y, ray->direction.z} : Vec3{};
  if (drag.handle >= 0 && drag.view) {
    if (const auto now = view_pose(w)) {
      o = as_from(*drag.view, *now, o, true);
      d = as_from(*drag.view, *now, d, false);
    }
  }
  // Under the pointer: the dragged handle while a drag lasts, else the nearest one in reach.
  int hovered = drag.handle;
  if (ray && drag.handle < 0 && !input->ui_wants_mouse) {
    Drag pick = pick_handle(*options, *ray, *window, o, d, targets);
    hovered = pick.handle;
    if (input->button_pressed[0] && pick.handle >= 0) {
      drag = std::move(pick);
      drag.view = view_pose(w);
      targets.each([&](Entity e, const GizmoTarget&, const framework::Transform& t) {
        drag.starts.emplace_back(e, t.translation, t.rotation);
      });
    }
  }
  pointer = {hovered, drag.handle >= 0};
  if (drag.handle >= 0 && ray && !drag.starts.empty()) {
    if (drag.handle == kRing) {
      if (const auto p = on_ring_plane(o, d, drag.centre)) {
        const Vec3 r = *p - drag.centre;
        const float turn = snapped(std::atan2(-r.z, r.x) - drag.start, options->snapping,
                                   options->snap_angle);
        const auto q = framework::Quat::from_axis_angle({0, 1, 0}, turn);
        // Every target turns about its own origin.
        for (const auto& [e, at, rotation] : drag.starts)
          if (auto* t = w.get_mut<framework::Transform>(e)) t->rotation = q * rotation;
      }
    } else if (const auto near =
                   nearest_on_axis(o, d, std::get<1>(drag.starts.front()), kAxes[drag.handle])) {
      const float delta =
          snapped(near->first - drag.start, options->snapping, options->snap_distance);
      for (const auto& [e, at, rotation] : drag.starts)
        if (auto* t = w.get_mut<framework::Transform>(e))
          t->translation = at + kAxes[drag.handle] * delta;
    }
  }
  if (auto* g = w.get_resource<Gizmos>(); g && ray) {
    const Vec3 eye{ray->origin.x, ray->origin.y, ray->origin.z};
    targets.each([&](Entity, const GizmoTarget&, const framework::Transform& t) {
      const float len = handle_length(*options, *ray, t.translation, *window);
      const float pixel = len / options->gizmo_size;
      // `stroke` strands side by side; an axis arrow or the ring.
      auto draw = [&](int h, render::Color c, float stroke) {
        if (h == kRing) {
          const int strands = std::max(1, int(std::lround(stroke)));
          for (int i = 0; i < strands; ++i)
            g->circle(t.translation, {}, len + pixel * (float(i) - float(strands - 1) / 2), c, 48,
                      true);
        } else {
          arrow(*g, t.translation, kAxes[h], len, eye, stroke, options->gizmo_size, c);
        }
      };
      auto base = [&](int h) { return h == kRing ? options->view_color : options->axis_colors[h]; };
      for (int h = 0; h <= kRing; ++h)
        if (h != hovered)
          draw(h, color(base(h), options->inactive_alpha),
               h == kRing ? 1.0f : options->stroke_width);
      // Last, so that no handle at rest crosses it: opaque, as wide as at rest, inside a faint
      // band of the highlight alpha three times as wide.
      if (hovered >= 0) {
        const float stroke = hovered == kRing ? 1.0f : options->stroke_width;
        draw(hovered, color(options->view_color, options->highlight_alpha),
             3.0f * options->stroke_width);
        draw(hovered, color(base(hovered), 1.0f), stroke);
      }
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

float handle_length(const GizmoOptions& o, Vec3 eye, Vec3 at, int window_height) {
  const float dist = (at - eye).length();
  return dist * 2.0f * std::tan(0.3927f) * o.gizmo_size / float(std::max(1, window_height));
}

std::vector<Vec3> handle_bounds(const GizmoOptions& o, Vec3 eye, Vec3 at, int window_height) {
  const float len = handle_length(o, eye, at, window_height);
  // The widest part, an arrowhead or the highlight band, reaches this far off its axis.
  const float reach = len / o.gizmo_size * 3.0f * std::max(o.stroke_width, 1.0f);
  std::vector<Vec3> points{at};
  for (const Vec3& a : kAxes)
    for (const Vec3& side : kAxes) {
      points.push_back(at + a * len + side * reach);
      points.push_back(at + a * len - side * reach);
    }
  constexpr int kSamples = 16;
  for (int i = 0; i < kSamples; ++i) {
    const float angle = 2.0f * std::numbers::pi_v<float> * float(i) / kSamples;
    const Vec3 r{std::cos(angle), 0, std::sin(angle)};
    points.push_back(at + r * (len + reach));
  }
  return points;
}

framework::Plugin transform_gizmo_plugin() {
  return {"TransformGizmoPlugin", [](framework::App& app) {
            app.world().init_resource<GizmoOptions>();
            app.world().init_resource<GizmoPointer>();
            app.add_systems(framework::kUpdate,
                            framework::system("gizmos::transform_gizmo", gizmo_system));
          }};
}

}  // namespace gizmos
