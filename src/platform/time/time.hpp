#pragma once
// Simulated time: the physics clock, its mode (paused, one step, running at a speed), the pass
// that runs PhysicsSchedule zero or more times per frame in whole fixed steps, the requests that
// change the mode, and the steps-per-second diagnostic.

#include <cstdint>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"

namespace vastrel_sim::time {

using framework::Duration;

inline constexpr std::string_view kPhysicsSchedule = "PhysicsSchedule";
// Wall-clock budget for physics in one frame.
inline constexpr Duration kFrameBudget = std::chrono::nanoseconds(62'500'000);

struct PhysicsTimeMode {
  enum class Kind : std::uint32_t { Paused = 0, OneTick = 1, Running = 2 };
  Kind kind = Kind::Paused;
  float speed = 0.0f;  // only for Running

  static constexpr PhysicsTimeMode paused() { return {Kind::Paused, 0.0f}; }
  static constexpr PhysicsTimeMode one_tick() { return {Kind::OneTick, 0.0f}; }
  static constexpr PhysicsTimeMode running(float s) { return {Kind::Running, s}; }
  friend constexpr bool operator==(const PhysicsTimeMode&, const PhysicsTimeMode&) = default;
};

struct PhysicsTimeInner {
  PhysicsTimeMode mode = PhysicsTimeMode::paused();
  PhysicsTimeMode old_mode = PhysicsTimeMode::running(1.0f);
  Duration timestep = std::chrono::nanoseconds(15'625'000);
  Duration overstep{0};
  bool waiting = false;
};

using PhysicsTime = framework::Time<PhysicsTimeInner>;

// Physics steps run since the last "physics/fps" measurement.
struct DiagnosticFrameCount {
  std::uint32_t count = 0;
};

struct PhysicsTimeChange {
  enum class Kind : std::uint32_t { Pause = 0, Resume = 1, Step = 2, Run = 3 };
  Kind kind = Kind::Pause;
  float speed = 0.0f;  // only for Run
  static PhysicsTimeChange pause() { return {Kind::Pause, 0}; }
  static PhysicsTimeChange resume() { return {Kind::Resume, 0}; }
  static PhysicsTimeChange step() { return {Kind::Step, 0}; }
  static PhysicsTimeChange run(float s) { return {Kind::Run, s}; }
};

struct SimulationRestart {};

// What takes wall time holds simulated time alike in every mode: while any check answers true
// no physics step is taken. Set-up (a vehicle's model loading) so ends at the simulated time it
// began, and an agent's camera frame shows the world at the step it fell due, whatever the
// frame pacing, lock-step stride or run speed. Layers above register their checks; each is
// asked before every step.
struct StepHolds {
  std::vector<bool (*)(const framework::World&)> checks;
};
// Whether a registered check holds the physics steps now.
bool held_by_setup(const framework::World& world);

// A fresh clock with the given step length: paused, nothing elapsed.
PhysicsTime fresh_physics_time(Duration timestep);

// Grants one step and advances the clock by it, or grants none.
bool expend_step(PhysicsTime& time);
// Applies one request. Speeds that are negative, NaN or infinite downwards are refused (with a
// warning) and leave the clock as it was.
void apply_change(PhysicsTimeInner& inner, const PhysicsTimeChange& change);
// Adds `delta` × `speed` of frame time to `overstep` for a running clock (saturating).
void accumulate(PhysicsTimeInner& inner, Duration delta);
// One stepping pass: accumulate, run PhysicsSchedule while steps are granted, no set-up holds
// them and the wall budget lasts, clamp the carry to three steps. Returns the number of steps run.
std::uint32_t run_physics_schedule(framework::World& world);

framework::Plugin time_plugin(Duration timestep);

}  // namespace vastrel_sim::time
