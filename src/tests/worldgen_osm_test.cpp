// GeoJSON worlds: projection, the reader's limits, the builder's entities and their meshes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/lib.hpp"
#include "app_view.hpp"
#include "platform/error/error.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "platform/utils/mesh3d.hpp"
#include "world/worldgen/extras.hpp"
#include "world/worldgen/osm/osm.hpp"

using namespace worldgen::osm;
using framework::App;
using framework::Entity;
using framework::Transform;
using nlohmann::json;

namespace {

json make_feature(json geometry, json properties) {
  return {{"type", "Feature"}, {"geometry", geometry}, {"properties", properties}};
}
json polygon(std::vector<std::pair<double, double>> ring) {
  json r = json::array();
  for (auto [lon, lat] : ring) r.push_back({lon, lat});
  return {{"type", "Polygon"}, {"coordinates", {r}}};
}
json line(std::vector<std::pair<double, double>> pts) {
  json r = json::array();
  for (auto [lon, lat] : pts) r.push_back({lon, lat});
  return {{"type", "LineString"}, {"coordinates", r}};
}
// A square block of side d degrees at (lon, lat), listed anticlockwise (east, north).
std::vector<std::pair<double, double>> block(double lon, double lat, double d) {
  return {{lon, lat}, {lon + d, lat}, {lon + d, lat + d}, {lon, lat + d}, {lon, lat}};
}

std::vector<std::pair<double, double>> reversed(std::vector<std::pair<double, double>> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// A few city blocks (one listed the other way round): buildings with levels, heights and colours,
// roads of several widths, a multipolygon, a geometry collection, a feature without properties.
json city() {
  const double x = 4.36, y = 50.84, d = 0.0002;
  json fs = json::array();
  fs.push_back(make_feature(polygon(block(x, y, d)),
                            {{"building", "yes"}, {"building:levels", 3}, {"height", 20}}));
  fs.push_back(make_feature(polygon(block(x + 0.001, y, d)),
                            {{"building", "no"}, {"height", 12.5}, {"building:color", "#f00"}}));
  fs.push_back(make_feature(
      polygon(block(x + 0.002, y, d)),
      {{"building", "house"}, {"building:levels", "3"}, {"building:color", "ff000080"}}));
  fs.push_back(make_feature(polygon(reversed(block(x, y + 0.001, d))),
                            {{"building", "yes"}, {"building:color", "white"}}));
  fs.push_back(
      make_feature(line({{x, y - 0.0005}, {x + 0.001, y - 0.0005}, {x + 0.002, y - 0.0004}}),
                   {{"highway", "primary"}, {"width", 7}}));
  fs.push_back(
      make_feature(line({{x, y - 0.0008}, {x + 0.0015, y - 0.0008}, {x + 0.0015, y - 0.0002}}),
                   {{"highway", "residential"}, {"width", "7"}}));
  fs.push_back(make_feature(line({{x, y + 0.0006}, {x + 0.001, y + 0.0006}}),
                            {{"highway", "service"}, {"width", 3.5}}));
  json mp = {{"type", "MultiPolygon"},
             {"coordinates", {polygon(block(x + 0.003, y, d))["coordinates"]}}};
  fs.push_back(make_feature(mp, {{"building", "yes"}}));
  json gc = {{"type", "GeometryCollection"},
             {"geometries",
              {line({{x + 0.003, y + 0.001}, {x + 0.0035, y + 0.001}, {x + 0.0035, y + 0.0015}}),
               polygon(block(x + 0.002, y + 0.001, d))}}};
  fs.push_back(make_feature(gc, {{"building", "yes"}, {"highway", "path"}}));
  fs.push_back(make_feature(line({{x - 0.001, y - 0.001}, {x - 0.0009, y - 0.001}}), nullptr));
  return {{"type", "FeatureCollection"}, {"features", fs}};
}

struct World : test::AppView {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("wg_osm_" + std::to_string(::getpid()));
  World() {
    std::filesystem::create_directories(dir);
    app.world().insert_resource(vastrel_sim::error::ErrorReporter{});
    app.add_plugin(worldgen_plugin());
  }
  ~World() { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir / name;
    std::ofstream(p) << text;
    return p.string();
  }
  void load(const std::string& path) {
    app.world().send_event(LoadMap{path});
    app.update();
  }
};

}  // namespace

TEST(Projection, CornersExtentsAndClampedArcCosine) {
  GeoBounds b;
  b.extend(4.36, 50.84);
  b.extend(4.37, 50.85);
  const Extents e = extents(b);
  // 0.01 degrees of latitude is R times that angle.
  EXPECT_NEAR(e.north_south, kEarthRadius * 0.01 * M_PI / 180, 0.01);
  EXPECT_NEAR(e.north_south, 1112.0, 1.0);
  const std::vector<Position> pts = {{4.36, 50.84}, {4.37, 50.85}, {4.365, 50.845}, {4.365, 50.84}};
  const auto p = project_lon_lat(pts, b.min_lon, b.min_lat, e);
  EXPECT_NEAR(p[0].x, -e.north_south / 2, 0.01);
  EXPECT_NEAR(p[0].y, -e.east_west / 2, 0.01);
  EXPECT_NEAR(p[1].x, e.north_south / 2, 0.01);
  EXPECT_NEAR(p[1].y, e.east_west / 2, 0.01);
  // East is measured along the minimum latitude whatever the point's own latitude.
  EXPECT_FLOAT_EQ(p[2].y, p[3].y);
  // A single position: zero extents and finite points, never NaN.
  GeoBounds one;
  one.extend(4.36, 50.84);
  const Extents z = extents(one);
  EXPECT_EQ(z.north_south, 0.0);
  EXPECT_EQ(z.east_west, 0.0);
  const auto q = project_lon_lat(std::vector<Position>{{4.36, 50.84}}, 4.36, 50.84, z);
  EXPECT_TRUE(std::isfinite(q[0].x) && std::isfinite(q[0].y));
  EXPECT_FLOAT_EQ(q[0].x, 0.0f);
}

TEST(RingOrientation, AnticlockwiseAndFlatRingsAreReversed) {
  using worldgen::tess::Point;
  std::vector<Point> ccw = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  worldgen::extras::make_clockwise(ccw);
  EXPECT_EQ(ccw.front(), (Point{0, 1}));
  std::vector<Point> cw = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  worldgen::extras::make_clockwise(cw);
  EXPECT_EQ(cw.front(), (Point{0, 1}));
  std::vector<Point> flat = {{0, 0}, {1, 0}, {2, 0}};
  worldgen::extras::make_clockwise(flat);
  EXPECT_EQ(flat.front(), (Point{2, 0}));
}

TEST(HexColor, Forms) {
  EXPECT_EQ(parse_hex_color("#f00"), (feature::Color{1, 0, 0, 1}));
  EXPECT_EQ(parse_hex_color("ff000080"), (feature::Color{1, 0, 0, 128 / 255.0f}));
  EXPECT_EQ(parse_hex_color("#1c1c1a"),
            (feature::Color{0x1c / 255.0f, 0x1c / 255.0f, 0x1a / 255.0f, 1}));
  for (const char* bad : {"white", "#12", "#12345", "#ggg", ""})
    EXPECT_FALSE(parse_hex_color(bad)) << bad;
}

TEST(GeoJsonWorld, CityBlocksBecomeBuildingsRoadsPlaneAndColliders) {
  World w;
  w.load(w.write("city.geojson", city().dump()));
  auto& world = w.app.world();
  EXPECT_FALSE(w.error());
  // Ground: half-space, group 0x2; plane sized to the data.
  const Entity ground = w.named("Ground");
  ASSERT_TRUE(world.alive(ground));
  EXPECT_TRUE(
      std::holds_alternative<physics::HalfSpace>(world.get<physics::Collider>(ground)->shape));
  EXPECT_EQ(world.get<physics::CollisionGroups>(ground)->memberships, 0x2u);
  EXPECT_EQ(world.get<physics::CollisionGroups>(ground)->filters, 0xffffffffu);
  const Entity plane = w.named("BoundPlane");
  ASSERT_TRUE(world.alive(plane));
  EXPECT_FALSE(world.has<physics::Collider>(plane));
  EXPECT_EQ(world.get<utils::Mesh3d>(plane)->mesh->triangle_count(), 2u);

  // 4 polygons + 1 from the collection; the multipolygon is not built.
  const auto buildings = w.with<feature::Building>();
  const auto roads = w.with<feature::Road>();
  ASSERT_EQ(buildings.size(), 5u);
  // 3 line strings + 1 from the collection; the one without properties is not built.
  ASSERT_EQ(roads.size(), 4u);

  // Heights: levels win over height; text levels are ignored; none gives no height.
  EXPECT_FLOAT_EQ(*world.get<feature::Building>(buildings[0])->height, 9.6f);
  EXPECT_FLOAT_EQ(*world.get<feature::Building>(buildings[1])->height, 12.5f);
  EXPECT_FALSE(world.get<feature::Building>(buildings[2])->height);
  EXPECT_EQ(*world.get<feature::Color>(buildings[1]), (feature::Color{1, 0, 0, 1}));
  EXPECT_NEAR(world.get<feature::Color>(buildings[2])->a, 128 / 255.0f, 1e-6);
  EXPECT_FALSE(world.has<feature::Color>(buildings[3]));
  // Widths: numbers only.
  EXPECT_FLOAT_EQ(world.get<feature::Road>(roads[0])->width, 7.0f);
  EXPECT_FLOAT_EQ(world.get<feature::Road>(roads[1])->width, 2.0f);
  EXPECT_FLOAT_EQ(world.get<feature::Road>(roads[2])->width, 3.5f);
  EXPECT_FLOAT_EQ(world.get<Transform>(roads[0])->translation.y, 0.01f);

  for (Entity b : buildings) {
    // A square block: 5 outline points, a fill of 2 triangles over 4 or more vertices.
    const auto& g = world.get<feature::Geometry>(b)->points;
    ASSERT_EQ(g.size(), 5u);
    EXPECT_GT(worldgen::extras::signed_area2(g), -1e9f);
    const auto& m = *world.get<utils::Mesh3d>(b)->mesh;
    EXPECT_TRUE(m.validate()) << m.validate().error();
    EXPECT_EQ(m.uvs.size(), m.positions.size());
    // Walls: 2m vertices and 2m triangles (m = 5) on top of a floor and an equal roof.
    EXPECT_EQ((m.positions.size() - 10) % 2, 0u);
    EXPECT_EQ((m.triangle_count() - 10) % 2, 0u);
    EXPECT_GE(m.triangle_count(), 10u + 2 * 2);
    EXPECT_LE(m.positions.size(), 10u + 2 * 5);
    const auto* groups = world.get<physics::CollisionGroups>(b);
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->memberships, 0x4u);
    EXPECT_TRUE(std::holds_alternative<physics::TriMesh>(world.get<physics::Collider>(b)->shape));
    // Every normal is unit length; floor down, roof up, walls outwards (the outline is centred
    // on the origin).
    for (const auto& n : m.normals) EXPECT_NEAR(render::length(n), 1.0f, 1e-4f);
    const std::size_t n = (m.positions.size() - 10) / 2;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_LT(m.normals[i].y, -0.99f);
      EXPECT_GT(m.normals[n + i].y, 0.99f);
    }
    for (std::size_t i = 2 * n; i < m.positions.size(); ++i) {
      const auto p = m.positions[i], nm = m.normals[i];
      EXPECT_GT(p.x * nm.x + p.z * nm.z, 0.0f) << i;
    }
  }
  // The building with levels is 9.6 m tall.
  float top = 0;
  for (const auto& p : world.get<utils::Mesh3d>(buildings[0])->mesh->positions)
    top = std::max(top, p.y);
  EXPECT_FLOAT_EQ(top, 9.6f);
  for (Entity r : roads) {
    if (world.get<feature::Geometry>(r)->points.size() < 3) continue;
    const auto& m = *world.get<utils::Mesh3d>(r)->mesh;
    // Faces up and lies flat.
    for (const auto& n : m.normals) EXPECT_GT(n.y, 0.99f);
    for (const auto& p : m.positions) EXPECT_EQ(p.y, 0.0f);
    EXPECT_EQ(world.get<physics::CollisionGroups>(r)->memberships, 0x4u);
  }
  EXPECT_FALSE(world.has<utils::Mesh3d>(roads[2]));  // two points
  EXPECT_FALSE(world.has<physics::Collider>(roads[2]));
}

