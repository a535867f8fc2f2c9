// Picking rays through the cursor and ray tests against meshes.

#include <gtest/gtest.h>

#include "platform/render/picking.hpp"

namespace render {
namespace {

TEST(Picking, CursorRaysOfBothProjections) {
  Camera camera;
  camera.transform = Mat4::looking_at({0, 2, 10}, {0, 2, 0}, {0, 1, 0});
  auto centre = ray_from_cursor(camera, 800, 600, {400, 300});
  ASSERT_TRUE(centre);
  EXPECT_NEAR(centre->direction.z, -1, 1e-5);
  EXPECT_NEAR(centre->origin.z, 10, 1e-5);
  // The top edge of the view is half the vertical field of view above the axis.
  auto top = ray_from_cursor(camera, 800, 600, {400, 0});
  ASSERT_TRUE(top);
  EXPECT_NEAR(std::atan2(top->direction.y, -top->direction.z), kPi / 8, 1e-4);
  EXPECT_FALSE(ray_from_cursor(camera, 800, 600, {-1, 10}));
  EXPECT_FALSE(ray_from_cursor(camera, 800, 600, {10, 601}));

  camera.projection = Orthographic{6.0f, -100, 100};
  auto ortho = ray_from_cursor(camera, 800, 600, {800, 0});
  ASSERT_TRUE(ortho);
  EXPECT_NEAR(ortho->direction.z, -1, 1e-5);
  EXPECT_NEAR(ortho->origin.x, 4, 1e-4);  // half of 6 * 800 / 600
  EXPECT_NEAR(ortho->origin.y, 5, 1e-4);  // 2 + 3
}

TEST(Picking, NearestMeshAlongTheRayWins) {
  MeshData box = make_box({0.5f, 0.5f, 0.5f});
  MeshData plane = make_plane(50, 50);
  std::vector<PickTarget> targets = {
      {&plane, Mat4::identity(), 1},
      {&box, Mat4::translation({0, 0.5f, -5}), 2},
      {&box, Mat4::trs({0, 0.5f, -8}, {}, {2, 2, 2}), 3},
      {&box, Mat4::translation({3, 0.5f, -5}), 4},
  };
  Camera camera;
  camera.transform = Mat4::looking_at({0, 0.5f, 0}, {0, 0.5f, -1}, {0, 1, 0});
  auto ray = ray_from_cursor(camera, 640, 480, {320, 240});
  ASSERT_TRUE(ray);
  auto hit = pick(*ray, targets);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, 2u);
  EXPECT_NEAR(hit->distance, 4.5f, 1e-4);
  EXPECT_NEAR(hit->point.z, -4.5f, 1e-4);
  EXPECT_NEAR(hit->normal.z, 1, 1e-4);

  // Without the first box the scaled one behind it is hit at its scaled face.
  targets.erase(targets.begin() + 1);
  hit = pick(*ray, targets);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, 3u);
  EXPECT_NEAR(hit->distance, 7.0f, 1e-4);

  // Looking down hits the ground plane from above; looking up hits nothing.
  Ray down{{2, 5, 2}, {0, -1, 0}};
  hit = pick(down, targets);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, 1u);
  EXPECT_NEAR(hit->point.y, 0, 1e-5);
  EXPECT_NEAR(hit->normal.y, 1, 1e-5);
  EXPECT_FALSE(pick(Ray{{0, 5, 0}, {0, 1, 0}}, targets));
  EXPECT_FALSE(pick(*ray, std::span<const PickTarget>{}));
}

TEST(Picking, TriangleAndBoxEdgeCases) {
  Ray ray{{0, 0, 1}, {0, 0, -1}};
  EXPECT_TRUE(intersect_triangle(ray, {-1, -1, 0}, {1, -1, 0}, {0, 1, 0}));
  EXPECT_TRUE(intersect_triangle(ray, {-1, -1, 0}, {0, 1, 0}, {1, -1, 0}));   // back side
  EXPECT_FALSE(intersect_triangle(ray, {1, 1, 0}, {2, 1, 0}, {1, 2, 0}));     // beside
  EXPECT_FALSE(intersect_triangle(ray, {-1, -1, 2}, {1, -1, 2}, {0, 1, 2}));  // behind
  EXPECT_FALSE(intersect_triangle(ray, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}));   // edge-on
  auto inside = intersect_aabb({{0, 0, 0}, {1, 0, 0}}, {{-1, -1, -1}, {1, 1, 1}});
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, 0.0f);
  EXPECT_FALSE(intersect_aabb({{0, 2, 0}, {1, 0, 0}}, {{-1, -1, -1}, {1, 1, 1}}));
}

}  // namespace
}  // namespace render
