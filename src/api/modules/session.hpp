#pragma once
// The session namespace: run, pause and step the physics clock, restart the simulation, exit
// the program, and read the clock's state.

#include "api/modules/backend.hpp"
#include "platform/records/params.hpp"

namespace api::modules::session {

// Runs at the given speed (1.0 without one); a speed that is negative or not finite is
// refused before anything changes.
OpResult<std::monostate> run(framework::World& world, RunParams params);
OpResult<std::monostate> pause(framework::World& world, std::monostate);
OpResult<std::monostate> step(framework::World& world, std::monostate);
OpResult<std::monostate> restart(framework::World& world, std::monostate);
// Asks the application to exit with the code (0 without one).
OpResult<std::monostate> exit(framework::World& world, ExitParams params);
// Simulated time in whole microseconds, the running speed (0 unless running) and the mean
// of the "physics/fps" diagnostic (0 without samples); "internal error" without the clock.
OpResult<SessionTiming> state(framework::World& world);

template <class B>
Registration init(B& backend) {
  if (auto r = backend.register_function("run", &run); !r) return r;
  if (auto r = backend.register_function("pause", &pause); !r) return r;
  if (auto r = backend.register_function("step", &step); !r) return r;
  if (auto r = backend.register_function("restart", &restart); !r) return r;
  if (auto r = backend.register_function("exit", &exit); !r) return r;
  return backend.register_watched_value("state", &state);
}

}  // namespace api::modules::session
