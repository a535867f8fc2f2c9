// Mesh and hull colliders: what Bullet would refuse is refused up front; nested static colliders
// sit where the hierarchy puts them; a replaced collider gets a new body. A fast body with a
// continuous-collision threshold is caught by a contact predicted before it arrives.
#include <btBulletDynamicsCommon.h>
#include <gtest/gtest.h>

#include <cmath>

#include "platform/physics/physics.hpp"

using framework::Transform;
using framework::Vec3;

TEST(MeshColliders, RefusedShapes) {
  const std::vector<Vec3> tri = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
  EXPECT_TRUE(physics::trimesh(tri, {0, 1, 2}));
  EXPECT_FALSE(physics::trimesh(tri, {}));
  EXPECT_FALSE(physics::trimesh(tri, {0, 1}));
  EXPECT_FALSE(physics::trimesh(tri, {0, 1, 3}));
  EXPECT_FALSE(physics::trimesh(tri, {0, 0, 1}));  // degenerate only
  EXPECT_FALSE(physics::trimesh({{0, 0, 0}, {NAN, 0, 0}, {0, 0, 1}}, {0, 1, 2}));
  EXPECT_FALSE(physics::convex_hull(tri));  // flat
  EXPECT_TRUE(physics::convex_hull({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}}));
}

TEST(MeshColliders, NestedStaticPoseAndReplacement) {
  framework::World w;
  physics::PhysicsContext ctx;
  const auto parent = w.spawn_with(Transform::from_xyz(10, 0, 5));
  const auto child = w.spawn_with(Transform::from_xyz(1, 0, 0));
  w.set_parent(child, parent);
  auto shape = physics::trimesh({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {0, 1, 2});
  ASSERT_TRUE(shape);
  w.insert(child, physics::Collider{*shape});
  w.increment_change_tick();
  ctx.sync_world_to_physics(w);
  btVector3 lo, hi;
  ctx.body(child)->getAabb(lo, hi);
  EXPECT_NEAR(lo.x(), 11.0f, 0.1f);
  EXPECT_NEAR(lo.z(), 5.0f, 0.1f);
  // Synced again without changes: the body stays put.
  const btRigidBody* first = ctx.body(child);
  w.increment_change_tick();
  ctx.sync_world_to_physics(w);
  EXPECT_EQ(ctx.body(child), first);
  ctx.body(child)->getAabb(lo, hi);
  EXPECT_NEAR(lo.x(), 11.0f, 0.1f);
  // A new collider replaces the body.
  w.increment_change_tick();
  w.insert(child, physics::Collider{physics::Ball{2.0f}});
  w.increment_change_tick();
  ctx.sync_world_to_physics(w);
  ASSERT_NE(ctx.body(child), nullptr);
  EXPECT_EQ(ctx.body_count(), 1u);
  ctx.body(child)->getAabb(lo, hi);
  EXPECT_NEAR(hi.x() - lo.x(), 4.0f, 0.2f);
}

// A ball at 300 m/s onto a 10 cm slab crosses it within one 1/60 s step. Bullet's sweep at the
// end of the step only clamps where the ball stops; the contact predicted at its start is what
// slows it to the speed that just reaches the slab (about 2.9 m in the step), and only a body
// with a sweep threshold gets one.
TEST(ContinuousCollision, PredictedContactStopsAFastBall) {
  for (const bool ccd : {false, true}) {
    SCOPED_TRACE(ccd ? "with a sweep threshold" : "without");
    framework::World w;
    physics::PhysicsContext ctx;
    const auto slab = w.spawn_with(Transform::from_xyz(0, 0, 0));
    w.insert(slab, physics::Collider{physics::Cuboid{{5, 0.05f, 5}}});
    const auto ball = w.spawn_with(Transform::from_xyz(0, 3, 0));
    w.insert(ball, physics::RigidBody{});
    w.insert(ball, physics::Collider{physics::Ball{0.05f}});
    w.increment_change_tick();
    ctx.sync_world_to_physics(w);
    btRigidBody* b = ctx.body(ball);
    ASSERT_NE(b, nullptr);
    b->setLinearVelocity({0, -300, 0});
    if (ccd) {
      b->setCcdMotionThreshold(0.01f);
      b->setCcdSweptSphereRadius(0.04f);
    }
    ctx.step(1.0f / 60.0f);
    const btVector3 p = b->getWorldTransform().getOrigin();
    if (ccd) {
      EXPECT_GT(p.y(), 0.0f);
      EXPECT_LT(std::abs(b->getLinearVelocity().y()), 200.0f);
    } else {
      EXPECT_LT(p.y(), -1.0f);  // straight through
    }
  }
}