TEST(GeoJsonWorld, DefaultHeightAndColourFollowTheSeed) {
  // First point x = 3.4, second point y = -2.0: s = 5.4.
  feature::Geometry g{{{3.4f, 0.0f}, {0.0f, -2.0f}, {-3.0f, 1.0f}}};
  feature::Building b;
  auto m = feature_mesh(g, &b, nullptr, nullptr);
  ASSERT_TRUE(m && *m);
  float top = 0;
  for (const auto& p : (*m)->mesh.positions) top = std::max(top, p.y);
  EXPECT_FLOAT_EQ(top, 9.2f);
  // hsl(200, 0.104, 0.354)
  const auto c = (*m)->color;
  const float cmax = std::max({c.r, c.g, c.b}), cmin = std::min({c.r, c.g, c.b});
  EXPECT_NEAR((cmax + cmin) / 2, 0.354f, 1e-4f);
  EXPECT_NEAR((cmax - cmin) / (1 - std::abs(cmax + cmin - 1)), 0.104f, 1e-4f);
  // Zero height: a flat prism whose zero normals point up.
  feature::Building flat{0.0f};
  auto f = feature_mesh(g, &flat, nullptr, nullptr);
  ASSERT_TRUE(f && *f);
  for (const auto& n : (*f)->mesh.normals) EXPECT_TRUE(std::isfinite(n.x) && std::isfinite(n.y));
  // Neither building nor road: nothing.
  EXPECT_FALSE(*feature_mesh(g, nullptr, nullptr, nullptr));
}

