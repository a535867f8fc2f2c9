// The procedural city generator: growth, growth rules, placement, settings checks, the world
// script's text and its writing, the panel's commands, and the script rebuilding the city.

#include "interface/citygen/citygen.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "frontends/lua/lua_plugin.hpp"
#include "platform/error/error.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/records/types.hpp"
#include "platform/render/gltf.hpp"
#include "platform/states/states.hpp"
#include "vehicles/camera/pan_camera.hpp"
#include "world/worldgen/road_network/network.hpp"

using namespace worldgen::citygen;
namespace fs = std::filesystem;

namespace {

NetworkGenerator run(CurrentGeneratorConfig config, std::uint64_t slice = 1'000'000'000) {
  NetworkGenerator g(config);
  for (int i = 0; i < 100000 && !g.done(); ++i) g.generate_city_network(slice);
  EXPECT_TRUE(g.done());
  return g;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct ScratchDir {
  fs::path old = fs::current_path();
  fs::path dir =
      fs::temp_directory_path() / ("citygen_test_" + std::to_string(::getpid()) + "_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  ScratchDir() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  ~ScratchDir() {
    fs::current_path(old);
    fs::remove_all(dir);
  }
};

RoadNetworkResource resource_of(NetworkGenerator g) {
  return {std::move(g), std::nullopt, std::nullopt, std::nullopt};
}

// A headless application with the generator plug-in, about to enter its state.
struct CityGenApp {
  framework::App app;
  CityGenApp() {
    app.add_plugin(framework::default_plugins({.primary_window = std::nullopt}));
    app.init_state(vastrel_sim::AppState::Login);
    app.add_plugin(citygen_plugin());
    app.world().resource<framework::NextState<vastrel_sim::AppState>>().set(
        vastrel_sim::AppState::CityGen);
  }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(CityGrowth, DefaultRunIsCompleteAndTheSameInAnySlices) {
  const NetworkGenerator g = run({});
  ASSERT_EQ(g.segments().size(), 71u);
  EXPECT_EQ(g.nodes()[0].position, (Vec2{0, 0}));
  EXPECT_EQ(g.segments()[0].source, 0u);
  EXPECT_EQ(g.segments()[0].target, 1u);
  EXPECT_EQ(g.nodes()[1].position, (Vec2{150, 0}));
  EXPECT_EQ(g.segments()[0].kind, RoadKind::Highway);
  EXPECT_FALSE(g.buildings().empty());
  EXPECT_TRUE(g.trees().empty());
  EXPECT_TRUE(g.checkpoints().empty());
  // Every edge joins two distinct existing nodes, no pair twice.
  std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const auto& s : g.segments()) {
    ASSERT_LT(s.source, g.nodes().size());
    ASSERT_LT(s.target, g.nodes().size());
    EXPECT_NE(s.source, s.target);
    EXPECT_TRUE(pairs.insert({std::min(s.source, s.target), std::max(s.source, s.target)}).second);
  }
  // Buildings keep clear of the roads and of each other.
  for (std::size_t i = 0; i < g.buildings().size(); ++i) {
    const auto& b = g.buildings()[i];
    const Box box{b.position, b.size * 0.5f, b.cos, b.sin};
    for (const auto& s : g.segments())
      EXPECT_FALSE(
          overlaps(box, Segment{g.nodes()[s.source].position, g.nodes()[s.target].position}));
    for (std::size_t j = 0; j < i; ++j) {
      const auto& o = g.buildings()[j];
      EXPECT_FALSE(overlaps(box, Box{o.position, o.size * 0.5f, o.cos, o.sin})) << i << " " << j;
    }
  }

  // Tiny slices resume where they stopped and give the same city.
  const NetworkGenerator sliced = run({}, 20'000);
  ASSERT_EQ(sliced.nodes().size(), g.nodes().size());
  for (std::size_t i = 0; i < g.nodes().size(); ++i)
    EXPECT_EQ(sliced.nodes()[i].position, g.nodes()[i].position);
  ASSERT_EQ(sliced.buildings().size(), g.buildings().size());
  for (std::size_t i = 0; i < g.buildings().size(); ++i)
    EXPECT_EQ(sliced.buildings()[i].position, g.buildings()[i].position);
}

TEST(CityGrowth, CountsStagesAndCheckpoints) {
  CurrentGeneratorConfig c;
  c.segments = 0;
  c.generate_buildings = false;
  EXPECT_EQ(run(c).segments().size(), 1u);

  c.segments = 20;
  c.checkpoints = 1000;  // more than the nodes
  const NetworkGenerator g = run(c);
  EXPECT_EQ(g.checkpoints().size(), g.nodes().size());
  std::set<std::pair<float, float>> seen;
  for (const Vec2 p : g.checkpoints()) EXPECT_TRUE(seen.insert({p.x, p.y}).second);
  EXPECT_TRUE(g.buildings().empty());

  // Trees after the buildings stage, each a disc of 2 m.
  c.checkpoints = 0;
  c.generate_trees = true;
  const NetworkGenerator t = run(c);
  EXPECT_FALSE(t.trees().empty());
  for (const auto& tree : t.trees()) EXPECT_EQ(tree.radius, 2.0f);

  // Stopping keeps what exists.
  NetworkGenerator stopped(CurrentGeneratorConfig{});
  stopped.generate_city_network(0);
  EXPECT_TRUE(std::holds_alternative<stage::Start>(stopped.stage()));
  stopped.stop();
  EXPECT_TRUE(stopped.done());
  EXPECT_TRUE(stopped.nodes().empty());
}

TEST(CityGrowth, LocalConstraints) {
  // One highway from (0, 0) to (150, 0).
  CurrentGeneratorConfig c;
  c.segments = 0;
  c.generate_buildings = false;
  NetworkGenerator g = run(c);
  ASSERT_EQ(g.segments().size(), 1u);
  const float k30 = std::cos(0.5235988f), s30 = std::sin(0.5235988f);
  struct Case {
    const char* name;
    Vec2 source, end;
    int kind;  // 0 new node, 1 existing node, 2 rejected
    Vec2 at;
  } cases[] = {
      {"open ground", {0, 100}, {0, 200}, 0, {0, 200}},
      {"crossing at a right angle", {75, -50}, {75, 50}, 2, {}},
      {"crossing at 30 degrees", {75 - 60 * k30, -60 * s30}, {75 + 40 * k30, 40 * s30}, 0, {75, 0}},
      {"snap along the road", {260, 10}, {170, 2}, 1, {150, 0}},
      {"snap across the road", {150, 100}, {150, 10}, 2, {}},
      {"zero length", {0, 300}, {0, 300}, 2, {}},
  };
  for (const Case& k : cases) {
    const std::uint32_t src = g.add_road_node(k.source);
    const auto out = g.apply_local_constraints(src, k.end);
    ASSERT_EQ(static_cast<int>(out.index()), k.kind) << k.name;
    if (const auto* n = std::get_if<NewNode>(&out)) {
      EXPECT_NEAR(n->position.x, k.at.x, 1e-3) << k.name;
      EXPECT_NEAR(n->position.y, k.at.y, 1e-3) << k.name;
    }
    if (const auto* e = std::get_if<ExistingNode>(&out)) {
      EXPECT_EQ(e->node, 1u) << k.name;
      EXPECT_EQ(e->position, k.at) << k.name;
    }
  }
  EXPECT_TRUE(std::holds_alternative<Rejected>(g.apply_local_constraints(99999, {0, 0})));
}

TEST(CityPlacement, FreePlaceSearch) {
  CurrentGeneratorConfig c;
  c.segments = 0;
  c.generate_buildings = false;
  NetworkGenerator g = run(c);
  const Vec2 half{10, 10};
  const std::uint32_t filter = kSegmentGroup | kObjectGroup;
  // Empty ground: the pose itself.
  auto p = g.find_free_place(Box{{50, 200}, half}, filter, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Vec2{50, 200}));
  // Over the road: pushed clear of it, 0.1 m short of touching.
  p = g.find_free_place(Box{{75, 3}, half}, filter, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_FALSE(overlaps(Box{*p, half}, Segment{{0, 0}, {150, 0}}));
  EXPECT_NEAR(std::abs(p->y), 10.1f, 1e-3);
  EXPECT_NEAR(p->x, 75, 1e-3);
  // Pushed along a preferred direction instead: past the road's end.
  p = g.find_free_place(Box{{140, 3}, half}, filter, Vec2{1, 0});
  ASSERT_TRUE(p);
  EXPECT_FALSE(overlaps(Box{*p, half}, Segment{{0, 0}, {150, 0}}));
  // A disc against the node groups only: node discs are not in the filter.
  p = g.find_free_place(Disc{{0, 20}, 2}, filter, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Vec2{0, 20}));
}

TEST(CitySettings, Refusals) {
  struct Case {
    const char* name;
    void (*change)(CurrentGeneratorConfig&);
    const char* error;  // null when accepted
  } cases[] = {
      {"defaults", [](CurrentGeneratorConfig&) {}, nullptr},
      {"zero normal length", [](CurrentGeneratorConfig& c) { c.normal_segment_length = 0; },
       "normal segment length must be above 0"},
      {"negative highway length", [](CurrentGeneratorConfig& c) { c.highway_segment_length = -5; },
       "highway segment length must be above 0"},
      {"negative snap", [](CurrentGeneratorConfig& c) { c.max_snap_distance = -1; },
       "max snap distance must not be negative"},
      {"zero snap", [](CurrentGeneratorConfig& c) { c.max_snap_distance = 0; }, nullptr},
      {"NaN angle", [](CurrentGeneratorConfig& c) { c.straight_angle_deviation = std::nanf(""); },
       "straight angle deviation is not a number"},
      {"infinite probability",
       [](CurrentGeneratorConfig& c) { c.normal_branch_probability = INFINITY; },
       "normal branch probability is not a number"},
  };
  for (const Case& k : cases) {
    CurrentGeneratorConfig c;
    k.change(c);
    const auto r = validate_config(c);
    if (k.error) {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error(), k.error) << k.name;
      EXPECT_FALSE(create_generator(c)) << k.name;
    } else {
      EXPECT_TRUE(r) << k.name;
    }
  }
  // Counts and lengths are clamped.
  CurrentGeneratorConfig huge;
  huge.segments = ~0ull;
  huge.checkpoints = ~0ull;
  huge.drones = ~0u;
  huge.highway_segment_length = 1e30f;
  const auto r = validate_config(huge);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->segments, kMaxSegments);
  EXPECT_EQ(r->checkpoints, kMaxCheckpoints);
  EXPECT_EQ(r->drones, kMaxDrones);
  EXPECT_EQ(r->highway_segment_length, kMaxLength);
}

