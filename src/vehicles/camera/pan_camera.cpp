#include "vehicles/camera/pan_camera.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/log.hpp"

namespace camera::pan_camera {

namespace {

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
float cube(float v) { return v * v * v; }

}  // namespace

void gamepad_events(const GamepadState& pad, float dt, std::vector<ControlEvent>& out) {
  if (pad.left_x != 0 || pad.left_y != 0)
    out.push_back(Pan{-cube(pad.left_x) * 1000 * dt, cube(pad.left_y) * 1000 * dt});
  if (pad.right_trigger - pad.left_trigger != 0)
    out.push_back(Zoom{(cube(pad.right_trigger) - cube(pad.left_trigger)) * 40 * dt, {}});
}

void apply_event(PanCamera& cam, const ControlEvent& event) {
  if (const auto* p = std::get_if<Pan>(&event)) {
    // Window y grows downwards, the plane's y upwards: the map follows the pointer.
    cam.target.x += cam.zoom * cam.pan_sensitivity * -p->dx;
    cam.target.y += cam.zoom * cam.pan_sensitivity * p->dy;
  } else if (const auto* z = std::get_if<Zoom>(&event)) {
    float next = std::clamp(std::pow(1 + cam.zoom_sensitivity, -z->amount) * cam.zoom, cam.min_zoom,
                            cam.max_zoom);
    // A zoom that underflowed to 0 could never grow again.
    if (!(next > 0) && cam.zoom > 0 && cam.max_zoom > 0)
      next = std::max(cam.min_zoom, std::numeric_limits<float>::min());
    if (z->anchor && cam.zoom != 0) {
      const float k = next / cam.zoom - 1;
      cam.target.x -= k * (z->anchor->x - cam.target.x);
      cam.target.y -= k * (z->anchor->y - cam.target.y);
    }
    cam.zoom = next;
  }
}

std::optional<Vec2> plane_anchor(framework::Vec3 origin, framework::Vec3 direction) {
  const float denom = direction.z;  // the plane's normal is +z
  if (!(std::abs(denom) > kEpsilon)) return std::nullopt;
  const float t = -origin.z / denom;
  if (!(t > kEpsilon)) return std::nullopt;
  return Vec2{origin.x + direction.x * t, origin.y + direction.y * t};
}

std::optional<Vec2> cursor_anchor(const PanCamera& cam, float scale, float cursor_x, float cursor_y,
                                  const PanViewport& viewport) {
  if (cursor_x < 0 || cursor_y < 0 || cursor_x > viewport.width || cursor_y > viewport.height)
    return std::nullopt;
  // The orthographic camera looks down from above its near plane.
  const framework::Vec3 origin{cam.target.x + (cursor_x - viewport.width / 2) * scale,
                               cam.target.y - (cursor_y - viewport.height / 2) * scale, 1000.0f};
  return plane_anchor(origin, {0, 0, -1});
}

namespace {

void apply_camera_controls(framework::Sys& sys) {
  const auto* input = sys.get_resource<framework::Input>();
  if (!input) return;
  const auto [dx, dy] = orbit_camera::mouse_motion(sys, *input);
  std::vector<ControlEvent> events;
  if (input->scroll_y != 0) {
    std::optional<Vec2> anchor;
    const auto* viewport = sys.get_resource<PanViewport>();
    std::vector<const PanCamera*> cams;
    std::vector<float> scales;
    sys.query<const PanCamera, const OrthographicProjection>().each(
        [&](framework::Entity, const PanCamera& c, const OrthographicProjection& p) {
          cams.push_back(&c);
          scales.push_back(p.scale);
        });
    if (viewport && cams.size() == 1)
      anchor = cursor_anchor(*cams[0], scales[0], float(input->cursor_x), float(input->cursor_y),
                             *viewport);
    events.push_back(Zoom{float(input->scroll_y), anchor});
  }
  if ((dx != 0 || dy != 0) && input->button_down[1]) events.push_back(Pan{dx, dy});
  auto& pad = sys.local<GamepadState>();
  orbit_camera::apply_gamepad_input(pad, input->gamepad);
  gamepad_events(pad, orbit_camera::frame_seconds(sys), events);
  if (events.empty()) return;
  orbit_camera::apply_to_active<PanCamera>(sys, events, "vastrel_sim::camera::pan_camera",
                                           "PanCameras");
}

void update_camera(framework::Sys& sys) {
  bool stop = false;
  sys.query<const PanCamera, OrthographicProjection, framework::Transform>().each(
      [&](framework::Entity, const PanCamera& cam, OrthographicProjection& projection,
          framework::Transform& transform) {
        if (stop || !cam.active) {
          stop = true;
          return;
        }
        transform.translation = {cam.target.x, cam.target.y, 0};
        projection.scale = cam.zoom;
      });
}

}  // namespace

framework::Plugin pan_camera_plugin() {
  return {"vastrel_sim::camera::pan_camera::PanCamera2dPlugin", [](framework::App& app) {
            framework::register_reflected<PanCamera>(app.world(), false);
            app.add_chain(framework::kUpdate,
                          {framework::system("camera::pan_camera::apply_camera_controls",
                                             apply_camera_controls),
                           framework::system("camera::pan_camera::update_camera", update_camera)});
          }};
}

}  // namespace camera::pan_camera