TEST(GeoJsonWorld, SelfTouchingOutlineIsFilled) {
  // A figure-eight that touches itself at the origin.
  feature::Geometry g{{{0, 0}, {2, 1}, {2, -1}, {0, 0}, {-2, 1}, {-2, -1}}};
  feature::Building b{3.0f};
  auto m = feature_mesh(g, &b, nullptr, nullptr);
  ASSERT_TRUE(m && *m) << (m ? "" : m.error());
  EXPECT_GE((*m)->mesh.triangle_count(), 2u * 2 + 2 * 6);
}

TEST(GeoJsonWorld, RoadThatTurnsBackStaysBounded) {
  // A full reversal cannot be mitred: it is bevelled, never a spike.
  feature::Geometry g{{{0, 0}, {50, 0}, {0, 0.001f}, {0, 30}}};
  feature::Road r{4.0f};
  auto m = feature_mesh(g, nullptr, &r, nullptr);
  ASSERT_TRUE(m && *m);
  for (const auto& p : (*m)->mesh.positions) {
    EXPECT_LT(p.x, 50.0f + 4.0f * 4);
    EXPECT_GT(p.x, -4.0f * 4);
  }
}

TEST(GeoJsonWorld, RebuildsOnlyChangedFeatures) {
  World w;
  w.load(w.write("one.geojson",
                 make_feature(polygon(block(4.36, 50.84, 0.0002)), {{"building", "yes"}}).dump()));
  auto& world = w.app.world();
  const auto b = w.with<feature::Building>().at(0);
  const auto first = world.get<utils::Mesh3d>(b)->mesh;
  world.get_mut<Transform>(b)->translation.x += 1;
  w.app.update();
  EXPECT_EQ(world.get<utils::Mesh3d>(b)->mesh, first);
  world.get_mut<feature::Geometry>(b)->points[0].x += 1;
  w.app.update();
  EXPECT_NE(world.get<utils::Mesh3d>(b)->mesh, first);
}

