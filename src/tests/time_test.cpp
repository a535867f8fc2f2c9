#include "platform/time/time.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "framework/framework.hpp"
#include "platform/states/states.hpp"

using namespace vastrel_sim::time;
using namespace std::chrono_literals;
using framework::Duration;
using Kind = PhysicsTimeMode::Kind;

namespace {

constexpr Duration kStep = 15'625'000ns;  // 1/64 s

// A world with the physics clock, a virtual frame clock and a PhysicsSchedule that counts.
struct Rig {
  framework::World world;
  int runs = 0;
  framework::Instant wall{};
  Duration wall_per_read{0};
  explicit Rig(Duration step = kStep) {
    world.insert_resource(fresh_physics_time(step));
    world.insert_resource(framework::Time<framework::Virtual>{});
    world.insert_resource(framework::WallClock{[this] {
      wall += wall_per_read;
      return wall;
    }});
    world.schedule(kPhysicsSchedule).add_system(framework::system("count", [this](framework::Sys&) {
      ++runs;
    }));
  }
  PhysicsTimeInner& inner() { return world.resource<PhysicsTime>().context(); }
  std::uint32_t frame(Duration delta) {
    world.resource<framework::Time<framework::Virtual>>().advance_by(delta);
    return run_physics_schedule(world);
  }
};

}  // namespace

TEST(PhysicsTime, StepsPerFrameTable) {
  struct Case {
    const char* name;
    std::vector<PhysicsTimeChange> requests;
    Duration frame;
    int frames;
    bool waiting;
    std::vector<std::uint32_t> steps;  // per frame
  };
  const float inf = INFINITY;
  const std::vector<Case> cases = {
      {"fresh start is paused", {}, kStep, 3, false, {0, 0, 0}},
      {"speed 1, frame = step", {PhysicsTimeChange::run(1)}, kStep, 3, false, {1, 1, 1}},
      {"speed 2", {PhysicsTimeChange::run(2)}, kStep, 3, false, {2, 2, 2}},
      {"speed 0.5", {PhysicsTimeChange::run(0.5f)}, kStep, 4, false, {0, 1, 0, 1}},
      {"speed 0", {PhysicsTimeChange::run(0)}, kStep, 3, false, {0, 0, 0}},
      {"half-second frame", {PhysicsTimeChange::run(1)}, 500ms, 2, false, {32, 32}},
      {"step while paused", {PhysicsTimeChange::step()}, kStep, 3, false, {1, 0, 0}},
      {"lock-step hold", {PhysicsTimeChange::run(1)}, kStep, 3, true, {0, 0, 0}},
      {"step held by waiting", {PhysicsTimeChange::step()}, kStep, 2, true, {0, 0}},
      {"pause after run",
       {PhysicsTimeChange::run(4), PhysicsTimeChange::pause()},
       kStep,
       2,
       false,
       {0, 0}},
      {"resume restores speed 4",
       {PhysicsTimeChange::run(4), PhysicsTimeChange::pause(), PhysicsTimeChange::resume()},
       kStep,
       2,
       false,
       {4, 4}},
      {"resume without run is speed 1", {PhysicsTimeChange::resume()}, kStep, 2, false, {1, 1}},
      {"negative speed refused", {PhysicsTimeChange::run(-1)}, kStep, 2, false, {0, 0}},
      {"NaN speed refused",
       {PhysicsTimeChange::run(2), PhysicsTimeChange::run(NAN)},
       kStep,
       2,
       false,
       {2, 2}},
  };
  for (const auto& c : cases) {
    Rig rig;
    for (const auto& r : c.requests) apply_change(rig.inner(), r);
    rig.inner().waiting = c.waiting;
    std::vector<std::uint32_t> steps;
    for (int i = 0; i < c.frames; ++i) steps.push_back(rig.frame(c.frame));
    EXPECT_EQ(steps, c.steps) << c.name;
    std::uint32_t total = 0;
    for (auto s : steps) total += s;
    EXPECT_EQ(rig.world.resource<PhysicsTime>().elapsed(), kStep * total) << c.name;
    EXPECT_EQ(rig.runs, static_cast<int>(total)) << c.name;
    EXPECT_LE(rig.inner().overstep, kStep * 3) << c.name;
  }
  (void)inf;
}

