// Vehicle spawning and the builder on Bullet: colliders become children of one compound body
// with mass from volume and density, forces are re-applied every step, contacts average their
// materials, and bad numbers from a script are refused naming their field.
#include <BulletDynamics/Vehicle/btRaycastVehicle.h>
#include <btBulletDynamicsCommon.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "vehicles/drone/builder.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/spy_drone.hpp"
#include "vehicles/drone/vehicle.hpp"
#include "vehicles/drone/vehicle_body_internals.hpp"

using framework::Entity;
using framework::Transform;
using framework::Vec3;
using framework::World;

namespace {

constexpr float kDt = 1.0f / 64.0f;

struct Sim {
  World w;
  Sim(Vec3 gravity = {0, -9.81f, 0}) {
    w.insert_resource(physics::PhysicsContext{});
    w.resource<physics::PhysicsContext>().config.gravity = gravity;
    w.insert_resource(drone::VehicleBodies{});
  }
  Entity vehicle(Transform t = {}) {
    framework::Commands cmd(&w);
    auto ec = cmd.spawn();
    drone::spawn_crazyflie_drone(ec, 3);
    ec.insert(t);
    w.apply(cmd);
    return ec.id();
  }
  Entity ground(float friction = 0.5f) {
    const Entity g = w.spawn_with(Transform::from_xyz(0, -1, 0),
                                  physics::Collider{physics::Cuboid{{100, 1, 100}}, 1, friction});
    return g;
  }
  void step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      w.increment_change_tick();
      auto& ctx = w.resource<physics::PhysicsContext>();
      ctx.sync_world_to_physics(w);
      drone::sync_vehicle_bodies(w);
      ctx.step(kDt);
      drone::write_back_vehicle_bodies(w);
    }
  }
  const Transform& pose(Entity e) { return *w.get<Transform>(e); }
  btRigidBody* body(Entity e) { return drone::bullet_body(w.resource<drone::VehicleBodies>(), e); }
};

records::ColliderDefinition ball(float r) {
  records::ColliderDefinition d;
  d.shape.shape = records::ShapeBall{r};
  return d;
}
records::ColliderDefinition cuboid(float hx, float hy, float hz) {
  records::ColliderDefinition d;
  d.shape.shape = records::ShapeCuboid{hx, hy, hz, std::nullopt};
  return d;
}

records::PropellerDefinition propeller(records::PropellerDirection dir) {
  return {{0.05f, 0.05f, 0}, dir, {0, 0, 1}, 1e-5f, 1e-7f, 2500.1f, 1000.3f};
}

records::WheelDefinition wheel(records::EnuVec3 at) {
  records::WheelDefinition d;
  d.chassis_connection_cs = at;
  d.direction_cs = {0, 0, -1};
  d.axle_cs = {0, 1, 0};
  d.suspension_rest_length = 0.1f;
  d.radius = 0.05f;
  return d;
}

}  // namespace

TEST(VehicleSpawn, BundleAndName) {
  World w;
  framework::Commands cmd(&w);
  auto quad = cmd.spawn();
  drone::spawn_crazyflie_drone(quad, 0);
  auto ugv = cmd.spawn();
  drone::spawn_spy_drone(ugv, 0);  // identifiers need not be unique
  auto urdf = cmd.spawn();
  drone::spawn_urdf_robot(urdf, 9, "robot.urdf", "meshes");
  w.apply(cmd);
  for (Entity e : {quad.id(), ugv.id(), urdf.id()}) {
    EXPECT_EQ(w.get<camera::VehicleIndex>(e)->value, e == urdf.id() ? 9u : 0u);
    EXPECT_EQ(w.get<drone::DroneControlValues>(e)->mode, drone::DroneControlMode::Disabled);
    EXPECT_TRUE(w.get<drone::DroneControlValues>(e)->values.empty());
    EXPECT_EQ(*w.get<vastrel_sim::SpawnedObject>(e), vastrel_sim::SpawnedObject::Vehicle);
    const auto& t = *w.get<Transform>(e);
    EXPECT_EQ(t.translation, Vec3{});
    EXPECT_EQ(t.rotation, framework::Quat{});
    EXPECT_EQ(w.has<physics::RigidBody>(e), e != urdf.id());
    EXPECT_EQ(w.has<drone::DepthCameraBodyLoading>(e), e != urdf.id());
  }
  EXPECT_EQ(w.get<framework::Name>(quad.id())->value, "Crazyflie");
  EXPECT_EQ(w.get<framework::Name>(ugv.id())->value, "Spy Drone");
  EXPECT_EQ(w.get<framework::Name>(urdf.id())->value, "URDF Robot");
  EXPECT_TRUE(w.has<drone::crazyflie::CrazyflieDroneLoading>(quad.id()));
  EXPECT_TRUE(w.has<drone::spy_drone::SpyDroneLoading>(ugv.id()));
  EXPECT_EQ(w.get<drone::urdf::UrdfRobotLoading>(urdf.id())->mesh_dir, "meshes");
  EXPECT_EQ(drone::control_mode_name(drone::DroneControlMode::Disabled), "disabled");
}

