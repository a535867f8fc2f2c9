// OSM2World scenes: classes, identifiers and extras of map objects.
#include <gtest/gtest.h>

#include "world/worldmap/osm_data.hpp"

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

// ---------------------------------------------------------------------------------------------
// Map loading from a glTF scene written by the test.

#include <btBulletDynamicsCommon.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/modules/map/map.hpp"
#include "api/modules/object.hpp"
#include "app/lib.hpp"
#include "app_view.hpp"
#include "log_capture.hpp"
#include "platform/error/error.hpp"
#include "platform/objects/editable.hpp"
#include "platform/physics/physics.hpp"
#include "platform/render/mesh.hpp"
#include "platform/render/tests/gltf_fixture.hpp"
#include "platform/states/states.hpp"
#include "platform/utils/mesh3d.hpp"
#include "world/worldmap/map_loader.hpp"

namespace {

namespace fs = std::filesystem;
using framework::Entity;
using framework::Transform;
using vastrel_sim::AppState;

// A box from (10, 0, 20) to (14, 3, 26) as one buffer: positions, then 32-bit indices.
std::string box_buffer(std::size_t& positions, std::size_t& indices) {
  auto box = render::make_box({2, 1.5f, 3});
  std::vector<float> p;
  for (auto v : box.positions) p.insert(p.end(), {v.x + 12, v.y + 1.5f, v.z + 23});
  std::vector<std::uint8_t> bytes;
  render::test::append(bytes, p);
  render::test::append(bytes, box.indices);
  positions = box.positions.size();
  indices = box.indices.size();
  return render::test::base64(bytes);
}

// An OSM2World export: objects under "OSM2World scene", meshes on their child nodes, one mesh
// shared by two objects, a second root of the same name, and children that are not map objects.
std::string osm2world_scene() {
  std::size_t np = 0, ni = 0;
  const std::string data = box_buffer(np, ni);
  const std::size_t pbytes = np * 12, ibytes = ni * 4;
  auto object = [](const char* name, const char* extras, int child) {
    std::string s =
        std::string(R"({"name": ")") + name + R"(", "children": [)" + std::to_string(child) + "]";
    if (extras) s += std::string(R"(, "extras": )") + extras;
    return s + "}";
  };
  std::string nodes = R"({"name": "OSM2World scene", "children": [1, 3, 5, 7, 9, 11, 13]},)";
  const std::vector<std::pair<const char*, const char*>> objects = {
      {"Building Town Hall", R"({"osmId": "w12"})"},
      {"Road w5", R"({"osmId": "w5"})"},
      {"RoadJunction", R"({"osmId": "n3"})"},
      {"Tree n7", R"({"osmId": "n7"})"},
      {"building x", R"({"osmId": "w1"})"},
      {"Bench 1", R"({"osmId": "x5"})"},
      {"Bench 2", nullptr}};
  int index = 1;
  for (const auto& [name, extras] : objects) {
    nodes += object(name, extras, index + 1) + ",";
    nodes += R"({"name": "part", "mesh": 0},)";
    index += 2;
  }
  nodes += R"({"name": "OSM2World scene"})";
  return R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0, 15]}],
    "nodes": [)" +
         nodes + R"(],
    "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
    "accessors": [
      {"bufferView": 0, "componentType": 5126, "count": )" +
         std::to_string(np) + R"(, "type": "VEC3", "min": [10, 0, 20], "max": [14, 3, 26]},
      {"bufferView": 1, "componentType": 5125, "count": )" +
         std::to_string(ni) + R"(, "type": "SCALAR"}],
    "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": )" +
         std::to_string(pbytes) + R"(},
                    {"buffer": 0, "byteOffset": )" +
         std::to_string(pbytes) + R"(, "byteLength": )" + std::to_string(ibytes) + R"(}],
    "buffers": [{"byteLength": )" +
         std::to_string(pbytes + ibytes) + R"(, "uri": "data:application/octet-stream;base64,)" +
         data + R"("}]})";
}

// A plain map: tagged node names instead of an OSM2World root.
std::string tagged_scene() {
  std::string s = osm2world_scene();
  auto rename = [&](std::string_view from, std::string_view to) {
    s.replace(s.find(from), from.size(), to);
  };
  rename("OSM2World scene", "Scene");
  rename("OSM2World scene", "Lamp-lod1");
  rename(R"("name": "part")", R"("name": "Wall-convcol")");
  rename(R"("name": "part")", R"("name": "Floor--colonly")");
  rename("Tree n7", "Tree--col");
  return s;
}

class MapLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wg_map_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "assets" / "maps");
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void write(const fs::path& p, const std::string& text) { std::ofstream(dir_ / p) << text; }

  struct Sim : test::AppView {
    explicit Sim(std::string path) {
      vastrel_sim::SimulatorArgs args;
      args.headless = true;
      args.source = {vastrel_sim::SimulatorMode::Kind::Map, std::move(path)};
      args.bind.port = 0;  // any free port: tests never take the API default
      vastrel_sim::build_simulator(app, args);
    }
    AppState state() { return app.world().resource<framework::State<AppState>>().current; }
    // Frames until the map is no longer loading (bounded).
    void run() {
      for (int i = 0; i < 400; ++i) {
        app.update();
        if (i > 3 && state() != AppState::Loading && state() != AppState::Login &&
            state() != AppState::Restart)
          return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  };

  fs::path dir_, old_;
};

}  // namespace

TEST_F(MapLoader, Osm2WorldObjectsGetClassesCollidersAndAreRecentred) {
  write("assets/maps/city.gltf", osm2world_scene());
  test::LogCapture log("vastrel_sim::worldmap");
  Sim sim("assets/maps/city.gltf");
  sim.run();
  EXPECT_EQ(log.count("error|vastrel_sim::worldmap|multiple OSM2World entities in a scene"), 1);
  EXPECT_EQ(log.count("unknown OSM2World class: building\n"), 1);
  ASSERT_FALSE(sim.error()) << sim.error()->message;
  EXPECT_NE(sim.state(), AppState::Loading);
  auto& w = sim.app.world();
  EXPECT_TRUE(sim.with<worldmap::MapLoading>().empty());
  const Entity ground = sim.named("Ground");
  ASSERT_TRUE(w.alive(ground));
  EXPECT_EQ(w.get<physics::CollisionGroups>(ground)->memberships, 0x2u);
  EXPECT_EQ(w.get<physics::RigidBody>(ground)->kind, physics::BodyKind::Fixed);
  EXPECT_FALSE(w.has<utils::Mesh3d>(ground));
  ASSERT_TRUE(w.alive(sim.named("Map")));

  auto object = [&](const std::string& name) {
    const Entity e = sim.named(name);
    EXPECT_TRUE(w.alive(e)) << name;
    return e;
  };
  auto part = [&](Entity e) { return w.children(e).at(0); };
  auto range_x = [&](Entity e) {
    const auto& m = *w.get<utils::Mesh3d>(part(e))->mesh;
    float lo = 1e9f, hi = -1e9f;
    for (const auto& p : m.positions) lo = std::min(lo, p.x), hi = std::max(hi, p.x);
    return std::pair{lo, hi};
  };

  const Entity hall = object("Building Town Hall");
  const auto* data = w.get<worldmap::OsmData>(hall);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->kind, worldmap::OsmKind::Building);
  EXPECT_EQ(data->id, worldmap::OsmId{worldmap::OsmWay{12}});
  EXPECT_EQ(data->name, "Town Hall");
  EXPECT_TRUE(w.has<editor::Editable>(hall));
  // Re-centred on the footprint; the geometry keeps its place in the world.
  EXPECT_EQ(w.get<Transform>(hall)->translation, (framework::Vec3{12, 0, 23}));
  EXPECT_EQ(range_x(hall), (std::pair{-2.0f, 2.0f}));
  EXPECT_EQ(w.get<physics::CollisionGroups>(part(hall))->memberships, 0x4u);
  EXPECT_TRUE(
      std::holds_alternative<physics::TriMesh>(w.get<physics::Collider>(part(hall))->shape));

  // The tree shares the mesh, and was moved once only.
  const Entity tree = object("Tree n7");
  EXPECT_EQ(w.get<worldmap::OsmData>(tree)->name, std::nullopt);
  EXPECT_TRUE(w.has<editor::Editable>(tree));
  EXPECT_EQ(range_x(tree), (std::pair{-2.0f, 2.0f}));
  EXPECT_FALSE(w.has<physics::Collider>(part(tree)));

  const Entity road = object("Road w5");
  EXPECT_EQ(w.get<worldmap::OsmData>(road)->kind, worldmap::OsmKind::Road);
  EXPECT_FLOAT_EQ(w.get<Transform>(road)->translation.y, 0.001f);
  EXPECT_FALSE(w.has<editor::Editable>(road));
  EXPECT_FALSE(w.has<physics::Collider>(part(road)));
  EXPECT_EQ(range_x(road), (std::pair{10.0f, 14.0f}));
  EXPECT_FLOAT_EQ(w.get<Transform>(object("RoadJunction"))->translation.y, 0.002f);
  EXPECT_EQ(w.get<worldmap::OsmData>(object("RoadJunction"))->id,
            worldmap::OsmId{worldmap::OsmNode{3}});

  // An unknown class is still an object with colliders.
  const Entity unknown = object("building x");
  EXPECT_EQ(w.get<worldmap::OsmData>(unknown)->kind, worldmap::OsmKind::Unknown);
  EXPECT_TRUE(w.has<editor::Editable>(unknown));
  EXPECT_TRUE(w.has<physics::Collider>(part(unknown)));

  // Failed first passes get nothing, and are named in the log.
  for (const char* name : {"Bench 1", "Bench 2"}) {
    EXPECT_FALSE(w.has<worldmap::OsmData>(object(name))) << name;
    EXPECT_FALSE(w.has<editor::Editable>(object(name))) << name;
  }
  auto text = [](Entity e) {
    return fmt::format("{}v{}#{}", e.index, e.generation,
                       (std::uint64_t{e.generation} << 32) | e.index);
  };
  const auto bad_id = text(object("Bench 1")), no_extras = text(object("Bench 2"));
  EXPECT_EQ(log.count("failed to process OSM2World entity " + bad_id + ": failed to parse x5"), 1)
      << log.out.str();
  EXPECT_EQ(log.count("missing OSM data for entity " + bad_id), 1);
  EXPECT_EQ(
      log.count("failed to process OSM2World entity " + no_extras + ": missing OSM2World entity"),
      1);
  EXPECT_EQ(log.count("non-OSM node " + no_extras + " is a child of OSM2world"), 1);

  // Colliders reach the physics world where the hierarchy puts them.
  for (int i = 0; i < 3; ++i) sim.app.update();
  auto* body = w.resource<physics::PhysicsContext>().body(part(hall));
  ASSERT_TRUE(body);
  btVector3 lo, hi;
  body->getAabb(lo, hi);
  EXPECT_NEAR(lo.x(), 10.0f, 0.1f);
  EXPECT_NEAR(hi.z(), 26.0f, 0.1f);
}

