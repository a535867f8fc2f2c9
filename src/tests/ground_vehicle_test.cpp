// The ground vehicle: the drive formulas and modes, and the ugv script's vehicle on Bullet's
// ray-cast vehicle driving forward along its heading and turning left with the left key.
#include <BulletDynamics/Vehicle/btRaycastVehicle.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "frontends/lua/lua_plugin.hpp"
#include "frontends/lua/physics.hpp"
#include "platform/error/error.hpp"
#include "platform/physics/physics.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/plugin.hpp"
#include "vehicles/drone/spy_drone.hpp"
#include "vehicles/drone/vehicle.hpp"
#include "vehicles/drone/vehicle_body.hpp"
#include "vehicles/drone/vehicle_body_internals.hpp"
#include "vehicles/drone/vehicle_setup.hpp"

namespace fs = std::filesystem;
using drone::spy_drone::SpyDroneController;
using framework::Entity;
using framework::Transform;
using framework::Vec3;
using framework::World;

namespace {

constexpr std::uint32_t kFwd = 1u << 0, kBack = 1u << 8, kLeft = 1u << 16, kRight = 1u << 24;

struct Ground {
  World w;
  Entity v;
  // The ground is a large box, or the simulator's own, a half-space.
  explicit Ground(float yaw, bool half_space = false) {
    w.insert_resource(physics::PhysicsContext{});
    w.insert_resource(drone::VehicleBodies{});
    w.insert_resource(vastrel_sim::error::ErrorReporter{});
    w.insert_resource(vastrel_sim::key_bindings::KeyBindings{});
    w.insert_resource(framework::Input{});
    auto vm = lua::create_script_state();
    w.insert_resource(lua::LuaResource{*vm});
    const fs::path assets = fs::path(VSR_TEST_DIR) / ".." / ".." / "assets";
    w.insert_resource(
        lua::physics::VehicleAssets{std::make_shared<render::AssetServer>(assets)});
    if (half_space)
      w.spawn_with(Transform{}, physics::Collider{physics::HalfSpace{{0, 1, 0}}, 1, 0.8f});
    else
      w.spawn_with(Transform::from_xyz(0, -1, 0),
                   physics::Collider{physics::Cuboid{{100, 1, 100}}, 1, 0.8f});
    framework::Commands cmd(&w);
    auto ec = cmd.spawn();
    drone::spawn_spy_drone(ec, 2);
    ec.insert(
        Transform{{0, 0.15f, 0}, framework::Quat::from_axis_angle({0, 1, 0}, yaw), {1, 1, 1}});
    ec.insert(camera::ActiveVehicle{});
    w.apply(cmd);
    v = ec.id();
    lua::physics::load_vehicle_script(w, (assets / "scripts/drones/ugv.lua").string(), "ugv");
    drone::initialize_scene<drone::spy_drone::SpyDroneLoading>(w, "ugv");
    w.resource<lua::physics::VehicleAssets>().server->wait_all();
    drone::initialize_physics<drone::spy_drone::SpyDroneLoading>(w, "ugv");
  }
  void step(int n) {
    for (int i = 0; i < n; ++i) {
      w.increment_change_tick();
      auto& ctx = w.resource<physics::PhysicsContext>();
      ctx.sync_world_to_physics(w);
      drone::sync_vehicle_bodies(w);
      drone::spy_drone::drive_vehicles(w, 1.0 / 64);
      ctx.step(1.0f / 64);
      drone::write_back_vehicle_bodies(w);
      drone::acceleration::update_accelerometer(w, 1.0f / 64);
      drone::spy_drone::update_controller(w, 1.0 / 64);
    }
  }
  void hold(char key, bool down = true) { w.resource<framework::Input>().key_down[key] = down; }
  // Position east, north and heading (yaw from east towards north).
  Vec3 enu_pose() {
    const auto& t = *w.get<Transform>(v);
    const Vec3 f = t.rotation.rotate({0, 0, -1});
    return {-t.translation.z, -t.translation.x, std::atan2(-f.x, -f.z)};
  }
};

}  // namespace

