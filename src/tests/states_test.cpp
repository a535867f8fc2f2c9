#include "platform/states/states.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/lib.hpp"
#include "engine/vastrel/common/graph.hpp"
#include "interface/citygen/citygen.hpp"
#include "platform/error/error.hpp"
#include "platform/objects/loading.hpp"
#include "platform/physics/physics.hpp"
#include "platform/time/time.hpp"

using namespace vastrel_sim;
using namespace std::chrono_literals;
using framework::App;
using framework::NextState;
using framework::State;

namespace {

// A headless simulator whose frames are driven by the test's clock.
struct Sim {
  App app;
  framework::Instant now{};
  explicit Sim(SimulatorMode source = {}, bool stable = false) {
    SimulatorArgs args;
    args.headless = true;
    args.source = source;
    args.stable_broadphase = stable;
    args.bind.port = 0;  // any free port: tests never take the API default
    build_simulator(app, args);
    app.world().resource<framework::WallClock>().now = [this] { return now; };
  }
  AppState state() { return app.world().resource<State<AppState>>().current; }
  MapState map() { return app.world().resource<State<MapState>>().current; }
  void frame(framework::Duration dt = 15'625'000ns) {
    now += dt;
    app.update();
  }
  std::vector<AppState> frames(int n) {
    std::vector<AppState> out;
    for (int i = 0; i < n; ++i) {
      frame();
      out.push_back(state());
    }
    return out;
  }
};

using S = AppState;

}  // namespace

TEST(AppStates, StubRunWalksToSimulation) {
  Sim sim;
  EXPECT_EQ(sim.state(), S::Login);
  EXPECT_EQ(sim.map(), MapState::NotLoaded);
  EXPECT_EQ(sim.app.world().resource<vastrel::graph::ExecGraphPath>().value, "");
  EXPECT_TRUE(sim.app.world().contains_resource<vastrel::VastrelReady>());
  std::vector<MapState> maps;
  std::vector<S> seen;
  for (int i = 0; i < 6; ++i) {
    sim.frame();
    seen.push_back(sim.state());
    maps.push_back(sim.map());
  }
  EXPECT_EQ(seen, (std::vector<S>{S::Restart, S::Loading, S::Initializing, S::Simulation,
                                  S::Simulation, S::Simulation}));
  EXPECT_EQ(maps[2], MapState::Loaded);
  EXPECT_EQ(maps[1], MapState::NotLoaded);
  // The debug ground was spawned on entering Login, and became a fixed body.
  auto ground = sim.app.world().schedule(framework::kUpdate).order();  // schedule exists
  (void)ground;
  EXPECT_EQ(sim.app.world().resource<physics::PhysicsContext>().body_count(), 1u);
}

TEST(AppStates, CityGenIsTheFirstRequestedStateAndHeadlessRunsLeaveItAtOnce) {
  // The generated script is written to the working folder: a folder of the test's own.
  const auto home = std::filesystem::current_path();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vsr-states-citygen-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  {
    Sim sim(SimulatorMode{SimulatorMode::Kind::CityGen, ""});
    EXPECT_EQ(sim.frames(2), (std::vector<S>{S::CityGen, S::Restart}));
    EXPECT_TRUE(std::filesystem::exists(dir / worldgen::citygen::kGeneratedWorldScript));
  }
  // Nobody can press "Start simulation" again: a script that cannot be written ends the run.
  std::filesystem::remove(dir / worldgen::citygen::kGeneratedWorldScript);
  std::filesystem::create_directory(dir / worldgen::citygen::kGeneratedWorldScript);
  {
    Sim sim(SimulatorMode{SimulatorMode::Kind::CityGen, ""});
    EXPECT_EQ(sim.frames(2), (std::vector<S>{S::CityGen, S::CityGen}));
    EXPECT_EQ(sim.app.exit_requested(), 1);
  }
  std::filesystem::current_path(home);
  std::filesystem::remove_all(dir);
}

TEST(AppStates, LoadingAndInitializingWaitForTheirMarkersAndTasks) {
  Sim sim;
  auto& w = sim.app.world();
  const auto loading = w.spawn_with(worldmap::MapLoading{});
  const auto drone = w.spawn_with(drone::spy_drone::SpyDroneLoading{});
  bool go = false;
  framework::TaskPool pool(1);
  std::atomic<bool> release{false};
  w.resource<InitTasks>().tasks.push_back(framework::Task<WorldUpdate>::spawn(pool, [&] {
    while (!release) std::this_thread::yield();
    return WorldUpdate([&](framework::World&) { go = true; });
  }));
  EXPECT_EQ(sim.frames(4), (std::vector<S>{S::Restart, S::Loading, S::Loading, S::Loading}));
  w.despawn(loading);
  EXPECT_EQ(sim.frames(3), (std::vector<S>{S::Loading, S::Initializing, S::Initializing}));
  release = true;
  for (int i = 0; i < 1000 && !go; ++i) {
    std::this_thread::sleep_for(1ms);
    sim.frame();
  }
  EXPECT_TRUE(go) << "the finished task's world update runs on the main thread";
  EXPECT_EQ(sim.state(), S::Initializing) << "a vehicle is still loading";
  EXPECT_TRUE(w.resource<InitTasks>().tasks.empty());
  w.despawn(drone);
  EXPECT_EQ(sim.frames(2), (std::vector<S>{S::Initializing, S::Simulation}));
}

