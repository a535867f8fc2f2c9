#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/lib.hpp"
#include "framework/log.hpp"
#include "log_capture.hpp"
#include "platform/common/demo_utils.hpp"
#include "platform/error/error.hpp"
#include "platform/key_bindings/key_bindings.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "platform/utils/names.hpp"
#include "platform/utils/world_ptr.hpp"
#include "world/debug_grid/debug_grid.hpp"

using namespace vastrel_sim;
namespace kb = vastrel_sim::key_bindings;

using test::LogCapture;

TEST(ErrorReporter, LogsEveryReportAndKeepsTheFirst) {
  LogCapture log("vastrel_sim::error");
  const error::ErrorReporter r;
  const error::ErrorReporter shared = r;
  EXPECT_FALSE(r.get());
  std::thread other([&] { shared.report("Exec Error", "graph failed"); });
  other.join();
  r.report("Script Error", "");
  EXPECT_EQ(r.get(), (error::ReportedError{"Exec Error", "graph failed"}));
  EXPECT_NE(log.out.str().find("error|vastrel_sim::error|Error: Exec Error: graph failed\n"),
            std::string::npos);
  EXPECT_NE(log.out.str().find("Error: Script Error: \n"), std::string::npos);
  r.clear();
  EXPECT_FALSE(shared.get());
  shared.report("Load Error", "x");
  EXPECT_EQ(r.get()->title, "Load Error");
}

TEST(KeyBindings, DefaultsAndAnEarlierTableStays) {
  framework::App app;
  app.add_plugin(kb::key_bindings_plugin());
  const auto& k = app.world().resource<kb::KeyBindings>();
  EXPECT_EQ(k.toggle_help, kb::keys::kF1);
  EXPECT_EQ(k.toggle_physics_debug, kb::keys::kF11);
  EXPECT_EQ(k.drone_control_forward, 'W');
  EXPECT_EQ(k.drone_control_forward_alt, kb::keys::kArrowUp);
  EXPECT_EQ(k.time_pause, ' ');
  EXPECT_EQ(k.time_step, '/');
  EXPECT_EQ(k.time_faster, '=');
  EXPECT_EQ(k.time_slower, '-');
  framework::App custom;
  kb::KeyBindings mine;
  mine.time_pause = 'P';
  custom.world().insert_resource(mine);
  custom.add_plugin(kb::key_bindings_plugin());
  EXPECT_EQ(custom.world().resource<kb::KeyBindings>(), mine);
  framework::Input in;
  in.key_down['W'] = in.key_down[kb::keys::kArrowUp] = true;
  EXPECT_TRUE(kb::held(in, k.drone_control_forward, k.drone_control_forward_alt));
  EXPECT_FALSE(kb::held(in, k.drone_control_backward, k.drone_control_backward_alt));
}

TEST(NodeNameTags, Table) {
  using utils::ColliderTag;
  struct Case {
    const char* input;
    const char* name;
    std::optional<std::uint32_t> asset;
    bool hidden;
    ColliderTag collider;
    const char* warning;  // tag named in a warning, or nullptr
  };
  const std::vector<Case> cases = {
      {"Building", "Building", {}, false, ColliderTag::None, nullptr},
      {"Bench--asset12-convcol", "Bench", 12, false, ColliderTag::Convex, nullptr},
      {"Wall--colonly.003", "Wall", {}, true, ColliderTag::Mesh, nullptr},
      {"Tree.001", "Tree", {}, false, ColliderTag::None, nullptr},
      {"Tree.a", "Tree.a", {}, false, ColliderTag::None, nullptr},
      {"Tree-lod1", "Tree", {}, true, ColliderTag::None, nullptr},
      {"Tree--lod", "Tree", {}, false, ColliderTag::None, "lod"},
      {"My-House--col", "My-House", {}, false, ColliderTag::Mesh, nullptr},
      {"My-House-col", "My", {}, false, ColliderTag::Mesh, "House"},
      {"Pole--asset", "Pole", 0, false, ColliderTag::None, nullptr},
      {"Pole--asset+7", "Pole", 7, false, ColliderTag::None, nullptr},
      {"Pole--asset99999999999", "Pole", {}, false, ColliderTag::None, "asset99999999999"},
      {"Lamp--col--", "Lamp", {}, false, ColliderTag::Mesh, nullptr},
      {"  Sign --col", "Sign", {}, false, ColliderTag::Mesh, nullptr},
      {"Rock--convcolonly-col", "Rock", {}, true, ColliderTag::Mesh, nullptr},
      {"Rock--COL", "Rock", {}, false, ColliderTag::None, "COL"},
  };
  for (const auto& c : cases) {
    LogCapture log("vastrel_sim::utils");
    const auto t = utils::parse_node_name_tags(c.input, "<map>");
    EXPECT_EQ(t.name, c.name) << c.input;
    EXPECT_EQ(t.asset, c.asset) << c.input;
    EXPECT_EQ(t.hidden, c.hidden) << c.input;
    EXPECT_EQ(t.collider, c.collider) << c.input;
    if (c.warning) {
      EXPECT_NE(log.out.str().find(fmt::format("unknown modifier: `{}` for mesh `", c.warning)),
                std::string::npos)
          << c.input << ": " << log.out.str();
      EXPECT_NE(log.out.str().find("` from `<map>`"), std::string::npos);
    } else {
      EXPECT_TRUE(log.out.str().empty()) << c.input << ": " << log.out.str();
    }
  }
}