TEST(VehicleBuilder, BadNumbersNameTheirField) {
  Sim sim;
  const Entity v = sim.vehicle();
  const float nan = std::nanf(""), inf = INFINITY;
  struct Case {
    records::ColliderDefinition def;
    std::string field;
  };
  std::vector<Case> cases;
  cases.push_back({ball(nan), "radius"});
  cases.push_back({ball(0), "radius"});
  cases.push_back({cuboid(0.1f, -1, 0.1f), "hy"});
  cases.push_back({cuboid(0.1f, 0.1f, inf), "hz"});
  {
    auto d = ball(0.1f);
    d.density = 0;
    cases.push_back({d, "density"});
    d = ball(0.1f);
    d.mass = nan;
    cases.push_back({d, "mass"});
    d = ball(0.1f);
    d.friction = -0.1f;
    cases.push_back({d, "friction"});
    d = ball(0.1f);
    d.position = records::EnuVec3{0, inf, 0};
    cases.push_back({d, "position"});
    d = ball(0.1f);
    d.rotation = records::EnuBivec3{nan, 0, 0};
    cases.push_back({d, "rotation"});
    d.rotation.reset();
    d.shape.shape = records::ShapeCylinder{1, 0.5f, -0.1f};
    cases.push_back({d, "border_radius"});
    d.shape.shape = records::ShapeCapsule{0.1f, 0, records::ShapeAxis::Z};
    cases.push_back({d, "radius"});
  }
  for (const auto& c : cases) {
    auto r = drone::add_collider(sim.w, v, c.def);
    ASSERT_FALSE(r) << c.field;
    EXPECT_NE(r.error().find("`" + c.field + "`"), std::string::npos) << r.error();
  }
  EXPECT_FALSE(sim.w.has<drone::ColliderCleanup>(v));

  const Entity rotor = sim.w.spawn();
  auto p = propeller(records::PropellerDirection::Clockwise);
  p.max_torque = -1;
  EXPECT_NE(drone::add_propeller(sim.w, v, rotor, p).error().find("`max_torque`"),
            std::string::npos);
  p = propeller(records::PropellerDirection::Clockwise);
  p.max_velocity = nan;
  EXPECT_NE(drone::add_propeller(sim.w, v, rotor, p).error().find("`max_velocity`"),
            std::string::npos);
  p.max_velocity = 1;
  p.axle_cs = {};
  EXPECT_NE(drone::add_propeller(sim.w, v, rotor, p).error().find("`axle_cs`"), std::string::npos);
  EXPECT_FALSE(sim.w.has<drone::crazyflie::CrazyflieController>(v));

  auto wd = wheel({0.1f, 0.1f, 0});
  wd.radius = 0;
  EXPECT_NE(drone::add_wheel(sim.w, v, rotor, wd).error().find("`radius`"), std::string::npos);
  wd = wheel({0.1f, 0.1f, 0});
  wd.friction_slip = -2;
  EXPECT_NE(drone::add_wheel(sim.w, v, rotor, wd).error().find("`friction_slip`"),
            std::string::npos);
  wd = wheel({0.1f, 0.1f, 0});
  wd.max_suspension_force = inf;
  EXPECT_FALSE(drone::add_wheel(sim.w, v, rotor, wd));
  EXPECT_FALSE(sim.w.has<drone::spy_drone::SpyDroneController>(v));
  EXPECT_EQ(sim.w.resource<drone::VehicleBodies>().wheel_count(v), 0u);
}