TEST(AppStates, WithoutEngineReadyLoadingWaits) {
  Sim sim;
  sim.app.world().remove_resource<vastrel::VastrelReady>();
  EXPECT_EQ(sim.frames(5),
            (std::vector<S>{S::Restart, S::Loading, S::Loading, S::Loading, S::Loading}));
}

TEST(AppStates, FirstErrorWinsAndARestartRecovers) {
  Sim sim;
  sim.frames(4);
  ASSERT_EQ(sim.state(), S::Simulation);
  const auto reporter = sim.app.world().resource<error::ErrorReporter>();
  reporter.report("Exec Error", "first");
  reporter.report("Script Error", "second");
  // Requested in the frame's update, entered at the next frame's transition point.
  EXPECT_EQ(sim.frames(2), (std::vector<S>{S::Simulation, S::Error}));
  EXPECT_EQ(reporter.get(), (error::ReportedError{"Exec Error", "first"}));
  // A restart leaves Error, which forgets the error: the run recovers, headless too.
  sim.app.world().trigger(time::SimulationRestart{});
  EXPECT_EQ(sim.frames(5), (std::vector<S>{S::Restart, S::Loading, S::Initializing, S::Simulation,
                                           S::Simulation}));
  EXPECT_FALSE(reporter.get());
  // One object's failure is listed and leaves the world running; a restart forgets it.
  reporter.report_object("Load Error", "object 9v1 could not be loaded");
  EXPECT_EQ(sim.frames(2), (std::vector<S>{S::Simulation, S::Simulation}));
  EXPECT_EQ(reporter.object_failures().size(), 1u);
  sim.app.world().trigger(time::SimulationRestart{});
  sim.frames(5);
  EXPECT_TRUE(reporter.object_failures().empty());
  EXPECT_EQ(sim.state(), S::Simulation);
}

TEST(AppStates, AnEarlierRequestInTheFrameWins) {
  Sim sim;
  auto& w = sim.app.world();
  w.remove_resource<vastrel::VastrelReady>();
  sim.frames(3);
  ASSERT_EQ(sim.state(), S::Loading);
  // In the same frame the engine becomes ready and an error is reported: error_transition
  // requests Error before the loader runs, and the loader leaves that request alone.
  w.insert_resource(vastrel::VastrelReady{});
  w.resource<error::ErrorReporter>().report("Load Error", "x");
  EXPECT_EQ(sim.frames(2), (std::vector<S>{S::Loading, S::Error}));
  EXPECT_EQ(sim.map(), MapState::NotLoaded) << "the load switch must not override the request";
}

TEST(AppStates, RestartDespawnsWorldObjectsWithDescendants) {
  Sim sim;
  sim.frames(4);
  auto& w = sim.app.world();
  std::vector<framework::Entity> marked;
  for (auto v : {SpawnedObject::Terrain, SpawnedObject::Obstacle, SpawnedObject::Vehicle,
                 SpawnedObject::Goal})
    marked.push_back(w.spawn_with(v));
  const auto child = w.spawn();
  w.set_parent(child, marked[2]);
  const auto nested = w.spawn_with(SpawnedObject::Goal);
  w.set_parent(nested, marked[0]);
  const auto keep = w.spawn_with(framework::Name{"keep"});
  w.trigger(time::SimulationRestart{});
  sim.frame();
  for (auto e : marked) EXPECT_FALSE(w.alive(e));
  EXPECT_FALSE(w.alive(child));
  EXPECT_FALSE(w.alive(nested));
  EXPECT_TRUE(w.alive(keep));
  EXPECT_EQ(sim.frames(3), (std::vector<S>{S::Loading, S::Initializing, S::Simulation}));
}

// A restart asked before the last one has brought up its world, whatever state the start-up is
// in, is a restart of its own: what the world gained meanwhile goes (what holds the start-up
// with it) and the new world runs.
TEST(AppStates, ARestartAskedWhileStartingUpRestartsAgainAndTheNewWorldRuns) {
  struct Case {
    const char* name;
    S asked_in;
  };
  const Case cases[] = {
      {"while restarting", S::Restart},
      {"while loading", S::Loading},
      {"while initializing", S::Initializing},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Sim sim;
    auto& w = sim.app.world();
    // What holds the start-up in the asked state belongs to the world the restart removes.
    std::optional<framework::Entity> holder;
    if (k.asked_in == S::Loading)
      holder = w.spawn_with(worldmap::MapLoading{}, SpawnedObject::Obstacle);
    if (k.asked_in == S::Initializing)
      holder = w.spawn_with(drone::spy_drone::SpyDroneLoading{}, SpawnedObject::Vehicle);
    for (int i = 0; i < 6 && sim.state() != k.asked_in; ++i) sim.frame();
    ASSERT_EQ(sim.state(), k.asked_in);
    const auto gained = w.spawn_with(SpawnedObject::Goal);
    w.trigger(time::SimulationRestart{});
    std::vector<S> seen;
    for (int i = 0; i < 8 && sim.state() != S::Simulation; ++i) {
      sim.frame();
      seen.push_back(sim.state());
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), S::Restart);
    EXPECT_EQ(sim.state(), S::Simulation) << "stuck in " << app_state_name(seen.back());
    EXPECT_FALSE(w.alive(gained));
    if (holder) {
      EXPECT_FALSE(w.alive(*holder));
    }
  }
}