TEST_F(MapLoader, TaggedNodesWithoutOsm2WorldRoot) {
  write("assets/maps/plain.gltf", tagged_scene());
  test::LogCapture log("vastrel_sim::worldmap");
  Sim sim("assets/maps/plain.gltf");
  sim.run();
  ASSERT_FALSE(sim.error());
  auto& w = sim.app.world();
  EXPECT_TRUE(sim.with<worldmap::OsmData>().empty());
  // lod: hidden with its descendants; convcol: a convex collider, still drawn.
  const Entity lamp = sim.named("Lamp-lod1");
  ASSERT_TRUE(w.alive(lamp));
  EXPECT_EQ(*w.get<framework::Visibility>(lamp), framework::Visibility::Hidden);
  const Entity wall = sim.named("Wall-convcol");
  ASSERT_TRUE(w.alive(wall));
  EXPECT_TRUE(std::holds_alternative<physics::ConvexHull>(w.get<physics::Collider>(wall)->shape));
  EXPECT_TRUE(w.has<utils::Mesh3d>(wall));
  // colonly: a triangle collider, then hidden without its mesh.
  const Entity floor = sim.named("Floor--colonly");
  EXPECT_TRUE(std::holds_alternative<physics::TriMesh>(w.get<physics::Collider>(floor)->shape));
  EXPECT_FALSE(w.has<utils::Mesh3d>(floor));
  EXPECT_EQ(*w.get<framework::Visibility>(floor), framework::Visibility::Hidden);
  // col on a node without a mesh: no collider, only the warning.
  EXPECT_FALSE(w.has<physics::Collider>(sim.named("Tree--col")));
  EXPECT_EQ(
      log.count("warning|vastrel_sim::worldmap|failed to create collider for mesh `Tree` from "
                "`<map>`"),
      1)
      << log.out.str();
  EXPECT_TRUE(w.has<utils::Mesh3d>(w.children(sim.named("Tree--col")).at(0)));
}

