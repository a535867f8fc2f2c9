// Goals: the flag model loads, the flag shows the state, the trigger is armed while active; a
// moving body entering it reaches the goal once, the fixed ground never does.
#include "world/goal/goal.hpp"

#include <btBulletDynamicsCommon.h>
#include <gtest/gtest.h>

#include "physics_app.hpp"
#include "platform/physics/physics.hpp"
#include "platform/time/time.hpp"

using framework::Entity;
using framework::Transform;

namespace {

const char* kAssets = VSR_TEST_DIR "/../../assets";

// Stands in for a vehicle: the goal does not ask what enters it.
struct DroneStandIn {};

struct GoalApp {
  framework::App app;
  GoalApp() {
    app.world().insert_resource(goal::GoalAssets{std::make_shared<render::AssetServer>(kAssets)});
    test::add_physics(app);
    app.add_plugin(goal::goal_plugin());
    // The ground, a fixed body that touches the triggers below.
    w().spawn_with(Transform{}, physics::Collider{physics::HalfSpace{}});
  }
  framework::World& w() { return app.world(); }
  void frame() {
    app.update();
    w().run_schedule(vastrel_sim::time::kPhysicsSchedule);
  }
  Entity spawn_goal(float x, bool active) {
    return w().spawn_with(Transform::from_xyz(x, 2.5f, 0), goal::Goal{active, 2.0f, 1.0f});
  }
  // Frames until the goals' flags have loaded (the loads run on the server's thread).
  void load() {
    frame();
    w().resource<goal::GoalAssets>().server->wait_all();
    frame();
  }
  Entity drone(float x, float y) {
    return w().spawn_with(Transform::from_xyz(x, y, 0),
                          physics::RigidBody{physics::BodyKind::Dynamic},
                          physics::Collider{physics::Ball{0.2f}}, DroneStandIn{});
  }
  const render::MeshData* flag_mesh(Entity g) {
    const auto* c = w().get<goal::GoalComponents>(g);
    const auto* m = c ? w().get<utils::Mesh3d>(c->flag) : nullptr;
    return m ? m->mesh.get() : nullptr;
  }
  render::Color flag_color(Entity g) {
    const auto* c = w().get<goal::GoalComponents>(g);
    const auto* m = c ? w().get<utils::MeshMaterial3d>(c->flag) : nullptr;
    if (!m) return {};
    return std::get<render::StandardMaterial>(m->material->material).base_color;
  }
};

const render::Color kRed = render::Color::srgb(200 / 255.0f, 0, 0);
const render::Color kGreen = render::Color::srgb(87 / 255.0f, 186 / 255.0f, 0);

}  // namespace

TEST(Goal, ReachedOnceByAMovingBodyNotByTheGround) {
  GoalApp a;
  const Entity g = a.spawn_goal(0, true);
  a.load();
  ASSERT_TRUE(a.w().has<goal::GoalComponents>(g));
  EXPECT_FALSE(a.w().has<goal::GoalAssetLoading>(g));
  EXPECT_EQ(a.flag_color(g), kRed);
  const auto* trigger = a.w().get<physics::Collider>(g);
  ASSERT_NE(trigger, nullptr);
  const auto& capsule = std::get<physics::Capsule>(trigger->shape);
  EXPECT_EQ(capsule.half_height, 2.0f);
  EXPECT_EQ(capsule.radius, 1.0f);
  EXPECT_TRUE(a.w().has<physics::Sensor>(g));
  EXPECT_EQ(a.w().get<physics::CollisionGroups>(g)->memberships, 16u);

  // The ground reaches into the trigger (it goes down to -0.5) and nothing happens.
  for (int i = 0; i < 30; ++i) a.frame();
  EXPECT_TRUE(a.w().get<goal::Goal>(g)->is_active);

  // A body dropped beside it does not reach it; one dropped into it does.
  a.drone(4, 8);
  for (int i = 0; i < 90; ++i) a.frame();
  EXPECT_TRUE(a.w().get<goal::Goal>(g)->is_active);
  const Entity d = a.drone(0, 8);
  for (int i = 0; i < 90 && a.w().get<goal::Goal>(g)->is_active; ++i) a.frame();
  EXPECT_FALSE(a.w().get<goal::Goal>(g)->is_active);
  a.frame();
  EXPECT_EQ(a.flag_color(g), kGreen);
  EXPECT_FALSE(a.w().has<physics::Collider>(g));
  // Going on through it changes nothing; the body falls to the ground.
  for (int i = 0; i < 90; ++i) a.frame();
  EXPECT_FALSE(a.w().get<goal::Goal>(g)->is_active);
  EXPECT_LT(a.w().get<Transform>(d)->translation.y, 0.5f);

  // Rearmed with nothing inside (a body resting in it would reach it at the next step): red
  // again, with its trigger back, and so it stays.
  a.w().despawn(d);
  a.frame();
  a.w().get_mut<goal::Goal>(g)->is_active = true;
  for (int i = 0; i < 3; ++i) {
    a.frame();
    EXPECT_EQ(a.flag_color(g), kRed) << "frame " << i;
    EXPECT_TRUE(a.w().has<physics::Collider>(g)) << "frame " << i;
  }
}

