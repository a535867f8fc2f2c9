#include "interface/ui/editor/proximity_overlay.hpp"

#include <gtest/gtest.h>

#include "platform/gizmos/gizmos.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/physics/physics.hpp"

namespace {

using framework::Vec3;
using vastrel_sim::ui::editor::proximity_overlay::ProximityOverlay;

struct OverlayWorld {
  framework::App app;
  framework::Entity vehicle;
  OverlayWorld() {
    app.add_plugin(physics::physics_plugin());
    app.add_plugin(vastrel_sim::ui::editor::proximity_overlay::proximity_overlay_plugin());
    vehicle = app.world().spawn_with(
        camera::ActiveVehicle{}, framework::Transform::from_xyz(0, 1, 0),
        physics::Collider{physics::Ball{0.5f}}, physics::RigidBody{physics::BodyKind::Fixed},
        physics::CollisionGroups{physics::group_bit(4), physics::CollisionGroups::kAll});
  }
  framework::Entity add(physics::Shape shape, Vec3 at, int group) {
    return app.world().spawn_with(
        framework::Transform::from_xyz(at.x, at.y, at.z), physics::Collider{shape},
        physics::CollisionGroups{physics::group_bit(group), physics::CollisionGroups::kAll});
  }
  std::vector<render::GizmoLine> frame() {
    auto& w = app.world();
    w.resource<physics::PhysicsContext>().sync_world_to_physics(w);
    w.resource<gizmos::Gizmos>().lines.clear();
    app.update();
    return w.resource<gizmos::Gizmos>().lines;
  }
};

void expect_near(render::Vec3 a, Vec3 b) {
  EXPECT_NEAR(a.x, b.x, 1e-3f);
  EXPECT_NEAR(a.y, b.y, 1e-3f);
  EXPECT_NEAR(a.z, b.z, 1e-3f);
}

TEST(ProximityOverlay, DrawsOneLinePerCategoryWithAColliderInItsGroup) {
  OverlayWorld w;
  w.add(physics::Cuboid{{1, 1, 1}}, {5, 1, 0}, 3);     // obstacle: face at x = 4
  w.add(physics::HalfSpace{{0, 1, 0}}, {0, 0, 0}, 2);  // terrain: the ground
  w.add(physics::Ball{1.0f}, {0, 1, -6}, 5);           // goal: surface at z = -5
  EXPECT_TRUE(w.frame().empty());                      // off by default

  w.app.world().resource<ProximityOverlay>().enabled = true;
  auto lines = w.frame();
  ASSERT_EQ(lines.size(), 3u);  // goals, obstacles, terrain; no other vehicle
  for (const auto& l : lines) expect_near(l.start, {0, 1, 0});
  expect_near(lines[0].end, {0, 1, -5});
  expect_near(lines[1].end, {4, 1, 0});
  expect_near(lines[2].end, {0, 0, 0});
  EXPECT_EQ(lines[1].color, render::Color::srgb(1, 0, 0));

  // A recoloured category shows in the next frame; a second vehicle adds its line last.
  w.app.world().resource<ProximityOverlay>().obstacle_color = {0, 0, 1, 1};
  w.add(physics::Capsule{0.5f, 0.5f}, {0, 1, 3}, 4);  // surface nearest at z = 2.5
  lines = w.frame();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].color, render::Color::srgb(0, 0, 1));
  expect_near(lines[3].end, {0, 1, 2.5f});
}

TEST(ProximityOverlay, InsideAColliderIsAZeroLengthLine) {
  OverlayWorld w;
  w.add(physics::Cuboid{{2, 2, 2}}, {0, 0, 0}, 3);
  auto tri = physics::trimesh({{-10, 0, -10}, {10, 0, -10}, {0, 0, 10}}, {0, 1, 2});
  ASSERT_TRUE(tri);
  w.add(*tri, {0, -3, 0}, 2);
  w.app.world().resource<ProximityOverlay>().enabled = true;
  const auto lines = w.frame();
  ASSERT_EQ(lines.size(), 2u);
  expect_near(lines[0].end, {0, 1, 0});
  expect_near(lines[1].end, {0, -3, 0});
}

TEST(ProximityOverlay, WithoutAnActiveVehicleNothingIsDrawn) {
  OverlayWorld w;
  w.add(physics::Cuboid{{1, 1, 1}}, {5, 1, 0}, 3);
  w.app.world().remove<camera::ActiveVehicle>(w.vehicle);
  w.app.world().resource<ProximityOverlay>().enabled = true;
  EXPECT_TRUE(w.frame().empty());
}

TEST(ProximityOverlay, IsReflectedUnderItsTypePathWithFieldsInOrder) {
  OverlayWorld w;
  auto& reg = w.app.world().resource<framework::ReflectRegistry>();
  const auto* r = reg.get("vastrel_sim::ui::editor::proximity_overlay::ProximityOverlay");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->info.names, (std::vector<std::string>{"enabled", "goal_color", "obstacle_color",
                                                     "terrain_color", "vehicle_color"}));
  // An inspector edit through the type-erased entry lands in the resource.
  void* res = r->resource(w.app.world());
  ASSERT_NE(res, nullptr);
  auto d = r->to_dynamic(res);
  d.fields[0].value.boolean = true;
  d.fields[2].value.fields[2].value.number = 0.5;  // obstacle_color.b
  ASSERT_TRUE(r->apply(res, d));
  const auto& o = w.app.world().resource<ProximityOverlay>();
  EXPECT_TRUE(o.enabled);
  EXPECT_EQ(o.obstacle_color.b, 0.5f);
}

}  // namespace