TEST_F(MapLoader, BadPathsAndFilesAreReported) {
  write("outside.gltf", osm2world_scene());
  write("assets/maps/broken.gltf", "{ not gltf");
  struct Case {
    const char* path;
    const char* message;
  };
  for (const Case c : {Case{"outside.gltf", "must be in ./assets folder"},
                       Case{"assets/../outside.gltf", "must be in ./assets folder"},
                       Case{"assets/maps/missing.gltf", "No such file"},
                       Case{"assets/maps/broken.gltf", "map could not be loaded"}}) {
    Sim sim(c.path);
    sim.run();
    ASSERT_TRUE(sim.error()) << c.path;
    EXPECT_EQ(sim.error()->title, "Load Error");
    EXPECT_NE(sim.error()->message.find(c.message), std::string::npos) << sim.error()->message;
    EXPECT_EQ(sim.state(), AppState::Error) << c.path;
  }
}

// A placed object's scene goes with its last user: despawned while the world runs, the object
// gives its memory back at once, not at the next load; the map's own scene stays.
TEST_F(MapLoader, DespawnedObjectLetsItsSceneGo) {
  write("assets/maps/plain.gltf", tagged_scene());
  // 80,000 triangles, about 3 MB of positions.
  const std::size_t triangles = 80000;
  std::vector<float> p;
  for (std::size_t i = 0; i < triangles; ++i) {
    const float x = float(i % 400) * 0.01f, z = float(i / 400) * 0.01f;
    p.insert(p.end(), {x, 0, z, x + 0.01f, 0, z, x, 0.01f, z});
  }
  std::vector<std::uint8_t> bin;
  render::test::append(bin, p);
  render::test::write_bytes(
      dir_ / "assets/placed.glb",
      render::test::glb(
          R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
          R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
          R"("buffers":[{"byteLength":)" +
              std::to_string(bin.size()) + R"(}],"bufferViews":[{"buffer":0,"byteLength":)" +
              std::to_string(bin.size()) +
              R"(}],"accessors":[{"bufferView":0,"componentType":5126,"count":)" +
              std::to_string(triangles * 3) +
              R"(,"type":"VEC3","min":[0,0,0],"max":[4.01,0.01,2.0]}]})",
          bin));
  Sim sim("assets/maps/plain.gltf");
  sim.run();
  ASSERT_FALSE(sim.error()) << sim.error()->message;
  auto& w = sim.app.world();
  auto& server = *w.resource<worldmap::MapAssets>().server;
  const auto map = w.get<worldmap::MapScene>(sim.named("Map"))->handle.id;

  const auto object = api::modules::map::spawn(w, {"placed.glb", {}, {}, {}});
  ASSERT_TRUE(object);
  sim.run();
  ASSERT_FALSE(sim.error()) << sim.error()->message;
  ASSERT_FALSE(w.has<worldmap::MapLoading>(*object));
  // Only the id: a copy of the handle would be a user of its own.
  const auto placed = w.get<worldmap::MapScene>(*object)->handle.id;
  ASSERT_EQ(server.state(render::SceneAsset{placed, {}}), render::LoadState::Loaded);
  // Past Loading, whose own pass would let the scene go too.
  for (int i = 0; i < 100 && sim.state() != AppState::Simulation; ++i) sim.app.update();
  ASSERT_EQ(sim.state(), AppState::Simulation);

  ASSERT_TRUE(api::modules::object::despawn(w, *object, {}));
  sim.app.update();
  EXPECT_EQ(server.state(render::SceneAsset{placed, {}}), render::LoadState::NotLoaded);
  EXPECT_EQ(server.state(render::SceneAsset{map, {}}), render::LoadState::Loaded);
}

TEST(MapLoaderModes, OtherSourcesSpawnNoMap) {
  vastrel_sim::SimulatorArgs args;
  args.headless = true;
  framework::App app;
  args.bind.port = 0;  // any free port: tests never take the API default
  vastrel_sim::build_simulator(app, args);
  for (int i = 0; i < 5; ++i) app.update();
  EXPECT_TRUE(framework::Query<const worldmap::MapScene>(app.world(), 0, app.world().change_tick())
                  .empty());
  EXPECT_EQ(app.world().resource<framework::State<AppState>>().current, AppState::Simulation);
}