TEST(CityScript, NumbersAndLines) {
  const std::pair<float, const char*> numbers[] = {{150.0f, "150"},
                                                   {-150.0f, "-150"},
                                                   {0.5f, "0.5"},
                                                   {1e-7f, "0.0000001"},
                                                   {-0.0f, "-0"},
                                                   {0.0f, "0"},
                                                   {1e20f, "100000000000000000000"},
                                                   {1.5e-5f, "0.000015"},
                                                   {123.456f, "123.456"}};
  for (const auto& [v, text] : numbers) EXPECT_EQ(format_float(v), text) << text;
  EXPECT_FALSE(format_float(std::nanf("")));
  EXPECT_FALSE(format_float(-INFINITY));

  // A generator before any road: drones and the run line only.
  CurrentGeneratorConfig c;
  c.drones = 1;
  EXPECT_EQ(build_world_script(NetworkGenerator(c)).text,
            "sim.map.spawn_uav { robot_id = 0, position = { x = 0, y = 0 }, rotation = { xy = 0 "
            "} }\nsim.session.run()");
  c.drones = 0;
  c.start_paused = true;
  EXPECT_EQ(build_world_script(NetworkGenerator(c)).text, "sim.session.pause()");

  // Defaults, finished.
  const NetworkGenerator g = run({});
  const auto lines = lines_of(build_world_script(g).text);
  ASSERT_EQ(lines.size(), 5 + 71 + g.buildings().size() + 1);
  EXPECT_EQ(lines[0],
            "sim.map.spawn_uav { robot_id = 0, position = { x = 1, y = 0 }, rotation = { xy = 0 "
            "} }");
  for (int i = 1; i < 5; ++i) {
    float x = 0, y = 0;
    ASSERT_EQ(
        std::sscanf(lines[i].c_str(),
                    "sim.map.spawn_uav { robot_id = %*d, position = { x = %f, y = %f }", &x, &y),
        2);
    EXPECT_NEAR(std::atan2(y, x), std::remainder(i * 2 * M_PI / 5, 2 * M_PI), 1e-5) << lines[i];
  }
  EXPECT_EQ(lines[5],
            "sim.map.spawn_road { src = { x = 0, y = 0 }, dst = { x = 150, y = 0 }, highway = "
            "false }");
  EXPECT_TRUE(lines[5 + 71].starts_with("sim.map.spawn { mesh = \"buildings/building"))
      << lines[5 + 71];
  EXPECT_EQ(lines.back(), "sim.session.run()");
}