TEST(Goal, InactiveGoalIsGreenWithoutTrigger) {
  GoalApp a;
  const Entity g = a.spawn_goal(0, false);
  const Entity other = a.spawn_goal(10, true);
  a.load();
  EXPECT_EQ(a.flag_color(g), kGreen);
  EXPECT_EQ(a.flag_color(other), kRed);
  // Both flags show the model's one decoded mesh; each has its own colour.
  ASSERT_NE(a.flag_mesh(g), nullptr);
  EXPECT_EQ(a.flag_mesh(g), a.flag_mesh(other));
  EXPECT_FALSE(a.w().has<physics::Collider>(g));
  a.drone(0, 8);
  for (int i = 0; i < 90; ++i) a.frame();
  EXPECT_FALSE(a.w().get<goal::Goal>(g)->is_active);
  EXPECT_TRUE(a.w().get<goal::Goal>(other)->is_active);
  EXPECT_FALSE(a.w().has<physics::Collider>(g));
}

TEST(Goal, FlagModelThatDoesNotLoadLeavesTheGoalUnarmed) {
  GoalApp a;
  // An asset folder without the flag model.
  a.w().resource<goal::GoalAssets>().server =
      std::make_shared<render::AssetServer>(std::string(kAssets) + "/demo-track");
  const Entity g = a.spawn_goal(0, true);
  a.load();
  EXPECT_TRUE(a.w().has<goal::GoalAssetLoading>(g));
  EXPECT_FALSE(a.w().has<goal::GoalComponents>(g));
  EXPECT_FALSE(a.w().has<physics::Collider>(g));
}

// What may reach a goal: bodies that move under the dynamics, whoever made them (the physics
// context, or a vehicle's or robot's own code, which registers its body by its entity); never
// a fixed or kinematic body reaching into the trigger.
TEST(Goal, OnlyBodiesMovingUnderTheDynamicsReachIt) {
  enum class Enters { ContextBody, OutsideBody, KinematicBody, FixedBox };
  const struct {
    const char* name;
    Enters what;
    bool reaches;
  } cases[] = {
      {"a dynamic body of the context", Enters::ContextBody, true},
      {"a dynamic body made outside the context", Enters::OutsideBody, true},
      {"a kinematic body moved into it", Enters::KinematicBody, false},
      {"a fixed box standing in it", Enters::FixedBox, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoalApp a;
    const Entity g = a.spawn_goal(0, true);
    a.load();
    ASSERT_TRUE(a.w().has<physics::Collider>(g));
    btSphereShape ball(0.2f);
    std::unique_ptr<btRigidBody> outside;
    Entity body;
    switch (c.what) {
      case Enters::ContextBody:
        body = a.drone(0, 8);
        break;
      case Enters::OutsideBody: {
        // As a vehicle's body joins: registered under its entity, added at the next sync pass.
        body = a.w().spawn_with(Transform::from_xyz(0, 8, 0), DroneStandIn{});
        btVector3 inertia;
        ball.calculateLocalInertia(1.0f, inertia);
        outside = std::make_unique<btRigidBody>(1.0f, nullptr, &ball, inertia);
        outside->setWorldTransform(btTransform(btQuaternion::getIdentity(), btVector3(0, 8, 0)));
        auto& ctx = a.w().resource<physics::PhysicsContext>();
        ctx.registry().add(body, *outside);
        ctx.join(body, outside.get(), [&](framework::World&) {
          ctx.dynamics_world().addRigidBody(outside.get(), physics::group_bit(4),
                                            physics::CollisionGroups::kAll);
        });
        break;
      }
      case Enters::KinematicBody:
        body = a.w().spawn_with(Transform::from_xyz(4, 2.5f, 0),
                                physics::RigidBody{physics::BodyKind::KinematicPosition},
                                physics::Collider{physics::Ball{0.2f}});
        break;
      case Enters::FixedBox:
        body = a.w().spawn_with(Transform::from_xyz(0.8f, 2.5f, 0),
                                physics::Collider{physics::Cuboid{}});
        break;
    }
    for (int i = 0; i < 90 && a.w().get<goal::Goal>(g)->is_active; ++i) {
      if (c.what == Enters::KinematicBody)
        a.w().get_mut<Transform>(body)->translation.x = std::max(0.0f, 4.0f - 0.1f * i);
      a.frame();
    }
    EXPECT_EQ(!a.w().get<goal::Goal>(g)->is_active, c.reaches);
    a.frame();
    EXPECT_EQ(a.flag_color(g), c.reaches ? kGreen : kRed);
    EXPECT_EQ(a.w().has<physics::Collider>(g), !c.reaches);
    if (outside) {
      a.w().resource<physics::PhysicsContext>().registry().remove(*outside);
      a.w().resource<physics::PhysicsContext>().dynamics_world().removeRigidBody(outside.get());
    }
  }
}