TEST(GroundVehicleControl, Formulas) {
  struct Case {
    std::uint32_t flags;
    float left, right, brake;
  };
  for (const Case& c : {Case{0, 0, 0, 0}, Case{kFwd | kLeft, -0.02f, 0.06f, 0},
                        Case{kFwd | kLeft | kRight, 0.02f, 0.02f, 0},
                        Case{kFwd | kBack, 0.02f, 0.02f, 0.05f}, Case{kRight, 0.04f, -0.04f, 0}}) {
    SpyDroneController ctl;
    if (c.flags != 0) ctl.mode = drone::spy_drone::Tank{1, 1, 1};
    drone::DroneControlValues out;
    const auto cmd = drone::spy_drone::spy_drone_controller_step(ctl, c.flags, out, {});
    EXPECT_FLOAT_EQ(cmd.left, c.left) << c.flags;
    EXPECT_FLOAT_EQ(cmd.right, c.right);
    EXPECT_FLOAT_EQ(cmd.brake, c.brake);
    if (c.flags != 0) {
      EXPECT_TRUE(std::holds_alternative<drone::spy_drone::Keyboard>(ctl.mode));
    }
    ASSERT_EQ(out.values.size(), 8u);
    EXPECT_EQ(out.values[1].name, "fr_throttle");
    EXPECT_FLOAT_EQ(out.values[1].current, cmd.right);
  }
  // Tank values are clamped when used; actuators show zeros with state 0.
  SpyDroneController ctl;
  ctl.mode = drone::spy_drone::Tank{3, -0.5f, -1};
  drone::DroneControlValues out;
  auto cmd = drone::spy_drone::spy_drone_controller_step(ctl, 0, out, {});
  EXPECT_FLOAT_EQ(cmd.left, 0.02f);
  EXPECT_FLOAT_EQ(cmd.right, -0.01f);
  EXPECT_FLOAT_EQ(cmd.brake, 0);
  EXPECT_EQ(out.mode, drone::DroneControlMode::Motors);
  ctl.mode = drone::spy_drone::Actuators{};
  drone::spy_drone::spy_drone_controller_step(ctl, 0, out, {});
  EXPECT_EQ(out.mode, drone::DroneControlMode::Actuators);
  EXPECT_EQ(out.values[0].state, 0);
  // Halted ignores the keys.
  ctl.mode = drone::spy_drone::Halted{};
  cmd = drone::spy_drone::spy_drone_controller_step(ctl, kFwd, out, {});
  EXPECT_FLOAT_EQ(cmd.left, 0);
  EXPECT_EQ(out.mode, drone::DroneControlMode::Disabled);
}

TEST(GroundVehicleDrive, ForwardAlongHeadingAndTurnsLeft) {
  for (float yaw : {0.0f, std::numbers::pi_v<float> / 2}) {
    Ground g(yaw);
    ASSERT_FALSE(g.w.resource<vastrel_sim::error::ErrorReporter>().get());
    ASSERT_EQ(g.w.resource<drone::VehicleBodies>().wheel_count(g.v), 4u);
    g.step(64);  // settle on the suspension
    const Vec3 start = g.enu_pose();
    g.hold('W');
    g.step(64 * 3);
    const Vec3 end = g.enu_pose();
    // Heading yaw in ENU is yaw itself: forward is (cos, sin).
    const float along = (end.x - start.x) * std::cos(yaw) + (end.y - start.y) * std::sin(yaw);
    const float across = -(end.x - start.x) * std::sin(yaw) + (end.y - start.y) * std::cos(yaw);
    EXPECT_GT(along, 0.3f) << yaw;
    EXPECT_LT(std::abs(across), 0.05f * along) << yaw;
    EXPECT_NEAR(end.z, start.z, 0.05f);
    // Forward and left: the heading turns left (positive yaw).
    g.hold('A');
    g.step(64 * 3);
    float turned = g.enu_pose().z - end.z;
    turned = std::remainder(turned, 2 * std::numbers::pi_v<float>);
    EXPECT_GT(turned, 0.2f) << yaw;
    // The wheel meshes follow their wheels, below the chassis.
    const auto& ctl = *g.w.get<SpyDroneController>(g.v);
    ASSERT_EQ(ctl.wheel_entities.size(), 4u);
    EXPECT_LT(g.w.get<Transform>(*ctl.wheel_entities[0])->translation.y, 0.0f);
  }
}