TEST(PhysicsTime, BudgetAndCarryBoundCatchUp) {
  {
    Rig rig;
    rig.wall_per_read = 10ms;  // each read of the wall clock moves it on
    apply_change(rig.inner(), PhysicsTimeChange::run(1));
    // 32 steps' worth at 10 ms each: the step that crosses 62.5 ms is completed, then it stops.
    EXPECT_EQ(rig.frame(500ms), 7u);
    EXPECT_EQ(rig.inner().overstep, kStep * 3) << "carry clamped to three steps";
  }
  {
    Rig rig;
    rig.wall_per_read = 1ms;
    apply_change(rig.inner(), PhysicsTimeChange::run(INFINITY));
    EXPECT_EQ(rig.frame(kStep), 63u);
    EXPECT_EQ(rig.inner().overstep, kStep * 3);
    EXPECT_EQ(rig.inner().mode, PhysicsTimeMode::running(INFINITY));
  }
}

TEST(PhysicsTime, StepDecision) {
  PhysicsTime t = fresh_physics_time(kStep);
  auto& c = t.context();
  c.overstep = kStep * 2;
  apply_change(c, PhysicsTimeChange::step());
  ASSERT_TRUE(expend_step(t));
  EXPECT_EQ(c.mode, PhysicsTimeMode::paused());
  EXPECT_EQ(c.overstep, Duration(0)) << "one tick drops what had accumulated";
  EXPECT_EQ(t.delta(), kStep);
  EXPECT_FALSE(expend_step(t));
  // Saturation: accumulating at huge speed never overflows.
  apply_change(c, PhysicsTimeChange::run(1e30f));
  accumulate(c, 1s);
  accumulate(c, 1s);
  EXPECT_EQ(c.overstep, framework::kMaxDuration);
}

TEST(PhysicsTime, RestartKeepsOnlyTheStepLength) {
  framework::App app;
  app.add_plugin(framework::default_plugins({.primary_window = std::nullopt}));
  app.init_state(vastrel_sim::AppState::Login);
  app.init_state(vastrel_sim::MapState::NotLoaded);
  app.add_plugin(time_plugin(10ms));
  auto& w = app.world();
  app.update();
  auto& t = w.resource<PhysicsTime>();
  EXPECT_EQ(t.context().mode, PhysicsTimeMode::paused());
  EXPECT_EQ(t.context().old_mode, PhysicsTimeMode::running(1.0f));
  t.advance_by(10ms);
  w.trigger(PhysicsTimeChange::run(3));
  t.context().waiting = true;
  w.trigger(SimulationRestart{});
  EXPECT_EQ(w.resource<PhysicsTime>().context().mode, PhysicsTimeMode::paused());
  EXPECT_FALSE(w.resource<PhysicsTime>().context().waiting);
  app.update();  // enters Restart
  const auto& fresh = w.resource<PhysicsTime>();
  EXPECT_EQ(fresh.elapsed(), Duration(0));
  EXPECT_EQ(fresh.context().timestep, 10ms);
  EXPECT_EQ(fresh.context().old_mode, PhysicsTimeMode::running(1.0f));
  EXPECT_EQ(w.resource<framework::State<vastrel_sim::MapState>>().current,
            vastrel_sim::MapState::NotLoaded);
}

TEST(PhysicsTime, FpsDiagnosticSkipsZeroRealTime) {
  framework::App app;
  app.add_plugin(framework::default_plugins({.primary_window = std::nullopt}));
  app.init_state(vastrel_sim::AppState::Login);
  app.init_state(vastrel_sim::MapState::NotLoaded);
  app.add_plugin(time_plugin(kStep));
  auto& w = app.world();
  framework::Instant now{};
  w.resource<framework::WallClock>().now = [&] { return now; };
  app.update();  // first frame: zero real time
  w.resource<DiagnosticFrameCount>().count = 5;
  app.update();  // still zero
  EXPECT_EQ(w.resource<DiagnosticFrameCount>().count, 5u);
  EXPECT_FALSE(w.resource<framework::Diagnostics>().value("physics/fps"));
  now += 500ms;
  app.update();
  EXPECT_EQ(w.resource<framework::Diagnostics>().value("physics/fps"), 10.0);
  EXPECT_EQ(w.resource<DiagnosticFrameCount>().count, 0u);
}