TEST(VehicleBuilder, CollidersMassAndCentreOfMass) {
  Sim sim({0, 0, 0});
  const Entity v = sim.vehicle(Transform::from_xyz(0, 5, 0));
  // A ball of density 1: mass is its volume.
  ASSERT_TRUE(drone::add_collider(sim.w, v, ball(0.5f)));
  auto& bodies = sim.w.resource<drone::VehicleBodies>();
  EXPECT_NEAR(bodies.mass(v), 4.0f / 3.0f * std::numbers::pi_v<float> * 0.125f, 1e-5f);
  // A second collider east of the first with a given mass (which wins over density).
  auto d = cuboid(0.1f, 0.1f, 0.1f);
  d.position = records::EnuVec3{1, 2, 3};
  d.mass = 3.0f;
  d.density = 100.0f;
  ASSERT_TRUE(drone::add_collider(sim.w, v, d));
  const float m0 = 4.0f / 3.0f * std::numbers::pi_v<float> * 0.125f;
  EXPECT_NEAR(bodies.mass(v), m0 + 3.0f, 1e-5f);
  const Vec3 com = bodies.center_of_mass(v);
  EXPECT_NEAR(com.x, -2.0f * 3.0f / (m0 + 3), 1e-5f);
  EXPECT_NEAR(com.y, 3.0f * 3.0f / (m0 + 3), 1e-5f);
  EXPECT_NEAR(com.z, -1.0f * 3.0f / (m0 + 3), 1e-5f);

  // Each collider is a child entity of the vehicle, at its pose.
  const auto& cleanup = *sim.w.get<drone::ColliderCleanup>(v);
  ASSERT_EQ(cleanup.colliders.size(), 2u);
  EXPECT_EQ(sim.w.parent(cleanup.colliders[1]), v);
  EXPECT_EQ(sim.w.get<drone::VehicleCollider>(cleanup.colliders[1])->vehicle, v);
  EXPECT_EQ(sim.w.get<Transform>(cleanup.colliders[1])->translation, (Vec3{-2, 3, -1}));

  // The body sits at the centre of mass, the transform where it was; a step without gravity
  // or force keeps both.
  const btVector3 o = sim.body(v)->getCenterOfMassPosition();
  EXPECT_NEAR(o.y(), 5.0f + com.y, 1e-5f);
  sim.step(10);
  EXPECT_NEAR(sim.pose(v).translation.y, 5.0f, 1e-5f);
  EXPECT_NEAR(sim.pose(v).translation.x, 0.0f, 1e-5f);

  // A pose set from outside moves the body, keeping the offset.
  sim.w.get_mut<Transform>(v)->translation = {10, 2, 0};
  sim.step();
  EXPECT_NEAR(sim.body(v)->getCenterOfMassPosition().x(), 10.0f + com.x, 1e-4f);
  EXPECT_NEAR(sim.pose(v).translation.x, 10.0f, 1e-4f);

  // Despawning the vehicle removes its body.
  sim.w.despawn_recursive(v);
  sim.step();
  EXPECT_EQ(bodies.size(), 0u);
}

// Vehicles despawned and spawned again before the next step may take the old entities' slots:
// each old body goes, each new one falls on its own, and the others keep flying.
TEST(VehicleBuilder, VehiclesRespawnedBetweenStepsGetTheirOwnBodies) {
  Sim sim;
  auto& bodies = sim.w.resource<drone::VehicleBodies>();
  std::vector<Entity> vs;
  for (int i = 0; i < 4; ++i) {
    vs.push_back(sim.vehicle(Transform::from_xyz(static_cast<float>(3 * i), 5, 0)));
    ASSERT_TRUE(drone::add_collider(sim.w, vs.back(), ball(0.2f)));
  }
  sim.step();
  for (const int gone : {2, 0}) {
    sim.w.despawn_recursive(vs[static_cast<std::size_t>(gone)]);
    vs[static_cast<std::size_t>(gone)] =
        sim.vehicle(Transform::from_xyz(static_cast<float>(3 * gone), 20, 0));
    ASSERT_TRUE(drone::add_collider(sim.w, vs[static_cast<std::size_t>(gone)], ball(0.2f)));
  }
  sim.step(32);
  EXPECT_EQ(bodies.size(), 4u);
  for (std::size_t i = 0; i < vs.size(); ++i) {
    const bool fresh = i == 0 || i == 2;
    // Free fall from rest, stepped: n steps take g dt^2 n (n + 1) / 2.
    const float n = fresh ? 32.0f : 33.0f;
    const float fall = 9.81f * kDt * kDt * n * (n + 1) / 2;
    EXPECT_NEAR(sim.pose(vs[i]).translation.y, (fresh ? 20.0f : 5.0f) - fall, 1e-3f) << i;
    EXPECT_NEAR(sim.pose(vs[i]).translation.x, static_cast<float>(3 * i), 1e-4f) << i;
  }
}