TEST(GroundVehicleDrive, DigitKeysDriveActuators) {
  Ground g(0);
  g.hold('0');
  drone::keyboard_control_actuators(g.w);
  const auto& ctl = *g.w.get<SpyDroneController>(g.v);
  EXPECT_TRUE(std::holds_alternative<drone::spy_drone::Actuators>(ctl.mode));
  for (std::size_t i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(ctl.actuators[i], i == 9 ? 0.04f : 0.0f);
}

// Driven, braked to a stop, then left alone (brake released or held) for a simulated minute:
// the vehicle stays within a millimetre, on a box and on a half-space, and drives off again.
TEST(GroundVehicleDrive, BrakedAfterDrivingStaysPut) {
  for (const bool half_space : {false, true})
    for (const bool held : {false, true}) {
      Ground g(0.3f, half_space);
      ASSERT_FALSE(g.w.resource<vastrel_sim::error::ErrorReporter>().get());
      g.step(64);
      g.hold('W');
      g.step(64 * 2);
      g.hold('W', false);
      g.hold('S');
      g.step(64 * 2);
      g.hold('S', held);
      const Vec3 start = g.w.get<Transform>(g.v)->translation;
      g.step(64 * 60);
      const Vec3 end = g.w.get<Transform>(g.v)->translation;
      EXPECT_LT((end - start).length(), 0.001f) << half_space << held;
      g.hold('S', false);
      g.hold('W');
      g.step(64 * 3);
      EXPECT_GT((g.w.get<Transform>(g.v)->translation - end).length(), 0.3f) << half_space << held;
    }
}

// The wheel records read what the wheels do: a drive given to some wheels reaches those alone,
// driven wheels turn forward, each wheel stands at its own corner below the chassis, and
// asking past the last wheel, or of an entity without wheels, answers nothing.
TEST(GroundVehicleDrive, WheelRecordsFollowTheWheels) {
  Ground g(0);
  auto& bodies = g.w.resource<drone::VehicleBodies>();
  g.step(64);
  auto* raw = drone::bullet_vehicle(bodies, g.v);
  ASSERT_NE(raw, nullptr);
  const drone::WheelDrive one[] = {{0.5f, 0.1f, 0.2f}};
  bodies.drive_wheels(g.v, one, 1.0f / 64);
  EXPECT_FLOAT_EQ(raw->getWheelInfo(0).m_engineForce, 0.5f);
  EXPECT_FLOAT_EQ(raw->getWheelInfo(0).m_steering, 0.1f);
  EXPECT_FLOAT_EQ(raw->getWheelInfo(0).m_brake, 0.2f);
  EXPECT_FLOAT_EQ(raw->getWheelInfo(1).m_engineForce, 0.0f);
  EXPECT_FLOAT_EQ(raw->getWheelInfo(1).m_steering, 0.0f);

  std::array<float, 4> before{}, after{};
  ASSERT_EQ(bodies.wheel_rotations(g.v, before), 4u);
  g.hold('W');
  g.step(64);
  ASSERT_EQ(bodies.wheel_rotations(g.v, after), 4u);
  const Transform& t = *g.w.get<Transform>(g.v);
  std::vector<Vec3> corners;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(after[i], before[i]) << i;
    EXPECT_FLOAT_EQ(after[i], raw->getWheelInfo(static_cast<int>(i)).m_rotation) << i;
    const auto pose = bodies.wheel_pose(g.v, i);
    ASSERT_TRUE(pose) << i;
    EXPECT_LT(pose->position.y, t.translation.y) << i;
    EXPECT_FLOAT_EQ(pose->rotation, after[i]) << i;
    for (const Vec3& c : corners) EXPECT_GT((pose->position - c).length(), 0.1f) << i;
    corners.push_back(pose->position);
  }
  // Both sides turn the same way.
  EXPECT_EQ(after[0] > before[0], after[1] > before[1]);

  const Entity bare = g.w.spawn_with(Transform{});
  struct Case {
    Entity vehicle;
    std::size_t wheel;
  };
  for (const Case& c : {Case{g.v, 4}, Case{bare, 0}, Case{Entity{}, 0}}) {
    EXPECT_FALSE(bodies.wheel_pose(c.vehicle, c.wheel)) << c.wheel;
    std::array<float, 4> out{};
    EXPECT_EQ(bodies.wheel_rotations(c.vehicle, out), c.vehicle == g.v ? 4u : 0u);
    EXPECT_EQ(bodies.wheel_count(c.vehicle), c.vehicle == g.v ? 4u : 0u);
  }
  std::array<float, 2> two{};
  EXPECT_EQ(bodies.wheel_rotations(g.v, two), 2u);
  bodies.drive_wheels(bare, one, 1.0f / 64);  // nothing to drive
}
