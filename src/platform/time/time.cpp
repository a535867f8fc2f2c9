#include "platform/time/time.hpp"

#include <cmath>

#include "framework/log.hpp"
#include "platform/states/states.hpp"

namespace vastrel_sim::time {

using framework::Sys;
using framework::World;
using Kind = PhysicsTimeMode::Kind;

namespace {
constexpr const char* kLog = "vastrel_sim::time";
}

PhysicsTime fresh_physics_time(Duration timestep) {
  PhysicsTimeInner inner;
  inner.timestep = timestep;
  return PhysicsTime(inner);
}

bool expend_step(PhysicsTime& time) {
  auto& c = time.context();
  if (c.waiting) return false;
  switch (c.mode.kind) {
    case Kind::Paused:
      return false;
    case Kind::OneTick:
      c.mode = PhysicsTimeMode::paused();
      c.overstep = Duration(0);
      time.advance_by(c.timestep);
      return true;
    case Kind::Running:
      if (c.overstep < c.timestep) return false;
      c.overstep -= c.timestep;
      time.advance_by(c.timestep);
      return true;
  }
  return false;
}

void apply_change(PhysicsTimeInner& inner, const PhysicsTimeChange& change) {
  switch (change.kind) {
    case PhysicsTimeChange::Kind::Pause:
      inner.mode = PhysicsTimeMode::paused();
      break;
    case PhysicsTimeChange::Kind::Resume:
      inner.mode = inner.old_mode;
      break;
    case PhysicsTimeChange::Kind::Step:
      inner.mode = PhysicsTimeMode::one_tick();
      break;
    case PhysicsTimeChange::Kind::Run:
      // Only non-negative finite speeds and positive infinity make a duration.
      if (std::isnan(change.speed) || change.speed < 0.0f) {
        framework::logger(kLog)->warn("run speed {} refused: speeds are zero or more",
                                      change.speed);
        return;
      }
      inner.old_mode = PhysicsTimeMode::running(change.speed);
      inner.mode = inner.old_mode;
      break;
  }
}

void accumulate(PhysicsTimeInner& inner, Duration delta) {
  if (inner.mode.kind != Kind::Running) return;
  const float speed = inner.mode.speed;
  if (std::isinf(speed)) {
    inner.overstep = framework::kMaxDuration;
    return;
  }
  const float secs = std::chrono::duration<float>(delta).count() * speed;
  inner.overstep = framework::saturating_add(inner.overstep, framework::duration_from_secs(secs));
}

bool held_by_setup(const World& world) {
  const auto* holds = world.get_resource<StepHolds>();
  if (!holds) return false;
  for (const auto check : holds->checks)
    if (check(world)) return true;
  return false;
}

std::uint32_t run_physics_schedule(World& world) {
  const Duration delta = world.resource<framework::Time<framework::Virtual>>().delta();
  accumulate(world.resource<PhysicsTime>().context(), delta);
  auto& clock = world.resource<framework::WallClock>();
  const auto start = clock.now();
  auto schedule = world.take_schedule(kPhysicsSchedule);
  std::uint32_t steps = 0;
  // Asked before every step: a step may itself spawn what must be set up first.
  while (!held_by_setup(world) && expend_step(world.resource<PhysicsTime>())) {
    schedule->run(world);
    ++steps;
    if (clock.now() - start >= kFrameBudget) break;
  }
  auto& inner = world.resource<PhysicsTime>().context();
  const Duration limit = inner.timestep.count() > framework::kMaxDuration.count() / 3
                             ? framework::kMaxDuration
                             : inner.timestep * 3;
  inner.overstep = std::min(inner.overstep, limit);
  world.return_schedule(kPhysicsSchedule, std::move(schedule));
  return steps;
}

framework::Plugin time_plugin(Duration timestep) {
  return {"TimePlugin", [timestep](framework::App& app) {
            World& w = app.world();
            app.init_schedule(kPhysicsSchedule);
            auto& types = w.init_resource<framework::TypeRegistry>();
            types.add({"vastrel_sim::time::PhysicsTimeMode",
                       "PhysicsTimeMode",
                       framework::TypeInfo::Kind::Enum,
                       {"Paused", "OneTick", "Running"},
                       "",
                       false});
            types.add({"vastrel_sim::time::PhysicsTimeInner",
                       "PhysicsTimeInner",
                       framework::TypeInfo::Kind::Struct,
                       {"mode", "old_mode", "timestep", "overstep", "waiting"},
                       "",
                       true});
            if (!w.contains_resource<PhysicsTime>()) w.insert_resource(PhysicsTime{});
            w.init_resource<DiagnosticFrameCount>();
            w.init_resource<StepHolds>();
            w.init_resource<framework::Diagnostics>().add("physics/fps", 10);
            app.add_systems(framework::on_enter(AppState::Restart),
                            framework::system("initialize_time", [](Sys& s) {
                              const Duration step = s.resource<PhysicsTime>().context().timestep;
                              s.world().insert_resource(fresh_physics_time(step));
                            }));
            app.add_systems(kPhysicsSchedule, framework::system("diagnostics_count", [](Sys& s) {
                              s.resource<DiagnosticFrameCount>().count += 1;
                            }));
            app.add_systems(framework::kUpdate, framework::system("diagnostics_report", [](Sys& s) {
                              const double secs =
                                  s.resource<framework::Time<framework::Real>>().delta_secs_f64();
                              if (secs == 0.0) return;
                              auto& count = s.resource<DiagnosticFrameCount>();
                              s.resource<framework::Diagnostics>().measure("physics/fps",
                                                                           count.count / secs);
                              count.count = 0;
                            }));
            app.add_systems(framework::kPreUpdate,
                            framework::system("run_physics_schedule",
                                              [](Sys& s) { run_physics_schedule(s.world()); })
                                .as_exclusive()
                                .run_if(framework::in_state(AppState::Simulation)));
            w.insert_resource(fresh_physics_time(timestep));
            app.add_observer<PhysicsTimeChange>(
                "on_physics_time_change", [](Sys& s, const PhysicsTimeChange& change) {
                  apply_change(s.resource<PhysicsTime>().context(), change);
                });
            app.add_observer<SimulationRestart>(
                "on_simulation_restart", [](Sys& s, const SimulationRestart&) {
                  if (auto* t = s.get_resource<PhysicsTime>()) {
                    t->context().waiting = false;
                    t->context().mode = PhysicsTimeMode::paused();
                  }
                  // Asked again while restarting or loading, it is a restart of its own: what
                  // the world has gained since goes and the world loads again.
                  s.resource<framework::NextState<AppState>>().set_again(AppState::Restart);
                  s.resource<framework::NextState<MapState>>().set_again(MapState::NotLoaded);
                });
          }};
}

}  // namespace vastrel_sim::time