TEST(VehicleBuilder, ColliderRotationAndCapsuleAxis) {
  records::ColliderDefinition d = ball(0.1f);
  d.rotation = records::EnuBivec3{0, 0, std::numbers::pi_v<float> / 2};
  auto spec = drone::collider_spec(d);
  ASSERT_TRUE(spec);
  // East (engine -z) turns towards north (engine -x).
  const Vec3 east = drone::enu_to_engine({1, 0, 0});
  const Vec3 r = spec->pose.rotation.rotate(east);
  const Vec3 north = drone::enu_to_engine({0, 1, 0});
  EXPECT_NEAR(r.x, north.x, 1e-5f);
  EXPECT_NEAR(r.z, north.z, 1e-5f);
  d.shape.shape = records::ShapeCapsule{0.2f, 0.1f, records::ShapeAxis::Z};
  EXPECT_EQ(drone::collider_spec(d)->shape.axis, 1);  // upright along engine y
  d.shape.shape = records::ShapeCuboid{1, 2, 3, std::nullopt};
  EXPECT_EQ(drone::collider_spec(d)->shape.half_extents, (Vec3{2, 3, 1}));
}

TEST(VehicleBuilder, ForcesReappliedEveryStepAndNeverAsleep) {
  Sim sim;
  sim.ground();
  const Entity v = sim.vehicle(Transform::from_xyz(0, 2, 0));
  ASSERT_TRUE(drone::add_collider(sim.w, v, cuboid(0.1f, 0.1f, 0.05f)));
  const float m = sim.w.resource<drone::VehicleBodies>().mass(v);
  // Weight held by an external force: Bullet clears forces after each step, so this only
  // hovers if the force is applied again before every step.
  sim.w.insert(v, drone::ExternalForce{{0, 9.81f * m, 0}, {}});
  sim.step(128);
  EXPECT_NEAR(sim.pose(v).translation.y, 2.0f, 1e-3f);
  // Without it the vehicle lands, and stays awake while resting.
  sim.w.remove<drone::ExternalForce>(v);
  sim.step(64 * 6);
  EXPECT_NEAR(sim.pose(v).translation.y, 0.05f, 0.01f);
  EXPECT_EQ(sim.body(v)->getActivationState(), DISABLE_DEACTIVATION);
  sim.w.insert(v, drone::ExternalForce{{0, 30.0f * m, 0}, {}});
  sim.step(16);
  EXPECT_GT(sim.pose(v).translation.y, 0.2f);
}

TEST(VehicleBuilder, ContactFrictionIsTheAverage) {
  Sim sim;
  sim.ground(1.0f);
  const Entity v = sim.vehicle(Transform::from_xyz(0, 0.1f, 0));
  auto d = cuboid(0.1f, 0.1f, 0.1f);
  d.friction = 0.0f;
  ASSERT_TRUE(drone::add_collider(sim.w, v, d));
  sim.step(32);  // settle
  sim.body(v)->setLinearVelocity(btVector3(4, 0, 0));
  sim.step(32);
  // Average friction 0.5 decelerates by about 0.5 g for half a second; Bullet's product (0)
  // would not slow it at all.
  const float vx = sim.body(v)->getLinearVelocity().x();
  EXPECT_NEAR(vx, 4.0f - 0.5f * 9.81f * 0.5f, 0.3f);
}