TEST(CityScript, WritingAndItsFailures) {
  ScratchDir scratch;
  framework::World w;
  w.insert_resource(resource_of(NetworkGenerator(CurrentGeneratorConfig{})));
  w.insert_resource(framework::NextState<vastrel_sim::AppState>{});
  auto& res = w.resource<RoadNetworkResource>();

  // The typed path exactly, no extension added; replaced as a whole.
  std::ofstream("world.lua") << "old text that is longer than the new script";
  ASSERT_TRUE(write_world_script(w, "world.lua"));
  EXPECT_EQ(read("world.lua"), build_world_script(res.generator).text);
  EXPECT_EQ(res.saved_path, "world.lua");
  EXPECT_FALSE(fs::exists("world.lua.lua"));

  struct Case {
    const char* name;
    std::string path;
  } failures[] = {
      {"empty name", ""}, {"missing directory", "no/such/dir/world.lua"}, {"a directory", "."}};
  for (const Case& k : failures) {
    EXPECT_FALSE(write_world_script(w, k.path)) << k.name;
    ASSERT_TRUE(res.write_error) << k.name;
    EXPECT_EQ(res.saved_path, "world.lua") << k.name;  // the last good write
  }
  // Nothing left behind by the failed writes.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(".")) ++files;
  EXPECT_EQ(files, 1u);

  // "Start simulation" with a script that cannot be written restarts nothing.
  fs::create_directory(kGeneratedWorldScript);
  start_simulation(w);
  EXPECT_FALSE(w.contains_resource<lua::ScriptPath>());
  EXPECT_TRUE(w.resource<framework::NextState<vastrel_sim::AppState>>().unchanged());
  EXPECT_TRUE(res.write_error);
  fs::remove(kGeneratedWorldScript);
  start_simulation(w);
  EXPECT_EQ(w.resource<lua::ScriptPath>().path, kGeneratedWorldScript);
  EXPECT_EQ(w.resource<framework::NextState<vastrel_sim::AppState>>().pending,
            vastrel_sim::AppState::Restart);
  EXPECT_FALSE(res.write_error);
  EXPECT_TRUE(fs::is_regular_file(kGeneratedWorldScript));
}

