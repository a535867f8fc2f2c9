// The demo track: the trajectory file is read strictly (bad files are load errors, never a
// crash), the scene is set up, and dummy cars replay the trajectory with their offsets.
#include "world/demo_track/demo_track.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/error/error.hpp"
#include "platform/physics/physics.hpp"
#include "platform/time/time.hpp"
#include "world/worldmap/map_loader.hpp"

using demo_track::VehicleState;
using framework::Entity;
using framework::Transform;

namespace {

const std::filesystem::path kAssets = std::filesystem::path(VSR_TEST_DIR) / "../../assets";

std::vector<VehicleState> three() {
  std::vector<VehicleState> s(3);
  for (int i = 0; i < 3; ++i) s[i] = {float(i), {{float(i), 0, 0}, {0, 0, 0, 1}}};
  return s;
}

std::expected<std::vector<VehicleState>, std::string> read(const std::string& text) {
  const auto file = std::filesystem::temp_directory_path() / "vsr_demo_track_test.json";
  std::ofstream(file, std::ios::binary) << text;
  auto out = demo_track::read_trajectory(file);
  std::filesystem::remove(file);
  return out;
}

// The demo track set up from `root`, with an error reporter, after its first frame.
void start(framework::App& app, const std::filesystem::path& root) {
  auto& w = app.world();
  w.insert_resource(vastrel_sim::error::ErrorReporter{});
  w.insert_resource(vastrel_sim::time::PhysicsTime{});
  w.insert_resource(demo_track::DemoTrackSettings{root});
  app.add_plugin(demo_track::demo_track_plugin());
  app.update();
}

}  // namespace

TEST(DemoTrack, TrajectoryFiles) {
  const std::string a = R"({"time":0,"hull":[[1,2,3],[0,0,0,1]]})";
  const std::string b = R"([1.5,[[4,5,6],[0,1,0,0]]])";
  auto ok = read(a + "\r\n" + b + "\n");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].time, 1.5f);
  EXPECT_EQ((*ok)[1].hull.first[2], 6.0f);
  EXPECT_EQ((*ok)[1].hull.second[1], 1.0f);
  // Other keys are skipped.
  EXPECT_TRUE(read(a + "\n" + R"({"time":2,"x":1,"hull":[[0,0,0],[0,0,0,1]]})"));

  const struct {
    std::string text, error;
  } bad[] = {
      {a + "\n", "1 record(s), expected at least 2"},
      {"", "0 record(s), expected at least 2"},
      {a + "\n\n" + b, "line 2: invalid type: null, expected struct VehicleState"},
      {a + "\n" + R"({"hull":[[0,0,0],[0,0,0,1]]})", "line 2: missing field `time`"},
      {a + "\n" + R"({"time":1,"hull":[[0,0],[0,0,0,1]]})", "line 2: invalid length"},
      {a + "\n" + R"({"time":1,"time":2,"hull":[[0,0,0],[0,0,0,1]]})",
       "line 2: duplicate field `time`"},
      {a + "\nnot json", "line 2:"},
      {b + "\n" + a, "line 2: time goes back"},
      {a + "\n" + a, "the records span no time"},
  };
  for (const auto& c : bad) {
    const auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  EXPECT_FALSE(demo_track::read_trajectory("/nonexistent/trajectory.json"));
}