TEST(AppStates, SpawnedObjectNames) {
  for (auto v : {SpawnedObject::Terrain, SpawnedObject::Obstacle, SpawnedObject::Vehicle,
                 SpawnedObject::Goal})
    EXPECT_EQ(spawned_object_from_name(spawned_object_name(v)), v);
  EXPECT_EQ(spawned_object_to_json(SpawnedObject::Vehicle), "\"vehicle\"");
  EXPECT_EQ(spawned_object_from_json("\"goal\""), SpawnedObject::Goal);
  EXPECT_EQ(spawned_object_from_json(R"({"obstacle":null})"), SpawnedObject::Obstacle);
  EXPECT_FALSE(spawned_object_from_json(R"({"obstacle":1})"));
  EXPECT_FALSE(spawned_object_from_json("3"));
  EXPECT_FALSE(spawned_object_from_json("\"Goal\""));
  const auto bad = spawned_object_from_name("Terrain");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "unknown variant `Terrain`, expected one of `terrain`, `obstacle`, `vehicle`, `goal`");
}

TEST(AppBuild, ResourcesPluginsAndPhysicsOrder) {
  Sim sim;
  auto& w = sim.app.world();
  EXPECT_EQ(w.resource<utils::MapCenter>().alt, 0.0);
  EXPECT_EQ(w.resource<utils::MapCenter>().lat, 50.844968);
  EXPECT_EQ(w.resource<physics::TimestepMode>().dt, 1.0f / 64.0f);
  EXPECT_EQ(w.resource<physics::TimestepMode>().substeps, 1);
  EXPECT_FALSE(w.resource<physics::DebugRenderContext>().enabled);
  EXPECT_EQ(w.resource<time::PhysicsTime>().context().timestep, 15'625'000ns);
  for (auto p : {"KeyBindingsPlugin", "ErrorReporterPlugin", "TimePlugin", "DemoUtils", "LuaPlugin",
                 "VastrelPluginStub", "debug_grid_plugin", "ScheduleRunnerPlugin"})
    EXPECT_TRUE(sim.app.has_plugin(p)) << p;
  EXPECT_FALSE(sim.app.has_plugin("WindowPlugin"));
  const auto order = w.schedule(time::kPhysicsSchedule).order();
  auto pos = [&](std::string_view n) {
    return std::find(order.begin(), order.end(), n) - order.begin();
  };
  EXPECT_LT(pos("physics::sync_world_to_physics"), pos("physics::step_simulation"));
  EXPECT_LT(pos("physics::step_simulation"), pos("physics::write_back"));
  sim.frame();
  // Gravity from scaling the unit Y axis: the zero components are negative zeros.
  const auto g = w.resource<physics::PhysicsContext>().config.gravity;
  EXPECT_TRUE(std::signbit(g.x) && std::signbit(g.z));
  EXPECT_EQ(g.y, -9.81f);
  EXPECT_FALSE(w.resource<physics::PhysicsContext>().config.query_pipeline_active);
}

TEST(AppBuild, PhysicsStepsOnlyInSimulationAndBodiesFall) {
  for (bool stable : {false, true}) {
    Sim sim({}, stable);
    auto& w = sim.app.world();
    const auto box = w.spawn_with(framework::Transform::from_xyz(0, 5, 0), physics::RigidBody{},
                                  physics::Collider{physics::Cuboid{{0.5f, 0.5f, 0.5f}}},
                                  physics::CollisionGroups{8, physics::CollisionGroups::kAll});
    sim.frames(4);
    ASSERT_EQ(sim.state(), S::Simulation);
    auto& ctx = w.resource<physics::PhysicsContext>();
    EXPECT_EQ(ctx.steps(), 0u) << "paused at start";
    w.trigger(time::PhysicsTimeChange::run(1.0f));
    for (int i = 0; i < 64 * 4; ++i) sim.frame();
    EXPECT_EQ(ctx.steps(), 64u * 4) << "one step per frame at speed 1";
    EXPECT_NEAR(w.get<framework::Transform>(box)->translation.y, 0.5f, 0.05f)
        << "the box rests on the ground (stable broad phase: " << stable << ")";
  }
}
