#include "api/modules/session.hpp"

#include <fmt/format.h>

#include <cmath>

#include "framework/framework.hpp"
#include "platform/error/error.hpp"
#include "platform/time/time.hpp"

namespace api::modules::session {

using vastrel_sim::time::PhysicsTime;
using vastrel_sim::time::PhysicsTimeChange;
using vastrel_sim::time::PhysicsTimeMode;

OpResult<std::monostate> run(framework::World& world, RunParams params) {
  const float speed = params.speed.value_or(1.0f);
  if (!std::isfinite(speed) || speed < 0) {
    return std::unexpected(fmt::format("invalid speed: {}", speed));
  }
  world.trigger(PhysicsTimeChange::run(speed));
  return std::monostate{};
}

OpResult<std::monostate> pause(framework::World& world, std::monostate) {
  world.trigger(PhysicsTimeChange::pause());
  return std::monostate{};
}

OpResult<std::monostate> step(framework::World& world, std::monostate) {
  world.trigger(PhysicsTimeChange::step());
  return std::monostate{};
}

OpResult<std::monostate> restart(framework::World& world, std::monostate) {
  world.trigger(vastrel_sim::time::SimulationRestart{});
  return std::monostate{};
}

OpResult<std::monostate> exit(framework::World& world, ExitParams params) {
  world.send_event(framework::AppExit{params.code.value_or(0)});
  return std::monostate{};
}

OpResult<SessionTiming> state(framework::World& world) {
  const auto* time = world.get_resource<PhysicsTime>();
  if (!time) return std::unexpected(std::string("internal error"));
  // Without the diagnostics store there are no samples: fps 0.
  const auto* diagnostics = world.get_resource<framework::Diagnostics>();
  const auto elapsed = time->elapsed();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  SessionTiming out;
  out.time_us = static_cast<std::uint64_t>(secs.count()) * 1'000'000u +
                static_cast<std::uint64_t>(nanos.count()) / 1000u;
  const auto& mode = time->context().mode;
  out.speed = mode.kind == PhysicsTimeMode::Kind::Running ? mode.speed : 0.0f;
  out.fps =
      diagnostics ? static_cast<float>(diagnostics->average("physics/fps").value_or(0.0)) : 0.0f;
  if (const auto* errors = world.get_resource<vastrel_sim::error::ErrorReporter>()) {
    for (const auto& failure : errors->object_failures()) {
      out.errors.push_back(failure.title + ": " + failure.message);
    }
  }
  return out;
}

}  // namespace api::modules::session