TEST(CityScript, RebuildsTheCityInAFreshSimulator) {
  ScratchDir scratch;
  CurrentGeneratorConfig c;
  c.generate_trees = true;
  c.checkpoints = 3;
  framework::World gen_world;
  gen_world.insert_resource(resource_of(run(c)));
  ASSERT_TRUE(write_world_script(gen_world, "city.lua"));
  const NetworkGenerator& g = gen_world.resource<RoadNetworkResource>().generator;

  framework::World w;
  w.insert_resource(worldgen::road_network::RoadNetwork{});
  w.insert_resource(vastrel_sim::error::ErrorReporter{});
  auto vm = lua::create_script_state();
  ASSERT_TRUE(vm) << vm.error();
  w.insert_resource(lua::LuaResource{*vm});
  auto ran =
      lua::run_script_text(**vm, w, read("city.lua"), "city.lua", std::chrono::seconds(30));
  ASSERT_TRUE(ran) << ran.error();

  // Roads: the same graph, junction for junction.
  const auto& rg = w.resource<worldgen::road_network::RoadNetwork>().road_graph();
  ASSERT_EQ(rg.edge_count(), g.segments().size());
  for (std::size_t i = 0; i < g.segments().size(); ++i) {
    const auto& s = g.segments()[i];
    const auto& e = rg.edge(static_cast<std::uint32_t>(i));
    EXPECT_EQ(rg.position(e.source).x, g.nodes()[s.source].position.x);
    EXPECT_EQ(rg.position(e.source).y, g.nodes()[s.source].position.y);
    EXPECT_EQ(rg.position(e.target).x, g.nodes()[s.target].position.x);
    EXPECT_EQ(rg.position(e.target).y, g.nodes()[s.target].position.y);
  }
  EXPECT_LE(rg.node_count(), g.nodes().size());

  // Models: one per building and tree, named by mesh, at the placement (east, north), turned
  // to the placement's heading.
  struct Placed {
    float east, north, yaw;
  };
  std::multimap<std::string, Placed> models;
  std::size_t goals = 0;
  std::set<std::uint32_t> uavs;
  framework::Query<const framework::Name, const framework::Transform,
                   const vastrel_sim::SpawnedObject>(w, 0, w.change_tick())
      .each([&](framework::Entity, const framework::Name& n, const framework::Transform& t,
                const vastrel_sim::SpawnedObject& o) {
        // The world frame's (x, z) is (-north, -east).
        if (o == vastrel_sim::SpawnedObject::Obstacle)
          models.insert(
              {n.value,
               {-t.translation.z, -t.translation.x, records::angles_from_world(t.rotation).xy}});
        if (o == vastrel_sim::SpawnedObject::Goal) ++goals;
      });
  framework::Query<const camera::VehicleIndex>(w, 0, w.change_tick())
      .each([&](framework::Entity, const camera::VehicleIndex& u) { uavs.insert(u.value); });
  EXPECT_EQ(models.size(), g.buildings().size() + g.trees().size());
  ASSERT_FALSE(g.trees().empty());
  const auto found = [&](const std::string& mesh, Vec2 p, float cos, float sin) {
    const float yaw = std::atan2(sin, cos);
    auto [a, b] = models.equal_range(mesh);
    for (auto it = a; it != b; ++it) {
      const Placed& m = it->second;
      if (std::abs(m.east - p.x) < 1e-3 && std::abs(m.north - p.y) < 1e-3 &&
          std::abs(std::remainder(m.yaw - yaw, 2 * M_PI)) < 1e-4)
        return true;
    }
    return false;
  };
  for (const auto& b : g.buildings())
    EXPECT_TRUE(found(b.mesh, b.position, b.cos, b.sin)) << b.mesh;
  for (const auto& t : g.trees()) EXPECT_TRUE(found(t.mesh, t.position, t.cos, t.sin)) << t.mesh;
  EXPECT_EQ(goals, 3u);
  EXPECT_EQ(uavs, (std::set<std::uint32_t>{0, 1, 2, 3, 4}));
}

