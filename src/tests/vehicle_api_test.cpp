// The vehicles reached through the script front end: the map and object operations spawn
// vehicles as their own spawn path does and write commands into their controllers.
#include <gtest/gtest.h>

#include "frontends/lua/lua_plugin.hpp"
#include "platform/physics/physics.hpp"
#include "platform/records/object_id.hpp"
#include "test_quad.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/builder.hpp"
#include "vehicles/drone/commands.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/plugin.hpp"
#include "vehicles/drone/spy_drone.hpp"
#include "vehicles/drone/vehicle.hpp"
#include "vehicles/urdf/robot.hpp"
#include "world/goal/goal.hpp"

using namespace api;
using namespace records;
using namespace lua;
using drone::crazyflie::ControllerMode;
using drone::crazyflie::CrazyflieController;
using framework::Entity;
using framework::Transform;
using framework::World;

namespace {

constexpr double kDt = 1.0 / 64.0;

struct Sim {
  World w;
  std::shared_ptr<LuaVm> vm;
  Entity box;
  Sim() {
    w.insert_resource(physics::PhysicsContext{});
    w.insert_resource(drone::VehicleBodies{});
    w.resource<physics::PhysicsContext>().config.gravity = {0, -9.81f, 0};
    w.spawn_with(Transform::from_xyz(0, -1, 0), physics::Collider{physics::Cuboid{{100, 1, 100}}});
    box = w.spawn_with(Transform::from_xyz(5, 1, 5), physics::Collider{physics::Cuboid{{1, 1, 1}}},
                       vastrel_sim::SpawnedObject::Obstacle);
    auto created = create_script_state();
    if (!created) ADD_FAILURE() << created.error();
    vm = *created;
  }
  Json eval(const std::string& code) {
    auto r = eval_script(*vm, w, EvalParams{code, Json{{"box", serialize_object_id(box)}}});
    return r ? *r : Json{{"error", r.error()}};
  }
  std::string error(const std::string& code) {
    const Json r = eval(code);
    return r.is_object() && r.contains("error") ? r["error"].get<std::string>() : "<ok>";
  }
  Entity spawn(const std::string& code) {
    const Json r = eval(code);
    if (!r.is_string()) {
      ADD_FAILURE() << r.dump();
      return Entity{};
    }
    auto e = parse_object_id(r.get<std::string>());
    EXPECT_TRUE(e) << r.dump();
    return e.value_or(Entity{});
  }
  // What the uav script's on_load builds: a small body and four rotors.
  void build_quad(Entity v) {
    vsr_test::build_test_quad(w, v);
    w.remove<drone::crazyflie::CrazyflieDroneLoading>(v);
  }
  void step(int n) {
    for (int i = 0; i < n; ++i) {
      w.increment_change_tick();
      auto& ctx = w.resource<physics::PhysicsContext>();
      ctx.sync_world_to_physics(w);
      drone::sync_vehicle_bodies(w);
      ctx.step(static_cast<float>(kDt));
      drone::write_back_vehicle_bodies(w);
      drone::acceleration::update_accelerometer(w, static_cast<float>(kDt));
      drone::crazyflie::update_propellers(w, kDt);
      drone::crazyflie::update_controller(w, kDt);
    }
  }
  static std::string q(Entity e) { return "'" + serialize_object_id(e) + "'"; }
};

void expect_near(const Json& v, float x, float y, float z, float tol, const std::string& what) {
  ASSERT_TRUE(v.is_object()) << what << ": " << v.dump();
  EXPECT_NEAR(v["x"].get<double>(), x, tol) << what;
  EXPECT_NEAR(v["y"].get<double>(), y, tol) << what;
  EXPECT_NEAR(v["z"].get<double>(), z, tol) << what;
}

}  // namespace

TEST(VehicleApi, SpawnedQuadrotorFliesToACommandedPosition) {
  Sim s;
  const Entity v =
      s.spawn("return sim.map.spawn_uav({robot_id = 3, position = {x = 0, y = 0, z = 0.5}})");
  // The quadrotor's own spawn bundle, waiting for its kind's set-up.
  EXPECT_TRUE(s.w.has<drone::crazyflie::CrazyflieDroneLoading>(v));
  EXPECT_TRUE(s.w.has<physics::RigidBody>(v));
  EXPECT_EQ(s.w.get<framework::Name>(v)->value, "Crazyflie");
  EXPECT_EQ(s.eval("return sim.object.get_robot_id(" + Sim::q(v) + ")"), 3);
  EXPECT_EQ(s.eval("return sim.object.get_object_group(" + Sim::q(v) + ")"), "vehicle");
  expect_near(s.eval("return sim.object.position(" + Sim::q(v) + ")"), 0, 0, 0.5f, 1e-5f, "spawn");
  s.build_quad(v);
  s.step(64);
  EXPECT_EQ(
      s.error("sim.object.position_control(" + Sim::q(v) + ", {z = 1.5, x = 2, y = -1, xy = 0})"),
      "<ok>");
  EXPECT_EQ(s.w.get<CrazyflieController>(v)->mode, ControllerMode::Position);
  s.step(64 * 8);
  expect_near(s.eval("return sim.object.position(" + Sim::q(v) + ")"), 2, -1, 1.5f, 0.25f,
              "after flight");
  expect_near(s.eval("return sim.object.linear_velocity(" + Sim::q(v) + ")"), 0, 0, 0, 0.2f,
              "hovering");
}