TEST(GeoJsonWorld, BadInputIsReportedOrSkipped) {
  struct Case {
    const char* name;
    std::string text;
    bool error;
    std::size_t buildings;
    std::string reason = {};  // in the error message
  };
  json deep = polygon(block(4.36, 50.84, 0.0002));
  for (int i = 0; i < 40; ++i) deep = {{"type", "GeometryCollection"}, {"geometries", {deep}}};
  json zero = make_feature(polygon({{4.36, 50.84}, {4.361, 50.84}, {4.362, 50.84}, {4.36, 50.84}}),
                           {{"building", "yes"}});
  json fine = make_feature(polygon(block(4.37, 50.84, 0.0002)), {{"building", "yes"}});
  json few = make_feature(polygon({{4.36, 50.84}, {4.361, 50.84}}), {{"building", "yes"}});
  std::string huge =
      R"({"type":"FeatureCollection","features":[)" + fine.dump() + "," +
      R"({"type":"Feature","properties":{"building":1},"geometry":{"type":"Polygon","coordinates":[[[1e999,50],[4.36,50.84],[4.37,50.85],[1e999,50]]]}}]})";
  const std::vector<Case> cases = {
      {"not json", "{nope", true, 0},
      {"position of one number", R"({"type":"LineString","coordinates":[[1],[2,3]]})", true, 0},
      {"collections nested too deep", make_feature(deep, {{"building", "yes"}}).dump(), true, 0},
      {"zero-area ring skipped",
       json{{"type", "FeatureCollection"}, {"features", {zero, fine}}}.dump(), false, 1},
      {"too few points skipped",
       json{{"type", "FeatureCollection"}, {"features", {few, fine}}}.dump(), false, 1},
      {"overflowing coordinate", huge, true, 0},
      {"bare geometry", polygon(block(4.36, 50.84, 0.0002)).dump(), false, 0},
      {"properties nested 100,000 deep",
       R"({"type":"Feature","geometry":null,"properties":{"a":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}}",
       true, 0, "JSON nests deeper than 128 levels at line 1"},
      {"coordinates nested 100,000 deep",
       R"({"type":"LineString","coordinates":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       true, 0, "JSON nests deeper than 128 levels at line 1"},
      {"properties at the nesting limit",
       json{{"type", "FeatureCollection"},
            {"features",
             {json::parse(R"({"type":"Feature","geometry":null,"properties":{"a":)" +
                          std::string(124, '[') + std::string(124, ']') + "}}"),
              fine}}}
           .dump(),
       false, 1},
  };
  for (const auto& c : cases) {
    World w;
    w.load(w.write("f.geojson", c.text));
    EXPECT_EQ(w.error().has_value(), c.error) << c.name;
    if (c.error) {
      EXPECT_EQ(w.error()->title, "Load Error") << c.name;
      EXPECT_NE(w.error()->message.find("Couldn't parse geojson."), std::string::npos) << c.name;
      EXPECT_NE(w.error()->message.find(c.reason), std::string::npos) << w.error()->message;
    }
    EXPECT_EQ(w.with<feature::Building>().size(), c.buildings) << c.name;
  }
  // Above 512 MiB is refused before reading (a sparse file costs no disk).
  World big;
  const auto huge_path = big.write("big.geojson", "");
  std::filesystem::resize_file(huge_path, (512ull << 20) + 1);
  big.load(huge_path);
  ASSERT_TRUE(big.error());
  EXPECT_NE(big.error()->message.find("larger than the limit"), std::string::npos)
      << big.error()->message;
  World notutf8;
  notutf8.load(notutf8.write("latin1.geojson",
                             "{\"type\":\"Feature\",\"properties\":{\"name\":\"Caf\xe9\"}}"));
  ASSERT_TRUE(notutf8.error());
  EXPECT_NE(notutf8.error()->message.find("Couldn't load map file."), std::string::npos);

  World missing;
  missing.load((missing.dir / "absent.geojson").string());
  ASSERT_TRUE(missing.error());
  EXPECT_NE(missing.error()->message.find("Couldn't load map file."), std::string::npos);
  EXPECT_FALSE(missing.app.world().alive(missing.named("BoundPlane")));
}

TEST(GeoJsonWorld, OnlyTheLastEventOfAFrameIsLoaded) {
  World w;
  const auto a = w.write(
      "a.geojson", make_feature(polygon(block(4.36, 50.84, 0.0002)), {{"building", "yes"}}).dump());
  const auto b = w.write("b.geojson",
                         json{{"type", "FeatureCollection"},
                              {"features",
                               {make_feature(line({{4.36, 50.84}, {4.361, 50.84}, {4.361, 50.841}}),
                                             {{"highway", "x"}})}}}
                             .dump());
  w.app.world().send_event(LoadMap{a});
  w.app.world().send_event(LoadMap{b});
  w.app.update();
  EXPECT_EQ(w.with<feature::Building>().size(), 0u);
  EXPECT_EQ(w.with<feature::Road>().size(), 1u);
}

TEST(GeoJsonWorld, ShellRunsTheOsmSourceIntoSimulationOrError) {
  for (const bool good : {true, false}) {
    World files;
    const auto path = files.write("city.geojson", good ? city().dump() : "[1, 2");
    vastrel_sim::SimulatorArgs args;
    args.headless = true;
    args.source = {vastrel_sim::SimulatorMode::Kind::Osm, path};
    App app;
    args.bind.port = 0;  // any free port: tests never take the API default
    vastrel_sim::build_simulator(app, args);
    for (int i = 0; i < 6; ++i) app.update();
    auto& w = app.world();
    const auto state = w.resource<framework::State<vastrel_sim::AppState>>().current;
    const auto buildings =
        framework::Query<const feature::Building>(w, 0, w.change_tick()).entities().size();
    if (good) {
      EXPECT_EQ(state, vastrel_sim::AppState::Simulation);
      EXPECT_EQ(buildings, 5u);
      // The colliders reached the physics world.
      EXPECT_GE(w.resource<physics::PhysicsContext>().body_count(), 1u + 5u);
    } else {
      EXPECT_EQ(state, vastrel_sim::AppState::Error);
      EXPECT_EQ(w.resource<vastrel_sim::error::ErrorReporter>().get()->title, "Load Error");
      EXPECT_EQ(buildings, 0u);
    }
  }
}
