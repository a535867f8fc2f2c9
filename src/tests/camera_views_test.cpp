// The viewer cameras' mathematics: orbit, pan and follow, as tables of inputs and results.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "log_capture.hpp"
#include "platform/key_bindings/key_bindings.hpp"
#include "platform/objects/editable.hpp"
#include "platform/render/gamepad.hpp"
#include "platform/render/scene.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "vehicles/camera/orbit_camera.hpp"
#include "vehicles/camera/pan_camera.hpp"

namespace {

using framework::Quat;
using framework::Vec3;
constexpr float kPi = std::numbers::pi_v<float>;

float angle_of(Quat q) { return 2 * std::acos(std::min(1.0f, std::abs(q.w))); }

TEST(OrbitCamera, EventsMoveTheStateWithinItsLimits) {
  using namespace camera::orbit_camera;
  struct Case {
    const char* what;
    OrbitCamera start;
    ControlEvent event;
    float distance, gimbal_x, gimbal_y, pan_x, pan_z;
  };
  OrbitCamera far;
  far.distance = 10;
  const float gy = OrbitCamera{}.gimbal_y;
  const Case cases[] = {
      {"wheel up", {}, Zoom{1}, 0.5f / 1.1f, 0, gy, 0, 0},
      {"wheel down", {}, Zoom{-1}, 0.55f, 0, gy, 0, 0},
      {"zoom out stops at max", {}, Zoom{-1000}, 4000.0f, 0, gy, 0, 0},
      {"zoom in reaches 0", {}, Zoom{1000}, 0.0f, 0, gy, 0, 0},
      {"rotate sideways", {}, Rotate{100, 0}, 0.5f, 0.3f, gy, 0, 0},
      {"rotate up clamps", {}, Rotate{0, 1000}, 0.5f, 0, 1.4279966f, 0, 0},
      {"rotate down clamps", {}, Rotate{0, -1000}, 0.5f, 0, 0.02f, 0, 0},
      {"pan along x", far, Pan{100, 0}, 10, 0, gy, -1.0f, 0},
      {"pan along z", far, Pan{0, 100}, 10, 0, gy, 0, -1.0f},
  };
  for (const auto& c : cases) {
    OrbitCamera cam = c.start;
    apply_event(cam, c.event);
    EXPECT_NEAR(cam.distance, c.distance, 1e-4f) << c.what;
    EXPECT_NEAR(cam.gimbal_x, c.gimbal_x, 1e-5f) << c.what;
    EXPECT_NEAR(cam.gimbal_y, c.gimbal_y, 1e-5f) << c.what;
    EXPECT_NEAR(cam.pan_offset.x, c.pan_x, 1e-5f) << c.what;
    EXPECT_NEAR(cam.pan_offset.z, c.pan_z, 1e-5f) << c.what;
    EXPECT_EQ(cam.pan_offset.y, 0.0f) << c.what;
  }
}

TEST(OrbitCamera, GamepadGivesFrameRateIndependentEvents) {
  using namespace camera::orbit_camera;
  struct Case {
    const char* what;
    GamepadState pad;
    float gimbal_x, pan_x, distance;
  };
  const Case cases[] = {
      {"right stick full right", {.right_x = 1}, -3.0f, 0, 0.5f},
      {"right stick half right", {.right_x = 0.5f}, -3.0f / 8, 0, 0.5f},
      {"both triggers", {.left_trigger = 1, .right_trigger = 1}, 0, 0, 0.5f},
      {"right trigger", {.right_trigger = 1}, 0, 0, 0.5f * std::pow(1.1f, -40.0f)},
  };
  for (const auto& c : cases) {
    for (int frames : {1, 10, 60}) {
      OrbitCamera cam;
      for (int i = 0; i < frames; ++i) {
        std::vector<ControlEvent> events;
        gamepad_events(c.pad, 1.0f / frames, events);
        for (const auto& e : events) apply_event(cam, e);
      }
      EXPECT_NEAR(cam.gimbal_x, c.gimbal_x, 1e-4f) << c.what << " in " << frames << " frames";
      EXPECT_NEAR(cam.distance, c.distance, 1e-4f) << c.what << " in " << frames << " frames";
    }
  }
  GamepadState pad;
  apply_gamepad_event(pad, {GamepadEvent::Kind::LeftStickX, 0.7f});
  apply_gamepad_event(pad, {GamepadEvent::Kind::RightTrigger, 0.3f});
  EXPECT_EQ(pad.left_x, 0.7f);
  apply_gamepad_event(pad, {GamepadEvent::Kind::Disconnected, 0});
  std::vector<ControlEvent> events;
  gamepad_events(pad, 1.0f, events);
  EXPECT_TRUE(events.empty()) << "a disconnected pad stops the motion";
}

TEST(OrbitCamera, ExtraRotationEasesBackWithoutOvershoot) {
  using namespace camera::orbit_camera;
  struct Case {
    float dt, remaining;
  };
  for (const Case c :
       {Case{0.0f, kPi / 2}, Case{0.05f, kPi / 4}, Case{0.1f, 0}, Case{0.5f, 0}, Case{3.0f, 0}}) {
    OrbitCamera cam;
    cam.last_rotation = Quat::from_axis_angle({0, 1, 0}, kPi / 2);
    place(cam, c.dt);
    EXPECT_NEAR(angle_of(cam.last_rotation), c.remaining, 1e-4f) << "dt " << c.dt;
    // Never past identity: what is left turns the same way.
    if (c.remaining > 0) {
      EXPECT_GT(cam.last_rotation.y, 0) << "dt " << c.dt;
    }
  }
  EXPECT_EQ(easing_parameter(-1.0f), 1.0f);
}

TEST(OrbitCamera, PlacementLooksAtThePivotInTheTargetFrame) {
  using namespace camera::orbit_camera;
  struct Case {
    const char* what;
    framework::Transform target;
    Vec3 pivot;
  };
  framework::Transform turned;
  turned.translation = {1, 2, 3};
  turned.rotation = Quat::from_axis_angle({0, 1, 0}, kPi / 2);
  for (const auto& c :
       {Case{"identity", {}, {0, 0, 0}}, Case{"moved and turned", turned, {1, 2, 3}}}) {
    OrbitCamera cam;
    cam.target = c.target;
    const auto t = place(cam, 0.016f);
    const float g = OrbitCamera{}.gimbal_y;
    // Behind (+z of the target frame) and above the pivot at the distance.
    const Vec3 local{0, 0.5f * std::sin(g), 0.5f * std::cos(g)};
    const Vec3 expected = c.target.apply(local);
    EXPECT_NEAR(t.translation.x, expected.x, 1e-5f) << c.what;
    EXPECT_NEAR(t.translation.y, expected.y, 1e-5f) << c.what;
    EXPECT_NEAR(t.translation.z, expected.z, 1e-5f) << c.what;
    Vec3 to_pivot = c.pivot - t.translation;
    to_pivot = to_pivot * (1.0f / to_pivot.length());
    const Vec3 forward = t.rotation.rotate({0, 0, -1});
    EXPECT_NEAR(forward.dot(to_pivot), 1.0f, 1e-5f) << c.what;
    EXPECT_GT(t.rotation.rotate({0, 1, 0}).y, 0.9f) << c.what;
  }
}

TEST(PanCamera, EventsPanAndZoomAboutTheCursor) {
  using namespace camera::pan_camera;
  const PanCamera city{.zoom = 8, .zoom_sensitivity = 0.1f, .pan_sensitivity = 1};
  struct Case {
    const char* what;
    ControlEvent event;
    float zoom;
    Vec2 target;
  };
  const Case cases[] = {
      {"wheel up about an anchor", Zoom{1, Vec2{10, 0}}, 8 / 1.1f, {10 - 10 / 1.1f, 0}},
      {"wheel up without anchor", Zoom{1, {}}, 8 / 1.1f, {0, 0}},
      {"drag right", Pan{10, 0}, 8, {-80, 0}},
      {"drag down", Pan{0, 10}, 8, {0, 80}},
  };
  for (const auto& c : cases) {
    PanCamera cam = city;
    apply_event(cam, c.event);
    EXPECT_NEAR(cam.zoom, c.zoom, 1e-4f) << c.what;
    EXPECT_NEAR(cam.target.x, c.target.x, 1e-4f) << c.what;
    EXPECT_NEAR(cam.target.y, c.target.y, 1e-4f) << c.what;
  }
  // The anchor stays under the cursor: its offset from the centre scales with the zoom.
  PanCamera cam = city;
  apply_event(cam, Zoom{1, Vec2{10, 0}});
  EXPECT_NEAR((10 - cam.target.x) / cam.zoom, 10.0f / 8, 1e-5f);

  PanCamera open = city;
  open.max_zoom = std::numeric_limits<float>::infinity();
  apply_event(open, Zoom{-100, {}});
  EXPECT_NEAR(open.zoom, 8 * std::pow(1.1f, 100.0f), 1.0f);
  apply_event(open, Zoom{2000, {}});
  EXPECT_GT(open.zoom, 0.0f);
}

TEST(PanCamera, GamepadAndCursorAnchor) {
  using namespace camera::pan_camera;
  for (int frames : {1, 30}) {
    PanCamera cam{.zoom = 8};
    for (int i = 0; i < frames; ++i) {
      std::vector<ControlEvent> events;
      gamepad_events({.left_x = -1, .right_x = 1, .right_y = 1}, 1.0f / frames, events);
      for (const auto& e : events) apply_event(cam, e);
    }
    EXPECT_NEAR(cam.target.x, -8000.0f, 0.05f) << frames << " frames";
    EXPECT_EQ(cam.zoom, 8.0f) << "the right stick does nothing";
  }
  struct Case {
    const char* what;
    Vec3 origin, direction;
    std::optional<Vec2> anchor;
  };
  for (const auto& c : {Case{"straight down", {3, 4, 10}, {0, 0, -1}, Vec2{3, 4}},
                        Case{"slanted", {0, 0, 10}, {1, 0, -1}, Vec2{10, 0}},
                        Case{"parallel", {0, 0, 10}, {1, 0, 0}, std::nullopt},
                        Case{"plane behind", {0, 0, 10}, {0, 0, 1}, std::nullopt}}) {
    const auto a = plane_anchor(c.origin, c.direction);
    ASSERT_EQ(a.has_value(), c.anchor.has_value()) << c.what;
    if (a) {
      EXPECT_NEAR(a->x, c.anchor->x, 1e-5f) << c.what;
      EXPECT_NEAR(a->y, c.anchor->y, 1e-5f) << c.what;
    }
  }
  const PanCamera cam{.zoom = 8, .target = {5, 5}};
  const PanViewport view{800, 600};
  EXPECT_EQ(cursor_anchor(cam, 2, 400, 300, view), (Vec2{5, 5}));
  EXPECT_EQ(cursor_anchor(cam, 2, 500, 200, view), (Vec2{205, 205}));
  EXPECT_FALSE(cursor_anchor(cam, 2, 900, 200, view)) << "cursor outside the window";
}

TEST(FollowCamera, TargetKeepsOnlyTheHeading) {
  struct Case {
    const char* what;
    Quat vehicle;
    Vec3 heading;
  };
  const Quat yaw = Quat::from_axis_angle({0, 1, 0}, kPi / 2);
  const Quat nose_down = Quat::from_axis_angle({1, 0, 0}, -kPi / 6);
  const Quat roll = Quat::from_axis_angle({0, 0, 1}, 0.4f);
  for (const auto& c :
       {Case{"level", {}, {0, 0, -1}}, Case{"pitched nose-down 30 degrees", nose_down, {0, 0, -1}},
        Case{"turned left, pitched and rolled", yaw * nose_down * roll, {-1, 0, 0}},
        Case{"pointing straight up", Quat::from_axis_angle({1, 0, 0}, kPi / 2), {0, 0, -1}}}) {
    framework::Transform vehicle{{4, 5, 6}, c.vehicle, {2, 2, 2}};
    const auto t = camera::follow_target(vehicle);
    const Vec3 f = t.rotation.rotate({0, 0, -1}), up = t.rotation.rotate({0, 1, 0});
    EXPECT_NEAR(f.x, c.heading.x, 1e-5f) << c.what;
    EXPECT_NEAR(f.y, c.heading.y, 1e-5f) << c.what;
    EXPECT_NEAR(f.z, c.heading.z, 1e-5f) << c.what;
    EXPECT_NEAR(up.y, 1.0f, 1e-5f) << c.what;
    EXPECT_EQ(t.translation, (Vec3{4, 5, 6})) << c.what;
    EXPECT_EQ(t.scale, (Vec3{2, 2, 2})) << c.what;
  }
}

TEST(FollowCamera, SunFollowsTheDaylightAngle) {
  struct Case {
    float angle;
    Vec3 position;
    float illuminance;
  };
  for (const auto& c : {Case{0, {0, 1, 0}, 10000}, Case{-0.5f, {0, 0.87758f, -0.47943f}, 7701.5f},
                        Case{kPi / 2 + 0.01f, {0, -0.0099998f, 0.99995f}, 0},
                        Case{kPi, {0, -1, 0}, 0}, Case{3 * kPi / 2 - 0.01f, {0, -0.01f, -1}, 0}}) {
    const auto sun = camera::sun_for(c.angle);
    EXPECT_NEAR(sun.position.y, c.position.y, 1e-3f) << c.angle;
    EXPECT_NEAR(sun.position.z, c.position.z, 1e-3f) << c.angle;
    EXPECT_NEAR(sun.illuminance, c.illuminance, 0.5f) << c.angle;
  }
  EXPECT_NEAR(angle_of(camera::sun_for(0).rotation), 0, 1e-6f);
}

TEST(FollowCamera, VehicleSwitchingOrder) {
  using camera::VehicleIndex;
  const framework::Entity a{1, 1}, b{2, 1}, c{3, 1}, d{4, 1};
  std::vector<std::pair<framework::Entity, VehicleIndex>> vehicles = {
      {a, {7}}, {b, {2}}, {c, {5}}, {d, {5}}};
  camera::sort_for_switching(vehicles);
  const std::vector<framework::Entity> order = {b, d, c, a};  // equal indices: larger first
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(vehicles[i].first, order[i]) << i;

  struct Case {
    const char* what;
    std::optional<std::size_t> current;
    std::size_t count;
    bool previous, next;
    std::size_t chosen;
  };
  for (const auto& s : {Case{"next from the first", 0, 3, false, true, 1},
                        Case{"next from the last wraps", 2, 3, false, true, 0},
                        Case{"previous from the first wraps", 0, 3, true, false, 2},
                        Case{"both cancel out", 1, 3, true, true, 1},
                        Case{"none active, next", std::nullopt, 3, false, true, 1},
                        Case{"none active, one vehicle", std::nullopt, 1, false, true, 0},
                        Case{"none active, no key", std::nullopt, 3, false, false, 0}}) {
    EXPECT_EQ(camera::switch_position(s.current, s.count, s.previous, s.next), s.chosen) << s.what;
  }
}

// The plug-ins in an application: keys switch vehicles, the follow camera takes the vehicle's
// heading, and the wheel zooms only while the cameras met first are active.
class CameraApp : public ::testing::Test {
 protected:
  void SetUp() override {
    app.add_plugin(framework::default_plugins({.primary_window = std::nullopt}));
    app.add_plugin(vastrel_sim::key_bindings::key_bindings_plugin());
    app.add_plugin(camera::follow_camera_plugin());
    app.update();
  }
  void frame(std::initializer_list<int> keys = {}, double scroll = 0) {
    auto& in = app.world().resource<framework::Input>();
    in = framework::Input{};
    for (int k : keys) in.key_down[k] = in.key_pressed[k] = true;
    in.scroll_y = scroll;
    app.update();
  }
  std::vector<framework::Entity> active_vehicles() {
    std::vector<framework::Entity> out;
    framework::Query<const camera::ActiveVehicle>(app.world(), 0, 0)
        .each([&](framework::Entity e, const camera::ActiveVehicle&) { out.push_back(e); });
    return out;
  }
  framework::Entity follow_camera() {
    std::vector<framework::Entity> out;
    framework::Query<const camera::FollowCamera>(app.world(), 0, 0)
        .each([&](framework::Entity e, const camera::FollowCamera&) { out.push_back(e); });
    EXPECT_EQ(out.size(), 1u);
    return out.at(0);
  }
  framework::App app;
};

TEST_F(CameraApp, KeysSwitchVehiclesInIndexOrder) {
  namespace keys = vastrel_sim::key_bindings::keys;
  auto& w = app.world();
  const auto cam = follow_camera();
  EXPECT_TRUE(w.get<render::Camera>(cam)->active) << "no vehicle yet: it orbits the map centre";
  frame({keys::kPeriod});
  EXPECT_TRUE(active_vehicles().empty());

  framework::Transform pitched;
  pitched.rotation =
      Quat::from_axis_angle({0, 1, 0}, kPi / 2) * Quat::from_axis_angle({1, 0, 0}, -0.5f);
  const auto v7 = w.spawn_with(camera::VehicleIndex{7}, framework::Transform{});
  const auto v2 = w.spawn_with(camera::VehicleIndex{2}, pitched);
  const auto v5 = w.spawn_with(camera::VehicleIndex{5}, framework::Transform{});
  frame();  // none active: the first in order becomes active without a key
  frame();
  EXPECT_EQ(active_vehicles(), std::vector{v2});
  EXPECT_TRUE(w.get<render::Camera>(cam)->active);
  const Vec3 f = w.get<camera::orbit_camera::OrbitCamera>(cam)->target.rotation.rotate({0, 0, -1});
  EXPECT_NEAR(f.x, -1.0f, 1e-5f);
  EXPECT_NEAR(f.y, 0.0f, 1e-5f);

  for (auto expected : {v5, v7, v2}) {
    frame({keys::kPeriod});
    EXPECT_EQ(active_vehicles(), std::vector{expected});
  }
  frame({keys::kComma});
  EXPECT_EQ(active_vehicles(), std::vector{v7});
  frame({keys::kEscape});
  EXPECT_FALSE(w.resource<camera::CameraFollowState>().following);
  EXPECT_EQ(active_vehicles(), std::vector{v7}) << "the vehicle keeps its marker";
  // Two marked vehicles count as none: the first in order becomes the only one.
  w.insert(v5, camera::ActiveVehicle{});
  frame();
  frame();
  EXPECT_EQ(active_vehicles(), std::vector{v2});
  // A vehicle spawned later takes the view, whatever was active, followed or looked at before
  // (a house picked in the Scene list pans the camera onto it).
  frame({keys::kEscape});
  w.get_mut<camera::orbit_camera::OrbitCamera>(cam)->pan_offset = {40, 0, 12};
  const auto v9 = w.spawn_with(camera::VehicleIndex{9}, framework::Transform::from_xyz(3, 1, 3));
  frame();
  frame();
  EXPECT_EQ(active_vehicles(), std::vector{v9});
  EXPECT_TRUE(w.resource<camera::CameraFollowState>().following);
  EXPECT_EQ(w.get<camera::orbit_camera::OrbitCamera>(cam)->pan_offset, (Vec3{}));
  EXPECT_EQ(w.get<camera::orbit_camera::OrbitCamera>(cam)->target.translation, (Vec3{3, 1, 3}));
}

TEST_F(CameraApp, WheelZoomsActiveOrbitCamerasAndWarnsAboutSeveral) {
  test::LogCapture log("vastrel_sim::camera::orbit_camera");
  auto& w = app.world();
  const auto first = follow_camera();
  const auto second = w.spawn_with(camera::orbit_camera::OrbitCamera{});
  // Without vehicles the follow camera frames the (empty) map.
  const float framed = w.get<camera::orbit_camera::OrbitCamera>(first)->distance;
  frame({}, 1);
  EXPECT_NEAR(w.get<camera::orbit_camera::OrbitCamera>(first)->distance, framed / 1.1f, 1e-4f);
  EXPECT_NEAR(w.get<camera::orbit_camera::OrbitCamera>(second)->distance, 0.5f / 1.1f, 1e-5f);
  EXPECT_EQ(log.count("found 2 active FlyingCameras, only 1 expected"), 1);
  EXPECT_TRUE(w.has<framework::Transform>(second)) << "placement gives it a transform";

  w.get_mut<camera::orbit_camera::OrbitCamera>(first)->active = false;
  frame({}, 1);
  EXPECT_NEAR(w.get<camera::orbit_camera::OrbitCamera>(second)->distance, 0.5f / 1.1f, 1e-5f)
      << "an inactive camera met first stops the system";
}

TEST_F(CameraApp, WithoutVehiclesTheViewOrbitsTheMapCentre) {
  auto& w = app.world();
  const auto cam = follow_camera();
  // The empty world: a live view at a distance that shows a street, not 0.5 m from the origin.
  EXPECT_TRUE(w.get<render::Camera>(cam)->active);
  EXPECT_FLOAT_EQ(w.get<camera::orbit_camera::OrbitCamera>(cam)->distance, 30.0f);
  // A map arrives: the view turns to its middle and backs off until all of it is in view.
  w.spawn_with(framework::Transform::from_xyz(-100, 0, 0), editor::Editable{});
  w.spawn_with(framework::Transform::from_xyz(100, 0, 40), editor::Editable{});
  frame();
  const auto& orbit = *w.get<camera::orbit_camera::OrbitCamera>(cam);
  EXPECT_EQ(orbit.target.translation, (framework::Vec3{0, 0, 20}));
  const float radius = std::sqrt(100.0f * 100.0f + 20.0f * 20.0f);
  EXPECT_NEAR(orbit.distance, camera::framing_distance(radius), 1e-3f);
  EXPECT_GT(orbit.distance, radius * 2);
  // The wheel zooms it, and what the user chose stays when the map grows a little.
  frame({}, 1);
  const float zoomed = w.get<camera::orbit_camera::OrbitCamera>(cam)->distance;
  EXPECT_NEAR(zoomed, camera::framing_distance(radius) / 1.1f, 1e-3f);
  w.spawn_with(framework::Transform::from_xyz(300, 0, 20), editor::Editable{});
  frame();
  EXPECT_EQ(w.get<camera::orbit_camera::OrbitCamera>(cam)->distance, zoomed);
}

TEST(Gamepad, WindowChangesBecomeTheCamerasStickAndTriggerState) {
  using In = framework::GamepadInput;
  // What the window back end reports between two snapshots of a pad.
  std::vector<In> changes;
  render::GamepadSnapshot none, resting{true, {}}, pushed{true, {0, 0, 1.0f, -0.5f, 0, 0.75f}};
  render::gamepad_changes(2, none, resting, changes);
  EXPECT_EQ(changes, (std::vector<In>{{2, In::Kind::Connected, 0}}));
  changes.clear();
  render::gamepad_changes(2, resting, pushed, changes);
  EXPECT_EQ(changes, (std::vector<In>{{2, In::Kind::RightStickX, 1.0f},
                                      {2, In::Kind::RightStickY, -0.5f},
                                      {2, In::Kind::RightTrigger, 0.75f}}));
  // A stick at rest reads a little off centre: that is centred.
  EXPECT_EQ(render::stick_value(0.05f), 0.0f);
  EXPECT_EQ(render::stick_value(-0.4f), -0.4f);

  // The cameras' state follows those changes; a disconnection stops every motion.
  camera::orbit_camera::GamepadState pad;
  camera::orbit_camera::apply_gamepad_input(pad, changes);
  EXPECT_EQ(pad.right_x, 1.0f);
  EXPECT_EQ(pad.right_y, -0.5f);
  EXPECT_EQ(pad.right_trigger, 0.75f);
  std::vector<camera::orbit_camera::ControlEvent> events;
  camera::orbit_camera::gamepad_events(pad, 0.5f, events);
  EXPECT_EQ(events.size(), 2u) << "a rotation from the right stick and a zoom from the trigger";
  changes.clear();
  render::gamepad_changes(2, pushed, none, changes);
  EXPECT_EQ(changes, (std::vector<In>{{2, In::Kind::Disconnected, 0}}));
  camera::orbit_camera::apply_gamepad_input(pad, changes);
  events.clear();
  camera::orbit_camera::gamepad_events(pad, 0.5f, events);
  EXPECT_TRUE(events.empty());
}

}  // namespace
