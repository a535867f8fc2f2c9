// Collision events: a sensor reports a body passing through it once as started and once as
// stopped, pushes nothing, and fixed bodies touching it report nothing.
#include <gtest/gtest.h>

#include "physics_app.hpp"
#include "platform/physics/physics.hpp"

using framework::Entity;
using framework::Transform;
using physics::CollisionEvent;

TEST(CollisionEvents, SensorSeesABodyPassThrough) {
  framework::App app;
  test::add_physics(app);
  auto& w = app.world();
  const Entity sensor = w.spawn_with(
      Transform::from_xyz(0, 5, 0), physics::RigidBody{physics::BodyKind::Fixed},
      physics::Collider{physics::Capsule{1.0f, 0.5f}}, physics::Sensor{}, physics::ActiveEvents{});
  // A fixed box reaching into the sensor: no pair is tested between fixed bodies.
  w.spawn_with(Transform::from_xyz(0.8f, 5, 0), physics::Collider{physics::Cuboid{}});
  const Entity ball =
      w.spawn_with(Transform::from_xyz(0, 9, 0), physics::RigidBody{physics::BodyKind::Dynamic},
                   physics::Collider{physics::Ball{0.2f}});
  std::vector<CollisionEvent> seen;
  std::uint64_t cursor = 0;
  for (int i = 0; i < 120; ++i) {
    app.update();
    w.run_schedule(vastrel_sim::time::kPhysicsSchedule);
    w.resource<framework::Events<CollisionEvent>>().read(
        cursor, [&](const CollisionEvent& e) { seen.push_back(e); });
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, CollisionEvent::Kind::Started);
  EXPECT_EQ(seen[1].kind, CollisionEvent::Kind::Stopped);
  for (const auto& e : seen) {
    EXPECT_TRUE((e.a == sensor && e.b == ball) || (e.a == ball && e.b == sensor));
  }
  // Nothing held it up.
  EXPECT_LT(w.get<Transform>(ball)->translation.y, 0.0f);
}