TEST(WorldPtr, SharedReadsAndExclusiveLocks) {
  framework::World world;
  const utils::world_ptr::WorldPtr ptr(world);
  const auto copy = ptr;
  {
    auto a = ptr.read();
    auto b = copy.read();
    EXPECT_EQ(&a.world(), &world);
  }
  { auto w = ptr.lock(); }
  { auto w = ptr.write(); }
  EXPECT_DEATH(
      {
        auto a = ptr.lock();
        auto b = copy.lock();
      },
      "concurrent read/write world access");
  EXPECT_DEATH(
      {
        auto a = ptr.read();
        auto b = copy.lock();
      },
      "concurrent read/write world access");
  // A writer waits for a reader on another thread.
  std::atomic<bool> wrote{false};
  std::thread t;
  {
    auto r = ptr.read();
    t = std::thread([&] {
      auto w = copy.write();
      wrote = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(wrote);
  }
  t.join();
  EXPECT_TRUE(wrote);
}

TEST(WorldPtr, UseAfterInvalidateStops) {
  framework::World world;
  const utils::world_ptr::WorldPtr ptr(world);
  const auto kept = ptr;
  ptr.invalidate();
  EXPECT_DEATH({ auto g = kept.lock(); }, "concurrent read/write world access");
  EXPECT_DEATH({ auto g = kept.read(); }, "the world pointer is out of scope");
  EXPECT_DEATH({ auto g = kept.write(); }, "the world pointer is out of scope");
}

TEST(DemoUtils, TogglesAndFullscreen) {
  framework::App app;
  app.add_plugin(framework::default_plugins());
  app.add_plugin(physics::physics_plugin());
  EXPECT_DEATH(app.add_plugin(common::demo_utils()), "resource does not exist");
  app.add_plugin(kb::key_bindings_plugin());
  app.add_plugin(common::demo_utils());
  auto& w = app.world();
  EXPECT_EQ(w.resource<common::ClearColor>().color, (common::Color{0, 0, 0, 1}));
  EXPECT_EQ(w.resource<common::AmbientLight>().brightness, 300.0f);
  EXPECT_EQ(w.resource<common::DirectionalLightShadowMap>().size, 4096);
  EXPECT_FALSE(w.resource<common::WorldInspector>().visible);
  auto press = [&](std::initializer_list<int> held, int key) {
    auto& in = w.resource<framework::Input>();
    in = framework::Input{};
    for (int h : held) in.key_down[h] = true;
    in.key_down[key] = in.key_pressed[key] = true;
    app.update();
  };
  using framework::WindowMode;
  auto mode = [&] { return w.resource<framework::WindowConfig>().mode; };
  press({}, kb::keys::kEnter);
  EXPECT_EQ(mode(), WindowMode::Windowed) << "Enter alone does nothing";
  press({kb::keys::kAltLeft}, 'X');
  EXPECT_EQ(mode(), WindowMode::Windowed);
  press({kb::keys::kAltRight}, kb::keys::kEnter);
  EXPECT_EQ(mode(), WindowMode::BorderlessFullscreen);
  press({kb::keys::kAltLeft}, kb::keys::kEnter);
  EXPECT_EQ(mode(), WindowMode::Windowed);
  w.resource<framework::WindowConfig>().mode = WindowMode::Fullscreen;
  press({kb::keys::kAltLeft}, kb::keys::kEnter);
  EXPECT_EQ(mode(), WindowMode::BorderlessFullscreen);
  press({}, kb::keys::kF12);
  EXPECT_TRUE(w.resource<common::WorldInspector>().visible);
  press({}, kb::keys::kF11);
  EXPECT_TRUE(w.resource<physics::DebugRenderContext>().enabled);
  press({}, kb::keys::kF11);
  EXPECT_FALSE(w.resource<physics::DebugRenderContext>().enabled);
}

TEST(DebugGround, EachEntryIntoLoginSpawnsAGround) {
  framework::App app;
  app.add_plugin(framework::default_plugins({.primary_window = std::nullopt}));
  app.init_state(AppState::Login);
  app.add_plugin(debug_grid::debug_grid_plugin());
  app.update();
  auto& w = app.world();
  auto grounds = [&] {
    std::vector<framework::Entity> out;
    framework::Query<const framework::Name>(w, 0, w.change_tick())
        .each([&](framework::Entity e, const framework::Name& n) {
          if (n.value == "Ground") out.push_back(e);
        });
    return out;
  };
  ASSERT_EQ(grounds().size(), 1u);
  const auto g = grounds()[0];
  EXPECT_EQ(w.get<physics::CollisionGroups>(g)->memberships, 2u);
  EXPECT_EQ(w.get<physics::CollisionGroups>(g)->filters, physics::CollisionGroups::kAll);
  EXPECT_TRUE(std::holds_alternative<physics::HalfSpace>(w.get<physics::Collider>(g)->shape));
  EXPECT_FALSE(w.has<physics::RigidBody>(g)) << "fixed in the world";
  ASSERT_EQ(w.children(g).size(), 1u);
  const auto* plane = w.get<debug_grid::PlaneMesh>(w.children(g)[0]);
  ASSERT_TRUE(plane);
  EXPECT_EQ(plane->half_width, 100000.0f);
  EXPECT_EQ(plane->render_layer, 1);
  w.resource<framework::NextState<AppState>>().set(AppState::Restart);
  app.update();
  w.resource<framework::NextState<AppState>>().set(AppState::Login);
  app.update();
  EXPECT_EQ(grounds().size(), 2u);
}

TEST(KeyBindings, TimeShortcuts) {
  using time::PhysicsTimeChange;
  using time::PhysicsTimeMode;
  using K = PhysicsTimeChange::Kind;
  const kb::KeyBindings keys;
  struct Case {
    std::vector<int> pressed;
    PhysicsTimeMode mode;
    std::vector<std::pair<K, float>> sent;
  };
  const std::vector<Case> cases = {
      {{'='}, PhysicsTimeMode::running(32), {{K::Resume, 0}, {K::Run, 64}}},
      {{'='}, PhysicsTimeMode::running(64), {{K::Resume, 0}, {K::Run, 64}}},
      {{'-'}, PhysicsTimeMode::running(0.25f), {{K::Resume, 0}, {K::Run, 0.125f}}},
      {{'-'}, PhysicsTimeMode::running(0.125f), {{K::Resume, 0}, {K::Run, 0.125f}}},
      {{'='}, PhysicsTimeMode::paused(), {{K::Resume, 0}}},
      {{'=', '-'}, PhysicsTimeMode::running(1), {{K::Resume, 0}, {K::Run, 1}}},
      {{' '}, PhysicsTimeMode::running(4), {{K::Pause, 0}}},
      {{' '}, PhysicsTimeMode::paused(), {{K::Resume, 0}}},
      {{'/'}, PhysicsTimeMode::paused(), {{K::Step, 0}}},
      {{'W'}, PhysicsTimeMode::running(1), {}},
  };
  for (const auto& c : cases) {
    framework::Input in;
    for (int k : c.pressed) in.key_pressed[k] = in.key_down[k] = true;
    std::vector<std::pair<K, float>> sent;
    for (const auto& r : kb::time_key_requests(in, keys, c.mode)) sent.push_back({r.kind, r.speed});
    EXPECT_EQ(sent, c.sent) << c.pressed[0] << " at " << c.mode.speed;
  }
  // Pressing play/pause twice returns to the mode that ran before.
  time::PhysicsTimeInner inner;
  time::apply_change(inner, PhysicsTimeChange::run(4));
  framework::Input space;
  space.key_pressed[' '] = true;
  for (int i = 0; i < 2; ++i)
    for (const auto& r : kb::time_key_requests(space, keys, inner.mode))
      time::apply_change(inner, r);
  EXPECT_EQ(inner.mode, PhysicsTimeMode::running(4));
}

TEST(Reflection, ShellTypesAreDescribed) {
  framework::App app;
  vastrel_sim::SimulatorArgs args;
  args.headless = true;
  args.bind.port = 0;  // any free port: tests never take the API default
  vastrel_sim::build_simulator(app, args);
  const auto& types = app.world().resource<framework::TypeRegistry>();
  const auto* spawned = types.get("vastrel_sim::SpawnedObject");
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->names, (std::vector<std::string>{"Terrain", "Obstacle", "Vehicle", "Goal"}));
  EXPECT_EQ(spawned->doc,
            "Marker component for objects that should be despawned when the world is reloaded.");
  ASSERT_TRUE(types.get("vastrel_sim::key_bindings::KeyBindings"));
  EXPECT_EQ(types.get("vastrel_sim::key_bindings::KeyBindings")->names.size(), 22u);
  EXPECT_TRUE(types.get("vastrel_sim::time::PhysicsTimeInner"));
  EXPECT_TRUE(types.get("vastrel_sim::time::PhysicsTimeMode"));
}
