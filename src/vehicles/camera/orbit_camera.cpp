#include "vehicles/camera/orbit_camera.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/log.hpp"

namespace camera::orbit_camera {

namespace {

using framework::Quat;
using framework::Vec3;

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();

bool normalised(Vec3& v) {
  const float len = v.length();
  if (!(len > kEpsilon) || !std::isfinite(len)) return false;
  v = v * (1.0f / len);
  return true;
}

Vec3 any_orthogonal(Vec3 v) {
  Vec3 o = std::abs(v.x) < 0.9f ? Vec3{1, 0, 0}.cross(v) : Vec3{0, 1, 0}.cross(v);
  normalised(o);
  return o;
}

Quat from_basis(Vec3 x, Vec3 y, Vec3 z) {
  const float trace = x.x + y.y + z.z;
  Quat q;
  if (trace > 0) {
    const float s = std::sqrt(trace + 1.0f) * 2;
    q = {(y.z - z.y) / s, (z.x - x.z) / s, (x.y - y.x) / s, 0.25f * s};
  } else if (x.x > y.y && x.x > z.z) {
    const float s = std::sqrt(1.0f + x.x - y.y - z.z) * 2;
    q = {0.25f * s, (y.x + x.y) / s, (z.x + x.z) / s, (y.z - z.y) / s};
  } else if (y.y > z.z) {
    const float s = std::sqrt(1.0f + y.y - x.x - z.z) * 2;
    q = {(y.x + x.y) / s, 0.25f * s, (z.y + y.z) / s, (z.x - x.z) / s};
  } else {
    const float s = std::sqrt(1.0f + z.z - x.x - y.y) * 2;
    q = {(z.x + x.z) / s, (z.y + y.z) / s, 0.25f * s, (x.y - y.x) / s};
  }
  return q;
}

Quat normalise(Quat q) {
  const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  return {q.x / n, q.y / n, q.z / n, q.w / n};
}

float cube(float v) { return v * v * v; }

}  // namespace

Quat look_rotation(Vec3 forward, Vec3 up) {
  if (!normalised(forward)) forward = {0, 0, -1};
  if (!normalised(up)) up = {0, 1, 0};
  const Vec3 back = forward * -1.0f;
  Vec3 right = up.cross(back);
  if (!normalised(right)) right = any_orthogonal(up);
  const Vec3 true_up = back.cross(right);
  return normalise(from_basis(right, true_up, back));
}

Quat slerp(Quat a, Quat b, float t) {
  float d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  if (d < 0) {
    b = {-b.x, -b.y, -b.z, -b.w};
    d = -d;
  }
  if (d > 1.0f - kEpsilon) {
    return normalise({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t,
                      a.w + (b.w - a.w) * t});
  }
  const float theta = std::acos(d);
  const float sa = std::sin((1 - t) * theta) / std::sin(theta);
  const float sb = std::sin(t * theta) / std::sin(theta);
  return {a.x * sa + b.x * sb, a.y * sa + b.y * sb, a.z * sa + b.z * sb, a.w * sa + b.w * sb};
}

void apply_gamepad_event(GamepadState& s, const GamepadEvent& e) {
  using K = GamepadEvent::Kind;
  switch (e.kind) {
    case K::LeftStickX:
      s.left_x = e.value;
      break;
    case K::LeftStickY:
      s.left_y = e.value;
      break;
    case K::RightStickX:
      s.right_x = e.value;
      break;
    case K::RightStickY:
      s.right_y = e.value;
      break;
    case K::LeftTrigger:
      s.left_trigger = e.value;
      break;
    case K::RightTrigger:
      s.right_trigger = e.value;
      break;
    case K::Disconnected:
      s = {};
      break;
  }
}

void apply_gamepad_input(GamepadState& s, const std::vector<framework::GamepadInput>& input) {
  using In = framework::GamepadInput::Kind;
  using K = GamepadEvent::Kind;
  for (const auto& change : input) {
    K kind = K::Disconnected;
    switch (change.kind) {
      case In::Connected:
        continue;
      case In::Disconnected:
        kind = K::Disconnected;
        break;
      case In::LeftStickX:
        kind = K::LeftStickX;
        break;
      case In::LeftStickY:
        kind = K::LeftStickY;
        break;
      case In::RightStickX:
        kind = K::RightStickX;
        break;
      case In::RightStickY:
        kind = K::RightStickY;
        break;
      case In::LeftTrigger:
        kind = K::LeftTrigger;
        break;
      case In::RightTrigger:
        kind = K::RightTrigger;
        break;
    }
    apply_gamepad_event(s, {kind, change.value});
  }
}

void gamepad_events(const GamepadState& pad, float dt, std::vector<ControlEvent>& out) {
  if (pad.right_x != 0 || pad.right_y != 0)
    out.push_back(Rotate{-cube(pad.right_x) * 1000 * dt, cube(pad.right_y) * 1000 * dt});
  if (pad.left_x != 0 || pad.left_y != 0)
    out.push_back(Pan{-cube(pad.left_x) * 1000 * dt, cube(pad.left_y) * 1000 * dt});
  if (pad.right_trigger - pad.left_trigger != 0)
    out.push_back(Zoom{(cube(pad.right_trigger) - cube(pad.left_trigger)) * 40 * dt});
}

void apply_event(OrbitCamera& cam, const ControlEvent& event) {
  if (const auto* z = std::get_if<Zoom>(&event)) {
    cam.distance = std::clamp(std::pow(1 + cam.zoom_sensitivity, -z->amount) * cam.distance,
                              cam.min_distance, cam.max_distance);
  } else if (const auto* r = std::get_if<Rotate>(&event)) {
    cam.gimbal_x += cam.rotate_sensitivity * r->dx;
    cam.gimbal_y =
        std::clamp(cam.gimbal_y + cam.rotate_sensitivity * r->dy, cam.min_y_angle, cam.max_y_angle);
  } else if (const auto* p = std::get_if<Pan>(&event)) {
    const float s = std::sin(cam.gimbal_x), c = std::cos(cam.gimbal_x);
    const float k = cam.pan_sensitivity * cam.distance;
    cam.pan_offset.x += (p->dy * s - p->dx * c) * k;
    cam.pan_offset.z += (-p->dx * s - p->dy * c) * k;
  }
}

Vec3 pan_offset_to(const OrbitCamera& cam, Vec3 point) {
  const auto& t = cam.target;
  const Quat back{-t.rotation.x, -t.rotation.y, -t.rotation.z, t.rotation.w};
  const Vec3 local = back.rotate(point - t.translation);
  // A flattened axis of the frame cannot be undone: the pivot stays on its plane there.
  auto unscale = [](float v, float s) { return std::abs(s) > kEpsilon ? v / s : 0.0f; };
  return {unscale(local.x, t.scale.x), unscale(local.y, t.scale.y), unscale(local.z, t.scale.z)};
}

float easing_parameter(float dt) { return std::clamp(1.0f - 10.0f * dt, 0.0f, 1.0f); }

framework::Transform place(OrbitCamera& cam, float dt) {
  cam.last_rotation = slerp(Quat{}, cam.last_rotation, easing_parameter(dt));
  const Quat r = cam.last_rotation * Quat::from_axis_angle({0, 1, 0}, -cam.gimbal_x) *
                 Quat::from_axis_angle({1, 0, 0}, -cam.gimbal_y);
  const Vec3 eye = cam.pan_offset + r.rotate({0, 0, 1}) * cam.distance;
  const Quat look = look_rotation(cam.pan_offset - eye, cam.last_rotation.rotate({0, 1, 0}));
  const auto& t = cam.target;
  framework::Transform out;
  out.translation = t.translation + t.rotation.rotate(t.scale * eye);
  out.rotation = t.rotation * look;
  out.scale = t.scale;
  return out;
}

float frame_seconds(framework::Sys& sys) {
  const auto* time = sys.get_resource<framework::Time<framework::Real>>();
  return time ? time->delta_secs() : 0.0f;
}

MouseMotion mouse_motion(framework::Sys& sys, const framework::Input& input) {
  struct Last {
    bool seen = false;
    double x = 0, y = 0;
  };
  auto& last = sys.local<Last>();
  MouseMotion m;
  if (last.seen) m = {float(input.cursor_x - last.x), float(input.cursor_y - last.y)};
  last = {true, input.cursor_x, input.cursor_y};
  return m;
}

namespace {

void apply_camera_controls(framework::Sys& sys) {
  const auto* input = sys.get_resource<framework::Input>();
  if (!input) return;
  const auto [dx, dy] = mouse_motion(sys, *input);
  if (input->ui_wants_mouse) return;
  std::vector<ControlEvent> events;
  if (input->scroll_y != 0) events.push_back(Zoom{float(input->scroll_y)});
  const bool moved = dx != 0 || dy != 0;
  if (moved && input->button_down[0]) events.push_back(Rotate{dx, dy});
  if (moved && input->button_down[1]) events.push_back(Pan{dx, dy});
  const float dt = frame_seconds(sys);
  auto& pad = sys.local<GamepadState>();
  apply_gamepad_input(pad, input->gamepad);
  gamepad_events(pad, dt, events);
  if (events.empty()) return;
  apply_to_active<OrbitCamera>(sys, events, "vastrel_sim::camera::orbit_camera", "FlyingCameras");
}

void update_camera(framework::Sys& sys) {
  const float dt = frame_seconds(sys);
  bool stop = false;
  sys.query<OrbitCamera>().each([&](framework::Entity e, OrbitCamera& cam) {
    if (stop || !cam.active) {
      stop = true;
      return;
    }
    sys.commands().entity(e).insert(place(cam, dt));
  });
}

}  // namespace

framework::Plugin orbit_camera_plugin() {
  return {
      "vastrel_sim::camera::orbit_camera::OrbitCameraPlugin", [](framework::App& app) {
        framework::register_reflected<OrbitCamera>(app.world(), false);
        app.add_chain(
            framework::kUpdate,
            {framework::system("camera::orbit_camera::apply_camera_controls", apply_camera_controls)
                 .in_set(std::string(kControlsSet)),
             framework::system("camera::orbit_camera::update_camera", update_camera)});
      }};
}

}  // namespace camera::orbit_camera
