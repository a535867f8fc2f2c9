#include "interface/ui/editor/right_panel.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace rp = vastrel_sim::ui::editor::right_panel;
using framework::Entity;
using framework::Quat;
using framework::Vec3;
using worldmap::OsmData;
using worldmap::OsmKind;

rp::BrowserEntry entry(std::string label, std::optional<std::uint64_t> number, std::uint32_t index,
                       std::uint32_t generation = 1) {
  return {std::move(label), number, {}, Entity{index, generation}, false};
}
std::vector<std::vector<std::uint32_t>> indices(
    const std::vector<std::vector<rp::BrowserEntry>>& g) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& group : g) {
    out.emplace_back();
    for (const auto& e : group) out.back().push_back(e.entity.index);
  }
  return out;
}

TEST(RightPanelBrowser, MapObjectLabels) {
  EXPECT_EQ(rp::map_object_label(OsmData{"Town hall", OsmKind::Building, worldmap::OsmWay{1}}),
            "Building Town hall");
  EXPECT_EQ(rp::map_object_label(OsmData{std::nullopt, OsmKind::Tree, {}}), "Tree ");
  EXPECT_EQ(rp::osm_number(worldmap::OsmRelation{7}), 7u);
  EXPECT_EQ(rp::osm_number(worldmap::OsmGeneratedWay{}), std::nullopt);
}

TEST(RightPanelBrowser, MapObjectsAreSortedAndGroupedByFirstWord) {
  const struct {
    const char* what;
    std::vector<rp::BrowserEntry> in;
    std::vector<std::vector<std::uint32_t>> groups;
  } cases[] = {
      {"nothing", {}, {}},
      {"a building alone, then two trees under tree a",
       {entry("Tree b", 5, 1), entry("Building x", 9, 2), entry("Tree a", 6, 3)},
       {{2}, {3, 1}}},
      {"equal labels by OSM number, none first",
       {entry("Bench ", 30, 1), entry("Bench ", std::nullopt, 2), entry("Bench ", 10, 3)},
       {{2, 3, 1}}},
      {"byte order: upper case before lower case",
       {entry("Tree a", 1, 1), entry("Tree B", 2, 2)},
       {{2, 1}}},
      {"same first word across kinds' names only when the word matches",
       {entry("Road ", 1, 1), entry("RoadArea ", 2, 2), entry("Road x", 3, 3)},
       {{1, 3}, {2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(indices(rp::group_map_objects(c.in)), c.groups) << c.what;
}

TEST(RightPanelBrowser, VehiclesSortByNameThenEntityBits) {
  std::vector<rp::BrowserEntry> v{entry("drone", {}, 1, 2), entry("Drone", {}, 9, 1),
                                  entry("drone", {}, 2, 1)};
  rp::sort_by_name(v);
  EXPECT_EQ(v[0].entity.index, 9u);
  EXPECT_EQ(v[1].entity.index, 2u);  // generation 1 in the upper half sorts first
  EXPECT_EQ(v[2].entity.index, 1u);
  EXPECT_EQ(rp::entity_bits({3, 2}), (2ull << 32) | 3u);
}

TEST(RightPanelInspector, EastNorthUpConversions) {
  const Vec3 enu = rp::to_enu({1, 2, 3});
  EXPECT_EQ(enu, (Vec3{-3, -1, 2}));
  EXPECT_EQ(rp::from_enu({-3, -1, 5}), (Vec3{1, 5, 3}));  // z edited to 5
  const Quat q{0.1f, 0.2f, 0.3f, 0.9f};
  EXPECT_EQ(rp::rotation_to_enu(q), (Quat{-0.3f, -0.1f, 0.2f, 0.9f}));
  EXPECT_EQ(rp::rotation_from_enu(rp::rotation_to_enu(q)), q);
}

TEST(RightPanelInspector, EulerAnglesRoundTrip) {
  const Vec3 cases[] = {{0, 0, 0},   {30, 0, 0},   {0, -45, 0},
                        {0, 0, 120}, {10, 20, 30}, {-170, 80, 5}};
  for (const Vec3 deg : cases) {
    const Quat q = rp::rotation_from_degrees(deg);
    const Vec3 back = rp::rotation_degrees(q);
    EXPECT_NEAR(back.x, deg.x, 1e-2f);
    EXPECT_NEAR(back.y, deg.y, 1e-2f);
    EXPECT_NEAR(back.z, deg.z, 1e-2f);
  }
  // Yaw alone turns about east (the scene's -z axis): up tips towards north or south (x).
  const Quat q = rp::rotation_from_degrees({90, 0, 0});
  const Vec3 up = q.rotate({0, 1, 0});
  EXPECT_NEAR(std::abs(up.x), 1, 1e-5f);
  EXPECT_NEAR(up.z, 0, 1e-5f);
}

TEST(RightPanelInspector, ScaleAndColourSanitising) {
  EXPECT_EQ(rp::sanitise_scale({-1, NAN, 2}), (Vec3{0, 0, 2}));
  const struct {
    float channel;
    std::uint8_t byte;
  } cases[] = {{0, 0}, {1, 255}, {0.5f, 127}, {2, 255}, {-1, 0}, {NAN, 0}, {1.0f / 255, 1}};
  for (const auto& c : cases) EXPECT_EQ(rp::colour_byte(c.channel), c.byte) << c.channel;
  EXPECT_EQ(rp::mode_name(0), "position");
  EXPECT_EQ(rp::mode_name(6), "disabled");
  EXPECT_EQ(static_cast<std::uint64_t>(rp::elapsed_micros(2, 3'500'999)), 2'003'500u);
}

TEST(RightPanelTab, ReflectsAsAnEnumByVariantName) {
  framework::World world;
  world.insert_resource(rp::Tab::Scene);
  rp::register_types(world);
  const auto* r =
      world.resource<framework::ReflectRegistry>().get("vastrel_sim::ui::editor::right_panel::Tab");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->info.names, (std::vector<std::string>{"Scene", "World", "Assets", "Cameras"}));
  auto d = r->to_dynamic(r->resource(world));
  EXPECT_EQ(d.text, "Scene");
  d.text = "Assets";
  EXPECT_TRUE(r->apply(r->resource(world), d));
  EXPECT_EQ(world.resource<rp::Tab>(), rp::Tab::Assets);
  d.text = "Nope";
  EXPECT_FALSE(r->apply(r->resource(world), d));
  EXPECT_EQ(world.resource<rp::Tab>(), rp::Tab::Assets);
}

}  // namespace
