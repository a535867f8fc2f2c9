#include "interface/ui/editor/billboards.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace bb = vastrel_sim::ui::editor::billboards;
using framework::Vec3;

TEST(Billboards, ProjectsOnlyPointsInsideTheViewVolume) {
  render::Camera camera;  // perspective, near 0.1, far 1000, looking along -z
  const framework::Transform pose = framework::Transform::from_xyz(0, 0, 10);
  const struct {
    Vec3 point;
    bool visible;
  } cases[] = {
      {{0, 0, 0}, true},       // ahead
      {{0, 0, 20}, false},     // behind
      {{0, 0, 9.95f}, false},  // before the near plane
      {{0, 0, -2000}, false},  // beyond the far plane
      {{NAN, 0, 0}, false},
  };
  for (const auto& c : cases) {
    const auto at = bb::project(camera, pose, c.point, 800, 600);
    EXPECT_EQ(at.has_value(), c.visible) << c.point.x << " " << c.point.z;
    if (at && c.point.x == 0) {
      EXPECT_NEAR(at->x, 400, 1e-3f);
      EXPECT_NEAR(at->y, 300, 1e-3f);
    }
  }
  // Up in the world is up on the screen (smaller y); no viewport, no billboard.
  EXPECT_LT(bb::project(camera, pose, {0, 1, 0}, 800, 600)->y, 300);
  EXPECT_FALSE(bb::project(camera, pose, {0, 0, 0}, 0, 600));
}

TEST(Billboards, GroundPointOfTheCursorRay) {
  const struct {
    render::Ray ray;
    std::optional<Vec3> point;
  } cases[] = {
      {{{0, 10, 0}, {0, -1, 0}}, Vec3{0, 0, 0}}, {{{1, 10, 2}, {0.6f, -0.8f, 0}}, Vec3{8.5f, 0, 2}},
      {{{0, 10, 0}, {1, 0, 0}}, std::nullopt},   // parallel
      {{{0, 10, 0}, {0, 1, 0}}, std::nullopt},   // away
      {{{0, -5, 0}, {0, -1, 0}}, std::nullopt},  // below, pointing further down
  };
  for (const auto& c : cases) {
    const auto p = bb::ground_point(c.ray);
    ASSERT_EQ(p.has_value(), c.point.has_value());
    if (!p) continue;
    EXPECT_NEAR(p->x, c.point->x, 1e-4f);
    EXPECT_NEAR(p->y, 0, 1e-4f);
    EXPECT_NEAR(p->z, c.point->z, 1e-4f);
  }
}

TEST(Billboards, IdentifiersAndPointerRows) {
  EXPECT_EQ(bb::billboard_id("billboard-agent-", {3, 1}), "billboard-agent-3v1#4294967299");
  const auto plain = bb::pointer_rows({1.234f, -5.0f, 0.006f}, std::nullopt);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0][0], "X = 1.23m");
  EXPECT_EQ(plain[1][0], "Y = -5.00m");
  EXPECT_EQ(plain[2][0], "Z = 0.01m");
  EXPECT_EQ(plain[0][1], "");
  const auto geo = bb::pointer_rows({0, 0, 0}, std::pair{-33.8568f, -151.2153f});
  EXPECT_EQ(geo[0][1], "Lat = 33.856800\u00b0 S");
  EXPECT_EQ(geo[1][1], "Lon = 151.215302\u00b0 W");
  EXPECT_EQ(geo[2][1], "");
  const auto north_east = bb::pointer_rows({0, 0, 0}, std::pair{10.5f, 20.25f});
  EXPECT_EQ(north_east[0][1], "Lat = 10.500000\u00b0 N");
  EXPECT_EQ(north_east[1][1], "Lon = 20.250000\u00b0 E");
}

}  // namespace