TEST(CityPanel, DrawsOnlyInAFrameAndRunsItsCommands) {
  ScratchDir scratch;
  CityGenApp f;
  framework::App& app = f.app;
  auto& w = app.world();
  // Without a UI context the frames run, generate and draw gizmos, and no panel appears.
  app.update();
  app.update();
  for (int i = 0; i < 200 && !w.resource<RoadNetworkResource>().generator.done(); ++i) app.update();
  ASSERT_TRUE(w.resource<RoadNetworkResource>().generator.done());
  EXPECT_FALSE(w.resource<CityGizmos>().lines.empty());
  std::size_t cameras = 0;
  framework::Query<const UiCamera>(w, 0, w.change_tick())
      .each([&](framework::Entity, const UiCamera&) { ++cameras; });
  EXPECT_EQ(cameras, 1u);

  // With a context and an open frame the panel draws and clamps what is out of range.
  w.resource<CurrentGeneratorConfig>().segments = ~0ull;
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1280, 720);
  io.DeltaTime = 1.0f / 60;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  for (int frame = 0; frame < 3; ++frame) {
    ImGui::NewFrame();
    app.update();
    ImGui::EndFrame();
  }
  ImGui::DestroyContext(ctx);
  EXPECT_EQ(w.resource<CurrentGeneratorConfig>().seed, 2u);
  EXPECT_EQ(w.resource<CurrentGeneratorConfig>().segments, kMaxSegments);
  w.resource<CurrentGeneratorConfig>().segments = 70;

  // Regenerating replaces the generator and turns the debug tools off.
  w.resource<DebugState>() = {DebugState::Tag::Placement, 0};
  w.resource<CurrentGeneratorConfig>().seed = 7;
  regenerate(w);
  EXPECT_EQ(w.resource<RoadNetworkResource>().generator.settings().seed, 7u);
  EXPECT_EQ(w.resource<DebugState>(), DebugState{});
  // Refused settings keep the running generator and say why.
  w.resource<CurrentGeneratorConfig>().normal_segment_length = 0;
  regenerate(w);
  EXPECT_EQ(w.resource<RoadNetworkResource>().generator.settings().seed, 7u);
  EXPECT_EQ(w.resource<RoadNetworkResource>().settings_error,
            "normal segment length must be above 0");
  // The generation step clears "saved as" while a generation runs.
  w.insert_resource(resource_of(NetworkGenerator(CurrentGeneratorConfig{})));
  w.resource<RoadNetworkResource>().saved_path = "x.lua";
  app.update();
  EXPECT_FALSE(w.resource<RoadNetworkResource>().saved_path);
}