TEST(VehicleBuilder, PropellersAndWheels) {
  Sim sim;
  const Entity v = sim.vehicle();
  const Entity r1 = sim.w.spawn_with(Transform{{}, framework::Quat{0, 1, 0, 0}, {1, 1, 1}});
  const Entity r2 = sim.w.spawn();
  ASSERT_TRUE(drone::add_propeller(sim.w, v, r1, propeller(records::PropellerDirection::Clockwise)));
  ASSERT_TRUE(
      drone::add_propeller(sim.w, v, r2, propeller(records::PropellerDirection::CounterClockwise)));
  using namespace drone::crazyflie;
  const auto& ctl = *sim.w.get<CrazyflieController>(v);
  EXPECT_EQ(ctl.rotors, (std::vector<Entity>{r1, r2}));
  EXPECT_EQ(ctl.mode, ControllerMode::Keyboard);
  EXPECT_EQ(ctl.setpoint.altitude, 1.0);
  EXPECT_TRUE(sim.w.has<drone::ExternalForce>(v));
  const auto& s1 = *sim.w.get<RotorSimData>(r1);
  EXPECT_EQ(s1.direction, -1);
  EXPECT_EQ(sim.w.get<RotorSimData>(r2)->direction, 1);
  EXPECT_EQ(s1.max_velocity, static_cast<double>(2500.1f));
  EXPECT_EQ(s1.max_torque, static_cast<double>(1000.3f));
  EXPECT_EQ(s1.shaft_axis, (Vec3{0, 1, 0}));
  EXPECT_EQ(s1.center_of_thrust, (Vec3{-0.05f, 0, -0.05f}));
  EXPECT_EQ(s1.initial_rotation, (framework::Quat{0, 1, 0, 0}));
  EXPECT_EQ(sim.w.get<Transform>(r1)->translation, s1.center_of_thrust);
  EXPECT_EQ(sim.w.get<RotorDynData>(r1)->current_velocity, 0.0);
  EXPECT_EQ(sim.w.get<RotorSimData>(r2)->initial_rotation, framework::Quat{});

  // Wheels: the controller comes with the first; tuning defaults fill what is left out.
  const Entity u = sim.vehicle();
  ASSERT_TRUE(drone::add_collider(sim.w, u, cuboid(0.2f, 0.1f, 0.05f)));
  std::vector<Entity> nodes;
  for (records::EnuVec3 at : {records::EnuVec3{1, 0, 0}, records::EnuVec3{0, 1, 0}, records::EnuVec3{-1, 0, 0},
                          records::EnuVec3{0, 0, 1}}) {
    nodes.push_back(sim.w.spawn());
    ASSERT_TRUE(drone::add_wheel(sim.w, u, nodes.back(), wheel(at)));
  }
  const auto& wheel_nodes = sim.w.get<drone::spy_drone::SpyDroneController>(u)->wheel_entities;
  ASSERT_EQ(wheel_nodes.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(wheel_nodes[i], nodes[i]);
  auto* rv = drone::bullet_vehicle(sim.w.resource<drone::VehicleBodies>(), u);
  ASSERT_NE(rv, nullptr);
  ASSERT_EQ(rv->getNumWheels(), 4);
  const btWheelInfo& w0 = rv->getWheelInfo(0);
  EXPECT_FLOAT_EQ(w0.m_suspensionStiffness, 5.88f);
  EXPECT_FLOAT_EQ(w0.m_wheelsDampingCompression, 0.83f);
  EXPECT_FLOAT_EQ(w0.m_wheelsDampingRelaxation, 0.88f);
  EXPECT_FLOAT_EQ(w0.m_maxSuspensionTravelCm, 500.0f);
  EXPECT_FLOAT_EQ(w0.m_frictionSlip, 10.5f);
  EXPECT_FLOAT_EQ(w0.m_maxSuspensionForce, 6000.0f);
  // Forward is engine -z, left is -x, up is +y.
  EXPECT_NEAR(w0.m_chassisConnectionPointCS.z(), -1.0f, 1e-6f);
  EXPECT_NEAR(rv->getWheelInfo(1).m_chassisConnectionPointCS.x(), -1.0f, 1e-6f);
  EXPECT_NEAR(rv->getWheelInfo(3).m_chassisConnectionPointCS.y(), 1.0f, 1e-6f);
  // A collider added after the wheels moves the centre of mass; the wheels stay where the
  // script put them on the vehicle.
  auto up = cuboid(0.05f, 0.05f, 0.05f);
  up.position = records::EnuVec3{0, 0, 1};
  ASSERT_TRUE(drone::add_collider(sim.w, u, up));
  const float com_y = sim.w.resource<drone::VehicleBodies>().center_of_mass(u).y;
  EXPECT_GT(com_y, 0.0f);
  EXPECT_NEAR(rv->getWheelInfo(3).m_chassisConnectionPointCS.y(), 1.0f - com_y, 1e-6f);
  // A stale vehicle changes nothing.
  sim.w.despawn_recursive(v);
  EXPECT_EQ(
      drone::add_propeller(sim.w, v, r2, propeller(records::PropellerDirection::Clockwise)).error(),
      "invalid entity");
}
