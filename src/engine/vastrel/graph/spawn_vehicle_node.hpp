#pragma once
// The demo track's engine node "Spawn Vehicle": an agent's graph adds a dummy car with its own
// time offset along the trajectory.

#include "vastrel_engine/engine.hpp"

namespace demo_track {

// "world/entity/spawn_car"; registered for the world graph when the demo track is set up.
vastrel_engine::EngineResult<void> register_spawn_vehicle_node(
    const vastrel_engine::Registry& registry);

}  // namespace demo_track