TEST(VehicleApi, ControllerCommands) {
  Sim s;
  const Entity uav = s.spawn("return sim.map.spawn_uav({robot_id = 1})");
  const Entity ugv = s.spawn("return sim.map.spawn_ugv({robot_id = 2})");
  EXPECT_TRUE(s.w.has<drone::spy_drone::SpyDroneLoading>(ugv));
  EXPECT_EQ(s.w.get<framework::Name>(ugv)->value, "Spy Drone");
  EXPECT_EQ(s.eval("return sim.object.get_robot_id(" + Sim::q(ugv) + ")"), 2);
  // The controllers that the vehicles' set-up would add.
  s.w.insert(uav, CrazyflieController{});
  s.w.insert(ugv, drone::spy_drone::SpyDroneController{});
  const Entity arm = s.w.spawn_with(Transform{}, drone::urdf::UrdfRobotController{{}, {0, 0}});
  const std::string u = Sim::q(uav), g = Sim::q(ugv), a = Sim::q(arm);
  struct Case {
    std::string code, error;
  };
  const Case cases[] = {
      {"sim.object.position_control(ARGS.box, {z = 1, x = 0, y = 0, xy = 0})",
       "entity doesn't support position control"},
      {"sim.object.velocity_control(" + g + ", {z = 1, vxy = 0, vx = 0, vy = 0})",
       "entity doesn't support velocity control"},
      {"sim.object.attitude_control(ARGS.box, {z = 1, vxy = 0, zx = 0, yz = 0})",
       "entity doesn't support attitude control"},
      {"sim.object.actuator_control(ARGS.box, {1, 2, 3, 4})",
       "entity doesn't support actuator control"},
      {"sim.object.actuator_control(" + u + ", {1, 2, 3})", "expected 4 actuator values, got 3"},
      {"sim.object.actuator_control(" + g + ", {1, 2, 3, 4})",
       "expected 12 actuator values, got 4"},
      {"sim.object.actuator_control(" + a + ", {1, 2, 3})", "expected 2 actuator values, got 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.error(c.code), c.error) << c.code;
  // A count failure changes neither mode nor values.
  EXPECT_EQ(s.w.get<CrazyflieController>(uav)->mode, ControllerMode::Keyboard);
  EXPECT_TRUE(std::holds_alternative<drone::spy_drone::Keyboard>(
      s.w.get<drone::spy_drone::SpyDroneController>(ugv)->mode));

  EXPECT_EQ(s.error("sim.object.velocity_control(" + u + ", {z = 2, vxy = 0.5, vx = 1, vy = -1})"),
            "<ok>");
  const auto& c = *s.w.get<CrazyflieController>(uav);
  EXPECT_EQ(c.mode, ControllerMode::Velocity);
  EXPECT_EQ(c.setpoint.altitude, 2.0);
  EXPECT_EQ(c.setpoint.yaw_rate, 0.5);
  EXPECT_EQ(c.setpoint.forward, 1.0);
  EXPECT_EQ(c.setpoint.lateral, -1.0);
  EXPECT_EQ(s.error("sim.object.actuator_control(" + u + ", {1, 2, 3, 4})"), "<ok>");
  EXPECT_EQ(c.mode, ControllerMode::Motors);
  EXPECT_EQ(c.actuators, (std::array<float, 4>{1, 2, 3, 4}));
  // Disabled stays disabled; the set points are still written.
  s.w.get_mut<CrazyflieController>(uav)->mode = ControllerMode::Disabled;
  EXPECT_EQ(s.error("sim.object.attitude_control(" + u + ", {z = 3, vxy = 0, zx = 0.1, yz = 0.2})"),
            "<ok>");
  EXPECT_EQ(c.mode, ControllerMode::Disabled);
  EXPECT_FLOAT_EQ(c.setpoint.roll, 0.2f);
  EXPECT_EQ(s.error("sim.object.actuator_control(" + u + ", {0, 0, 0, 0})"), "<ok>");
  EXPECT_EQ(c.mode, ControllerMode::Disabled);

  EXPECT_EQ(
      s.error("sim.object.actuator_control(" + g + ", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})"),
      "<ok>");
  auto& spy = *s.w.get_mut<drone::spy_drone::SpyDroneController>(ugv);
  EXPECT_TRUE(std::holds_alternative<drone::spy_drone::Actuators>(spy.mode));
  EXPECT_EQ(spy.actuators[11], 12.0f);
  spy.mode = drone::spy_drone::Halted{};
  EXPECT_EQ(s.error("sim.object.actuator_control(" + g + ", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})"),
            "<ok>");
  EXPECT_TRUE(std::holds_alternative<drone::spy_drone::Halted>(spy.mode));
  EXPECT_EQ(spy.actuators[11], 0.0f);

  EXPECT_EQ(s.error("sim.object.actuator_control(" + a + ", {0.5, -0.5})"), "<ok>");
  EXPECT_EQ(s.w.get<drone::urdf::UrdfRobotController>(arm)->velocities,
            (std::vector<float>{0.5f, -0.5f}));
}

TEST(VehicleApi, GoalsGetTheirGoalComponent) {
  Sim s;
  const Entity g = s.spawn("return sim.map.spawn_goal({height = 3, radius = 0.5, active = false})");
  const auto* goal = s.w.get<goal::Goal>(g);
  ASSERT_TRUE(goal);
  EXPECT_FALSE(goal->is_active);
  EXPECT_EQ(goal->height, 3.0f);
  EXPECT_EQ(goal->radius, 0.5f);
}