TEST(CityModels, FootprintsMatchTheGenerator) {
  const fs::path assets = fs::path(VSR_TEST_DIR) / ".." / ".." / "assets";
  struct Bounds {
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  };
  const auto bounds = [&](const char* mesh) {
    Bounds b;
    auto scene = render::load_gltf(assets, mesh);
    EXPECT_TRUE(scene) << mesh << ": " << scene.error();
    if (!scene) return b;
    for (const auto& m : scene->meshes)
      for (const auto& p : m.primitives)
        for (const auto& v : p.mesh.positions) {
          const float c[3] = {v.x, v.y, v.z};
          for (int k = 0; k < 3; ++k)
            b.lo[k] = std::min(b.lo[k], c[k]), b.hi[k] = std::max(b.hi[k], c[k]);
        }
    return b;
  };
  // Width along the road is the model's z, depth its x; standing on y = 0, centred.
  for (const BuildingModel& m : kBuildingModels) {
    const Bounds b = bounds(m.mesh);
    EXPECT_NEAR(b.lo[0], -m.depth / 2, 1e-3) << m.mesh;
    EXPECT_NEAR(b.hi[0], m.depth / 2, 1e-3) << m.mesh;
    EXPECT_NEAR(b.lo[2], -m.width / 2, 1e-3) << m.mesh;
    EXPECT_NEAR(b.hi[2], m.width / 2, 1e-3) << m.mesh;
    EXPECT_EQ(b.lo[1], 0.0f) << m.mesh;
  }
  for (const char* mesh : kTreeModels) {
    const Bounds b = bounds(mesh);
    EXPECT_EQ(b.lo[1], 0.0f) << mesh;
    for (int k : {0, 2}) {
      EXPECT_GE(b.lo[k], -kTreeRadius - 1e-3) << mesh;
      EXPECT_LE(b.hi[k], kTreeRadius + 1e-3) << mesh;
    }
  }
}

TEST(CityDebugTools, RaycastAndPlacementAtTheCursor) {
  CityGenApp f;
  framework::App& app = f.app;
  auto& w = app.world();
  // One highway from (0, 0) to (150, 0).
  CurrentGeneratorConfig c;
  c.segments = 0;
  c.generate_buildings = false;
  w.insert_resource(resource_of(run(c)));
  w.insert_resource(camera::pan_camera::PanViewport{800, 600});
  app.update();
  // The camera looks at the origin with 2 m per window unit.
  const auto cursor_at = [&](float x, float y) {
    auto& input = w.resource<framework::Input>();
    input.cursor_x = 400 + x / 2;
    input.cursor_y = 300 - y / 2;
  };
  const auto debug_lines = [&] {
    std::vector<GizmoLine> out;
    for (const auto& l : w.resource<CityGizmos>().lines)
      if (l.color.r == 0.498f && l.color.g == 1.0f) out.push_back(l);
    return out;
  };

  // Outside the window: no point, nothing happens.
  w.resource<DebugState>() = {DebugState::Tag::RaycastArmed, 0};
  w.resource<framework::Input>().cursor_x = -5;
  app.update();
  EXPECT_EQ(w.resource<DebugState>().tag, DebugState::Tag::RaycastArmed);
  EXPECT_TRUE(debug_lines().empty());

  // Armed: a debug node at the cursor, then rays from it to the cursor.
  cursor_at(75, 16);
  app.update();
  ASSERT_EQ(w.resource<DebugState>(), (DebugState{DebugState::Tag::Raycast, 2}));
  EXPECT_EQ(w.resource<RoadNetworkResource>().generator.nodes()[2].position, (Vec2{75, 16}));
  cursor_at(75, -50);  // across the road at a right angle: rejected, drawn to the cursor
  app.update();
  auto lines = debug_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].start, (Vec2{75, 16}));
  EXPECT_EQ(lines[0].end, (Vec2{75, -50}));
  cursor_at(75 + 60 * 0.866f, 16 - 60 * 0.5f);  // at 30 degrees: stops on the road
  app.update();
  lines = debug_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NEAR(lines[0].end.y, 0.0f, 1e-3);

  // Placement over the road: the square is drawn pushed clear of it.
  w.resource<DebugState>() = {DebugState::Tag::Placement, 0};
  cursor_at(40, 3);
  app.update();
  lines = debug_lines();
  ASSERT_EQ(lines.size(), 4u);
  float lo = INFINITY, hi = -INFINITY;
  for (const auto& l : lines) lo = std::min(lo, l.start.y), hi = std::max(hi, l.start.y);
  EXPECT_TRUE(lo >= 0 || hi <= 0) << lo << " " << hi;
}
