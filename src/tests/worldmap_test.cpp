// OSM2World scenes: classes, identifiers and extras of map objects.
#include <gtest/gtest.h>

#include "worldmap/osm_data.hpp"

using namespace worldmap;

TEST(OsmClasses, ExactNamesOnly) {
  EXPECT_EQ(osm_kind_from_class("Road"), OsmKind::Road);
  EXPECT_EQ(osm_kind_from_class("RoadJunction"), OsmKind::RoadJunction);
  EXPECT_EQ(osm_kind_from_class("AreaFountain"), OsmKind::AreaFountain);
  for (const char* t : {"road", "building", "", "Unknown", "Fountain", "Building "})
    EXPECT_EQ(osm_kind_from_class(t), OsmKind::Unknown) << t;
  for (int i = 0; i < kOsmKindCount - 1; ++i) {
    const auto k = static_cast<OsmKind>(i);
    EXPECT_EQ(osm_kind_from_class(osm_kind_name(k)), k);
  }
  EXPECT_EQ(static_cast<int>(OsmKind::Unknown), 48);
  EXPECT_TRUE(is_flat(OsmKind::Waterway) && !is_flat(OsmKind::Tree) && !is_flat(OsmKind::Unknown));
  EXPECT_TRUE(is_vegetation(OsmKind::TreeRow) && !is_vegetation(OsmKind::Building));
  EXPECT_FLOAT_EQ(road_lift(OsmKind::RoadArea), 0.001f);
  EXPECT_FLOAT_EQ(road_lift(OsmKind::RoadCrossingAtConnector), 0.002f);
  EXPECT_FLOAT_EQ(road_lift(OsmKind::Bridge), 0.0f);
}

TEST(OsmIds, Forms) {
  struct Case {
    const char* text;
    std::optional<OsmId> id;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"n0", OsmNode{0}, ""},
      {"n+7", OsmNode{7}, ""},
      {"n18446744073709551615", OsmNode{UINT64_MAX}, ""},
      {"n18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"w-1", OsmGeneratedWay{}, ""},
      {"w+1", OsmWay{1}, ""},
      {"r9", OsmRelation{9}, ""},
      {"w-2", std::nullopt, "invalid digit found in string"},
      {"w-10", std::nullopt, "invalid digit found in string"},
      {"w", std::nullopt, "cannot parse integer from empty string"},
      {"n+", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "invalid osm id"},
      {"N5", std::nullopt, "invalid osm id"},
      {"x12", std::nullopt, "invalid osm id"},
  };
  for (const auto& c : cases) {
    const auto r = parse_osm_id(c.text);
    if (c.id) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.id) << c.text;
      EXPECT_EQ(osm_id_text(*r),
                c.text[1] == '+' ? std::string(1, c.text[0]) + (c.text + 2) : c.text);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, std::string("failed to parse ") + c.text);
      EXPECT_EQ(r.error().cause, c.cause) << c.text;
    }
  }
}

TEST(OsmExtras, ObjectOrOneElementArray) {
  EXPECT_EQ(read_extras(R"({"osmId":"w5","other":[1,2]})")->osm_id, "w5");
  EXPECT_EQ(read_extras(R"(["r9"])")->osm_id, "r9");
  EXPECT_EQ(read_extras(" {\"osmId\":\"n1\"}  \n")->osm_id, "n1");
  EXPECT_EQ(read_extras(R"({"other":1})").error(), "missing field `osmId`");
  EXPECT_EQ(read_extras(R"({"osmId":"w1","osmId":"w2"})").error(), "duplicate field `osmId`");
  EXPECT_FALSE(read_extras(R"({"osmId":5})"));
  EXPECT_FALSE(read_extras(R"(["r9","w1"])"));
  EXPECT_FALSE(read_extras(R"({"osmId":"w1"} x)"));
  // A nested "osmId" does not count as a repeat.
  EXPECT_EQ(read_extras(R"({"osmId":"w1","a":{"osmId":"w2"}})")->osm_id, "w1");
}

TEST(OsmNames, RestAfterFirstSpace) {
  EXPECT_EQ(object_name("Town Hall", "w12"), "Town Hall");
  EXPECT_EQ(object_name("w12", "w12"), std::nullopt);
  EXPECT_EQ(object_name("", "w12"), std::nullopt);
  EXPECT_EQ(object_name(" padded ", "w12"), " padded ");
}