TEST(DemoTrack, SampleAtOffsets) {
  const auto s = three();
  const struct {
    float e;
    double offset;
    std::size_t index;
  } cases[] = {
      {2.5f, 0, 0},
      {3.0f, 0, 1},
      {0.0f, 0, 0},
      {1.99f, 0, 1},
      {0.5f, 10, 2},
      {1.5f, 10, 2},
      {0.5f, -5, 0},
      {1.5f, -5, 0},
      // One second ahead, holding the last record while the phase is above 1.
      {0.5f, 1, 1},
      {1.0f, 1, 2},
      {1.5f, 1, 2},
      {2.5f, 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(demo_track::sample_index(s, c.e, c.offset), c.index) << c.e << " " << c.offset;
}

TEST(DemoTrack, SceneAndCarsReplayTheTrajectory) {
  framework::App app;
  auto& w = app.world();
  start(app, kAssets);
  EXPECT_FALSE(w.resource<vastrel_sim::error::ErrorReporter>().get());
  const auto& states = w.resource<demo_track::VehicleStates>().states;
  ASSERT_GE(states.size(), 2u);
  int ground = 0, map = 0;
  framework::Query<const framework::Name>(w, 0, w.change_tick())
      .each([&](Entity e, const framework::Name& n) {
        if (n.value == "Ground") {
          ++ground;
          EXPECT_NEAR(w.get<Transform>(e)->translation.y, -4.7383699f, 1e-6f);
          EXPECT_EQ(w.get<physics::CollisionGroups>(e)->memberships, 2u);
        }
        if (n.value == "Map") {
          ++map;
          EXPECT_TRUE(w.has<worldmap::MapLoading>(e));
        }
      });
  EXPECT_EQ(ground, 1);
  EXPECT_EQ(map, 1);

  const Entity a = demo_track::spawn_dummy_vehicle(w, 0.0);
  const Entity b = demo_track::spawn_dummy_vehicle(w, 1.0);
  w.resource<worldmap::MapAssets>().server->wait_all();
  app.update();
  // The car model hangs below the car.
  EXPECT_FALSE(w.has<demo_track::DummyVehicleScene>(a));
  EXPECT_FALSE(w.children(a).empty());
  for (int step = 0; step < 3; ++step) {
    w.resource<vastrel_sim::time::PhysicsTime>().advance_by(std::chrono::milliseconds(700));
    w.run_schedule(vastrel_sim::time::kPhysicsSchedule);
    const float e = w.resource<vastrel_sim::time::PhysicsTime>().elapsed_secs();
    for (const auto& [car, offset] : {std::pair{a, 0.0}, std::pair{b, 1.0}}) {
      const auto& r = states[demo_track::sample_index(states, e, offset)];
      const auto* t = w.get<Transform>(car);
      EXPECT_EQ(t->translation.x, r.hull.first[0]);
      EXPECT_EQ(t->translation.z, r.hull.first[2]);
      EXPECT_EQ(t->rotation.y, r.hull.second[1]);
    }
  }
  // Offset one second: ten records (0.1 s apart) ahead.
  EXPECT_NE(w.get<Transform>(a)->translation.x, w.get<Transform>(b)->translation.x);
}

TEST(DemoTrack, BadTrajectoryIsALoadErrorNotACrash) {
  const auto root = std::filesystem::temp_directory_path() / "vsr_demo_track_assets";
  std::filesystem::create_directories(root / "demo-track");
  std::ofstream(root / "demo-track" / "trajectory.json") << R"({"time":0})";
  framework::App app;
  auto& w = app.world();
  start(app, root);
  const auto err = w.resource<vastrel_sim::error::ErrorReporter>().get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->title, "Load Error");
  EXPECT_NE(err->message.find("missing field `hull`"), std::string::npos) << err->message;
  EXPECT_FALSE(w.contains_resource<demo_track::VehicleStates>());
  // Cars spawned anyway stay where they are.
  const Entity car = demo_track::spawn_dummy_vehicle(w, 0.0);
  w.run_schedule(vastrel_sim::time::kPhysicsSchedule);
  EXPECT_EQ(w.get<Transform>(car)->translation.x, 0.0f);
  std::filesystem::remove_all(root);
}

#include "../../vastrel-engine/tests/test_support.hpp"
#include "engine/vastrel/graph/nodes.hpp"
#include "engine/vastrel/graph/spawn_vehicle_node.hpp"

// The "Spawn Vehicle" node in a graph: the offset it is given (a constant or a wire) makes one
// car; without the world it fails with its text and spawns nothing.
TEST(DemoTrack, SpawnVehicleNode) {
  namespace ve = vastrel_engine;
  using binding_test::edge_json;
  using binding_test::node_json;
  auto registry = ve::Registry::init();
  ASSERT_TRUE(demo_track::register_spawn_vehicle_node(registry));
  binding_test::register_entry(registry, "test/start", {{"exec", "flow"}, {"x", "float"}});
  framework::World w;
  w.insert_resource(vastrel_sim::error::ErrorReporter{});
  w.insert_resource(demo_track::DemoTrackSettings{kAssets});
  struct Case {
    std::string constant;
    bool wired;  // from the entry's value 4.0
    bool with_world;
    std::string error;
    std::optional<double> offset;
  };
  for (const Case& c :
       std::vector<Case>{{"-1.5", false, true, "", -1.5},
                         {"", true, true, "", 4.0},
                         // Given nothing, the pin holds the engine's 0.
                         {"", false, true, "", 0.0},
                         {"1.0", false, false, "resource not found", std::nullopt}}) {
    SCOPED_TRACE(c.constant + " " + c.error);
    std::vector<std::string> ops{
        node_json("start", "test/start", {}, {{"exec", "flow", ""}, {"x", "float", ""}}),
        node_json("car", "world/entity/spawn_car",
                  {{"flow", "flow", ""}, {"offset", "float", c.constant}}, {{"flow", "flow", ""}}),
        edge_json("start", "exec", "car", "flow")};
    if (c.wired) ops.push_back(edge_json("start", "x", "car", "offset"));
    binding_test::LoadedGraph graph(binding_test::graph_json(ops), registry);
    ASSERT_NE(graph.graph, nullptr) << graph.load_error;
    utils::world_ptr::WorldPtr ptr(w);
    if (c.with_world) graph.resources().insert(vastrel::graph::WorldResource{ptr});
    std::string messages;
    for (auto& m : graph.run({ve::Data::from_float(4.0)})) messages += m + "\n";
    ptr.invalidate();
    std::vector<double> offsets;
    framework::Query<const demo_track::DummyVehicle>(w, 0, w.change_tick())
        .each([&](Entity e, const demo_track::DummyVehicle& d) {
          offsets.push_back(d.offset);
          w.despawn(e);
        });
    if (c.offset) {
      EXPECT_EQ(offsets, std::vector<double>{*c.offset}) << messages;
    } else {
      EXPECT_TRUE(offsets.empty());
      EXPECT_NE(messages.find(c.error), std::string::npos) << messages;
    }
  }
}
