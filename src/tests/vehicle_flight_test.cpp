// The quadrotor in flight: rotor slewing and forces, the controller's loops, and the closed
// loop on Bullet (hover, position control, the signs of attitude commands).
#include <btBulletDynamicsCommon.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "platform/physics/physics.hpp"
#include "test_quad.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/builder.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/plugin.hpp"
#include "vehicles/drone/vehicle.hpp"

using drone::crazyflie::ControllerMode;
using drone::crazyflie::CrazyflieController;
using drone::crazyflie::RotorDynData;
using drone::crazyflie::RotorSimData;
using framework::Entity;
using framework::Transform;
using framework::Vec3;
using framework::World;

namespace {

constexpr double kDt = 1.0 / 64.0;

// The quadrotor of assets/scripts/drones/uav.lua: rotors front left, front right, rear left,
// rear right; the diagonals spin the same way.
struct Flight {
  World w;
  Flight() {
    w.insert_resource(physics::PhysicsContext{});
    w.insert_resource(drone::VehicleBodies{});
    w.resource<physics::PhysicsContext>().config.gravity = {0, -9.81f, 0};
    w.spawn_with(Transform::from_xyz(0, -1, 0), physics::Collider{physics::Cuboid{{100, 1, 100}}});
  }
  Entity quad(Transform at) {
    framework::Commands cmd(&w);
    auto ec = cmd.spawn();
    drone::spawn_crazyflie_drone(ec, 1);
    ec.insert(at);
    w.apply(cmd);
    const Entity v = ec.id();
    vsr_test::build_test_quad(w, v);
    return v;
  }
  void step(int n = 1) {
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
  const Transform& pose(Entity e) { return *w.get<Transform>(e); }
  CrazyflieController& ctl(Entity e) { return *w.get_mut<CrazyflieController>(e); }
};

Vec3 enu(const Transform& t) { return {-t.translation.z, -t.translation.x, t.translation.y}; }

}  // namespace

TEST(RotorPhysics, SlewAndForces) {
  World w;
  const Entity body =
      w.spawn_with(Transform{}, drone::ExternalForce{{1, 1, 1}, {1, 1, 1}}, CrazyflieController{});
  RotorSimData sim;
  sim.shaft_axis = {0, 1, 0};
  sim.center_of_thrust = {0.1f, 0.014f, 0};
  sim.thrust_constant = 1e-3f;
  sim.torque_constant = 1.0f;
  sim.max_velocity = 400;
  sim.max_torque = 1000;
  sim.direction = -1;
  sim.drone_entity = body;
  const Entity rotor = w.spawn_with(Transform{}, sim, RotorDynData{100, 0, 0});
  // As the builder does: a drone lists its rotors in rotor number order.
  w.get_mut<CrazyflieController>(body)->rotors.push_back(rotor);
  drone::crazyflie::update_propellers(w, kDt);
  EXPECT_DOUBLE_EQ(w.get<RotorDynData>(rotor)->current_velocity, 15.625);
  for (int i = 0; i < 6; ++i) drone::crazyflie::update_propellers(w, kDt);
  const auto& dyn = *w.get<RotorDynData>(rotor);
  EXPECT_DOUBLE_EQ(dyn.current_velocity, 100.0);
  EXPECT_LT(dyn.current_position, 0.0);  // "cw" turns the mesh the other way
  const auto& f = *w.get<drone::ExternalForce>(body);
  EXPECT_FLOAT_EQ(f.force.y, 1e-3f * 100 * 100);
  // Lever arm 0.1 along x: thrust up turns about +z; drag torque (limited to max_torque)
  // turns with the spin's opposite about the shaft.
  EXPECT_FLOAT_EQ(f.torque.z, 0.1f * 10.0f);
  EXPECT_FLOAT_EQ(f.torque.y, 1000.0f);
  // Slowing down, and a rotor at rest pushes nothing.
  w.get_mut<RotorDynData>(rotor)->target_velocity = 0;
  for (int i = 0; i < 7; ++i) drone::crazyflie::update_propellers(w, kDt);
  EXPECT_EQ(w.get<RotorDynData>(rotor)->current_velocity, 0.0);
  EXPECT_EQ(w.get<drone::ExternalForce>(body)->force, Vec3{});
}

// Tilted drones with rotors at different speeds, one drone's rotors not all in one run of
// entities: each drone's force and torque are its rotors' thrusts and torques turned into the
// world by its own pose, whatever order the rotors come in.
TEST(RotorPhysics, TiltedDronesSumTheirOwnRotors) {
  World w;
  struct Case {
    framework::Quat pose;
    Entity body;
  };
  std::vector<Case> drones{
      {framework::Quat::from_axis_angle({1, 0, 0}, 0.5f) *
           framework::Quat::from_axis_angle({0, 0, 1}, -0.3f),
       {}},
      {framework::Quat::from_axis_angle({0, 1, 0}, 2.0f) *
           framework::Quat::from_axis_angle({1, 0, 0}, -0.2f),
       {}}};
  for (Case& d : drones)
    d.body = w.spawn_with(Transform{{1, 2, 3}, d.pose, {1, 1, 1}}, drone::ExternalForce{},
                          CrazyflieController{});
  struct Rotor {
    std::size_t drone;
    Vec3 at;
    std::int8_t direction;
    double speed;
  };
  const Rotor rotors[] = {{0, {0.03f, 0.01f, 0.03f}, 1, 300},  {0, {-0.03f, 0.01f, 0.03f}, -1, 350},
                          {1, {0.05f, 0.0f, -0.02f}, 1, 120},  {1, {-0.05f, 0.02f, 0.0f}, -1, 90},
                          {0, {0.0f, 0.01f, -0.04f}, -1, 200}, {1, {0.0f, 0.0f, 0.06f}, 1, 0}};
  Vec3 force[2]{}, torque[2]{};
  for (const Rotor& r : rotors) {
    RotorSimData sim;
    sim.shaft_axis = {0, 1, 0};
    sim.center_of_thrust = r.at;
    sim.thrust_constant = 2e-6f;
    sim.torque_constant = 1e-8f;
    sim.max_velocity = 400;
    sim.max_torque = 1;
    sim.direction = r.direction;
    sim.drone_entity = drones[r.drone].body;
    const Entity rotor = w.spawn_with(Transform{}, sim, RotorDynData{r.speed, r.speed, 0});
    w.get_mut<CrazyflieController>(drones[r.drone].body)->rotors.push_back(rotor);
    const framework::Quat q = drones[r.drone].pose;
    const float thrust = static_cast<float>(2e-6 * r.speed * r.speed);
    const float drag = static_cast<float>(1e-8 * r.speed * r.speed);
    const Vec3 axis = q.rotate(sim.shaft_axis);
    const Vec3 arm{r.at.x, r.at.y - 0.014f, r.at.z};
    force[r.drone] = force[r.drone] + axis * thrust;
    torque[r.drone] = torque[r.drone] + q.rotate(arm.cross(sim.shaft_axis * thrust)) -
                      axis * (static_cast<float>(r.direction) * drag);
  }
  drone::crazyflie::update_propellers(w, kDt);
  for (std::size_t d = 0; d < drones.size(); ++d) {
    const auto& f = *w.get<drone::ExternalForce>(drones[d].body);
    for (const auto& [got, want] : {std::pair{f.force, force[d]}, std::pair{f.torque, torque[d]}}) {
      EXPECT_NEAR(got.x, want.x, 1e-6f * (1 + std::abs(want.x))) << d;
      EXPECT_NEAR(got.y, want.y, 1e-6f * (1 + std::abs(want.y))) << d;
      EXPECT_NEAR(got.z, want.z, 1e-6f * (1 + std::abs(want.z))) << d;
    }
  }
}

// However drones list their rotors, each rotor spins once a step and pushes only the drone it
// names, once for every time that drone lists it; a drone of six rotors feels all six, and a
// handle kept after its rotor was despawned reaches neither the rotor nor its index's new one.
TEST(RotorPhysics, EachRotorSpinsOnceAndPushesOnlyTheDroneItNames) {
  World w;
  const Entity a = w.spawn_with(Transform{}, drone::ExternalForce{}, CrazyflieController{});
  const Entity b = w.spawn_with(Transform{}, drone::ExternalForce{}, CrazyflieController{});
  const auto rotor = [&](Entity names) {
    RotorSimData sim;
    sim.shaft_axis = {0, 1, 0};
    sim.thrust_constant = 1e-3f;
    sim.max_velocity = 400;
    sim.max_torque = 1000;
    sim.drone_entity = names;
    return w.spawn_with(Transform{}, sim, RotorDynData{100, 0, 0});
  };
  const auto list = [&](Entity drone, Entity r) {
    w.get_mut<CrazyflieController>(drone)->rotors.push_back(r);
  };
  // A rotor whose index a new rotor of b takes over, its old handle left in a's list.
  const Entity gone = rotor(a);
  list(a, gone);
  w.despawn(gone);
  struct Case {
    const char* what;
    int rotors;
    Entity names;
    std::vector<Entity> listed_by;
  };
  const Case cases[] = {
      {"its own drone's", 1, a, {a}},
      {"listed twice", 1, a, {a, a}},
      {"listed by the other drone", 1, a, {b}},
      {"listed by no drone", 1, b, {}},
      {"naming no drone", 1, Entity{}, {a}},
      {"six of one drone", 6, b, {b}},
  };
  std::vector<Entity> spun;
  float pushes_a = 0, pushes_b = 0;
  std::vector<Entity> rotors_of_b;
  for (const Case& c : cases) {
    for (int k = 0; k < c.rotors; ++k) {
      const Entity r = rotor(c.names);
      spun.push_back(r);
      for (Entity by : c.listed_by) {
        list(by, r);
        if (by == b) rotors_of_b.push_back(r);
        if (by == c.names) (by == a ? pushes_a : pushes_b) += 1;
      }
    }
  }
  ASSERT_EQ(spun.front().index, gone.index);
  ASSERT_EQ(w.get<CrazyflieController>(b)->rotors, rotors_of_b);
  drone::crazyflie::update_propellers(w, kDt);
  for (Entity r : spun)
    EXPECT_DOUBLE_EQ(w.get<RotorDynData>(r)->current_velocity, 15.625) << r.debug();
  const float thrust = static_cast<float>(1e-3f * 15.625 * 15.625);
  EXPECT_FLOAT_EQ(w.get<drone::ExternalForce>(a)->force.y, pushes_a * thrust);
  EXPECT_FLOAT_EQ(w.get<drone::ExternalForce>(b)->force.y, pushes_b * thrust);
}

TEST(FlightController, LoopsAndModes) {
  CrazyflieController c;
  Transform t;
  drone::crazyflie::KeyboardFlags keys;
  // Hover at the altitude set point: the feed-forward alone.
  t.translation.y = 1.0f;
  auto r = drone::crazyflie::crazyflie_controller_step(c, t, {}, {}, keys, kDt);
  for (double x : r) EXPECT_DOUBLE_EQ(x, 41.0);
  drone::DroneControlValues out;
  drone::crazyflie::crazyflie_controller_telemetry(c, out);
  EXPECT_EQ(out.mode, drone::DroneControlMode::Keyboard);
  ASSERT_EQ(out.values.size(), 9u);
  EXPECT_EQ(out.values[0].name, "altitude");
  EXPECT_EQ(out.values[8].name, "roll");
  EXPECT_EQ(out.values[7].state, 2);
  // Forward and backward together: backward wins; up for one second climbs 1.5 m.
  keys.forward = keys.backward = keys.up = true;
  for (int i = 0; i < 64; ++i) drone::crazyflie::crazyflie_controller_step(c, t, {}, {}, keys, kDt);
  EXPECT_EQ(c.setpoint.forward, -2.0);
  EXPECT_NEAR(c.setpoint.altitude, 2.5, 1e-9);
  // Motors: the actuator values as they are; Disabled: zeros whatever is held.
  keys = {};
  c.mode = ControllerMode::Motors;
  c.actuators = {500, 0, -1, 0};
  r = drone::crazyflie::crazyflie_controller_step(c, t, {}, {}, keys, kDt);
  EXPECT_EQ(r[0], 500.0);
  c.mode = ControllerMode::Disabled;
  keys.forward = true;
  r = drone::crazyflie::crazyflie_controller_step(c, t, {}, {}, keys, kDt);
  EXPECT_EQ(r, (std::array<double, 4>{0, 0, 0, 0}));
  EXPECT_EQ(c.mode, ControllerMode::Disabled);
  // Yaw error wraps once: set point 3, yaw -3.
  CrazyflieController p;
  p.mode = ControllerMode::Position;
  p.setpoint.yaw = 3.0;
  const float a = -3.0f;
  Transform turned{{0, 1, 0}, {0, std::sin(a / 2), 0, std::cos(a / 2)}, {1, 1, 1}};
  drone::crazyflie::crazyflie_controller_step(p, turned, {}, {}, {}, kDt);
  EXPECT_NEAR(p.memory.yaw, 6.0 - 2 * std::numbers::pi, 1e-5);
  // A far target ahead: the limited error gives forward 1.0; the first step of the mode takes
  // no derivative, so the switch gives no kick.
  CrazyflieController q;
  q.mode = ControllerMode::Position;
  q.setpoint.east = 10;
  t = Transform{};
  for (int i = 0; i < 2; ++i) {
    drone::crazyflie::crazyflie_controller_step(q, t, {}, {}, {}, kDt);
    EXPECT_NEAR(q.setpoint.forward, 1.0, 1e-9);
    EXPECT_NEAR(q.setpoint.lateral, 0.0, 1e-9);
  }
  // Back in Keyboard and then in Position again: the derivative restarts from the new error.
  q.mode = ControllerMode::Keyboard;
  drone::crazyflie::crazyflie_controller_step(q, t, {}, {}, {}, kDt);
  q.mode = ControllerMode::Position;
  q.setpoint.east = 0.5;
  q.setpoint.north = 0.5;
  drone::crazyflie::crazyflie_controller_step(q, t, {}, {}, {}, kDt);
  EXPECT_NEAR(q.setpoint.forward, 0.5, 1e-9);
  EXPECT_NEAR(q.setpoint.lateral, 0.5, 1e-9);
}

TEST(FlightController, MotorTargetsAreLimited) {
  Flight f;
  const Entity v = f.quad(Transform::from_xyz(0, 1, 0));
  f.ctl(v).mode = ControllerMode::Motors;
  f.ctl(v).actuators = {500, -3, 50, 0};
  f.step();
  const auto& rotors = f.ctl(v).rotors;
  EXPECT_EQ(f.w.get<RotorDynData>(rotors[0])->target_velocity, 100.0);
  EXPECT_EQ(f.w.get<RotorDynData>(rotors[1])->target_velocity, 0.0);
  EXPECT_EQ(f.w.get<RotorDynData>(rotors[2])->target_velocity, 50.0);
  // Without an accelerometer the controller is not stepped.
  f.w.remove<drone::acceleration::Acceleration>(v);
  f.ctl(v).actuators = {1, 1, 1, 1};
  f.step();
  EXPECT_EQ(f.w.get<RotorDynData>(rotors[0])->target_velocity, 100.0);
}

// A rotor's speed limit written while the drone flies holds from the next step on, also for a
// rotor without state at the time; a rotor that loses its constants keeps its target until it
// has them again.
TEST(FlightController, RotorLimitsWrittenInFlightHoldFromTheNextStep) {
  Flight f;
  const Entity v = f.quad(Transform::from_xyz(0, 1, 0));
  f.ctl(v).mode = ControllerMode::Motors;
  f.ctl(v).actuators = {500, 500, 500, 500};
  const auto rotor = [&](std::size_t k) { return f.ctl(v).rotors[k]; };
  const auto target = [&](std::size_t k) {
    return f.w.get<RotorDynData>(rotor(k))->target_velocity;
  };
  f.step(2);
  EXPECT_EQ(target(0), 100.0);
  f.w.get_mut<RotorSimData>(rotor(0))->max_velocity = 50;
  std::optional<RotorSimData> taken = f.w.remove<RotorSimData>(rotor(1));
  ASSERT_TRUE(taken);
  f.ctl(v).actuators = {500, 20, 500, 500};
  f.step();
  EXPECT_EQ(target(0), 50.0);
  EXPECT_EQ(target(1), 100.0);
  EXPECT_EQ(target(2), 100.0);
  taken->max_velocity = 10;
  f.w.insert(rotor(1), *taken);
  f.step();
  EXPECT_EQ(target(1), 10.0);
  EXPECT_EQ(target(0), 50.0);
  // A limit written while its rotor has no state for a step holds once the state is back.
  std::optional<RotorDynData> state = f.w.remove<RotorDynData>(rotor(2));
  ASSERT_TRUE(state);
  f.w.get_mut<RotorSimData>(rotor(2))->max_velocity = 40;
  f.step();
  f.w.insert(rotor(2), *state);
  f.step();
  EXPECT_EQ(target(2), 40.0);
}

TEST(QuadrotorFlight, HoversWhereSpawned) {
  Flight f;
  const Entity v = f.quad(Transform::from_xyz(3, 1, -2));
  f.step(64 * 5);
  const Vec3 at5 = enu(f.pose(v));
  EXPECT_NEAR(at5.z, 1.0f, 0.05f);
  EXPECT_NEAR(at5.x, 2.0f, 0.05f);
  EXPECT_NEAR(at5.y, -3.0f, 0.05f);
  f.step(64 * 30);
  const Vec3 at35 = enu(f.pose(v));
  EXPECT_LT((at35 - at5).length(), 0.05f);
  EXPECT_EQ(f.w.get<drone::DroneControlValues>(v)->mode, drone::DroneControlMode::Keyboard);
}

TEST(QuadrotorFlight, PositionControlReachesTargetAndYaw) {
  Flight f;
  const Entity v = f.quad(Transform::from_xyz(0, 1, 0));
  f.step(64);
  auto& c = f.ctl(v);
  c.mode = ControllerMode::Position;
  c.setpoint.east = 3;
  c.setpoint.north = -2;
  c.setpoint.altitude = 2;
  c.setpoint.yaw = 2.0;
  f.step(64 * 20);
  const Vec3 p = enu(f.pose(v));
  EXPECT_NEAR(p.x, 3.0f, 0.2f);
  EXPECT_NEAR(p.y, -2.0f, 0.2f);
  EXPECT_NEAR(p.z, 2.0f, 0.2f);
  EXPECT_NEAR(f.ctl(v).measured.yaw, 2.0, 0.05);
}

// The documented signs: positive pitch noses down and flies forward, positive roll banks left
// (right side up) and drifts left, positive yaw rate turns left (towards north from east).
TEST(QuadrotorFlight, AttitudeCommandSigns) {
  struct Case {
    double roll, pitch, yaw_rate;
    double east_sign, north_sign, yaw_sign;
  };
  for (const Case& k :
       {Case{0, 0.1, 0, 1, 0, 0}, Case{0.1, 0, 0, 0, 1, 0}, Case{-0.1, 0, 0, 0, -1, 0},
        Case{0, 0, 0.5, 0, 0, 1}, Case{0, 0, -0.5, 0, 0, -1}}) {
    Flight f;
    const Entity v = f.quad(Transform::from_xyz(0, 1, 0));
    f.step(32);
    auto& c = f.ctl(v);
    c.mode = ControllerMode::Attitude;
    c.setpoint.roll = k.roll;
    c.setpoint.pitch = k.pitch;
    c.setpoint.yaw_rate = k.yaw_rate;
    f.step(32);
    if (k.pitch != 0) {
      EXPECT_NEAR(f.ctl(v).measured.pitch, k.pitch, 0.05);
    }
    if (k.roll != 0) {
      EXPECT_NEAR(f.ctl(v).measured.roll, k.roll, 0.05);
    }
    f.step(16);
    const Vec3 p = enu(f.pose(v));
    if (k.east_sign != 0) {
      EXPECT_GT(p.x * k.east_sign, 0.05f) << k.pitch;
    }
    if (k.north_sign != 0) {
      EXPECT_GT(p.y * k.north_sign, 0.05f) << k.roll;
    }
    if (k.yaw_sign != 0) {
      EXPECT_GT(f.ctl(v).measured.yaw * k.yaw_sign, 0.1) << k.yaw_rate;
    }
  }
}

TEST(ActuatorKeys, DriveTheFollowedQuadrotorOnly) {
  World w;
  w.insert_resource(framework::Input{});
  const Entity followed = w.spawn_with(CrazyflieController{}, camera::ActiveVehicle{});
  const Entity other = w.spawn_with(CrazyflieController{});
  drone::keyboard_control_actuators(w);  // nothing held: nothing changes
  EXPECT_EQ(w.get<CrazyflieController>(followed)->mode, ControllerMode::Keyboard);
  auto& in = w.resource<framework::Input>();
  in.key_down['1'] = in.key_down['3'] = true;
  drone::keyboard_control_actuators(w);
  EXPECT_EQ(w.get<CrazyflieController>(followed)->mode, ControllerMode::Motors);
  EXPECT_EQ(w.get<CrazyflieController>(followed)->actuators, (std::array<float, 4>{1, 0, 1, 0}));
  EXPECT_EQ(w.get<CrazyflieController>(other)->mode, ControllerMode::Keyboard);
  // A disabled controller keeps its mode but takes the values.
  w.get_mut<CrazyflieController>(followed)->mode = ControllerMode::Disabled;
  in.key_down['3'] = false;
  in.key_down['2'] = true;
  drone::keyboard_control_actuators(w);
  EXPECT_EQ(w.get<CrazyflieController>(followed)->mode, ControllerMode::Disabled);
  EXPECT_EQ(w.get<CrazyflieController>(followed)->actuators, (std::array<float, 4>{1, 1, 0, 0}));
}

// A position command that arrives while the drone still settles after its spawn (rotors
// spinning up, above its hover altitude) flies it there without a spin: the step that enters
// a mode takes no derivative of errors left by other loops.
TEST(QuadrotorFlight, CommandDuringSpawnTransientStaysUnderTheSpinLimit) {
  struct Case {
    int settle_steps;
    double east, north, climb;
  };
  for (const Case& k : {Case{0, 0.5, 0.5, 0.5}, Case{1, 0.5, 0.5, 0.5}, Case{5, 0.5, 0.5, 0.5},
                        Case{20, 0.5, 0.5, 0.5}, Case{2, 3, -2, 1}, Case{5, -0.5, 0.5, -0.5}}) {
    Flight f;
    const Entity v = f.quad(Transform::from_xyz(0, 2, 0));
    f.step(k.settle_steps);
    auto& c = f.ctl(v);
    c.mode = ControllerMode::Position;
    c.setpoint.east = k.east;
    c.setpoint.north = k.north;
    c.setpoint.altitude = 2 + k.climb;
    float fastest = 0;
    for (int i = 0; i < 64 * 8; ++i) {
      f.step();
      const auto& w = f.w.get<drone::acceleration::Acceleration>(v)->angular_velocity;
      if (w) fastest = std::max(fastest, w->length());
    }
    // The uav script's angular speed limit is 50 rad/s.
    EXPECT_LT(fastest, 10.0f) << k.settle_steps << " " << k.east << " " << k.north;
    const Vec3 p = enu(f.pose(v));
    EXPECT_NEAR(p.x, k.east, 0.1f);
    EXPECT_NEAR(p.y, k.north, 0.1f);
    EXPECT_NEAR(p.z, 2 + k.climb, 0.1f);
  }
}
