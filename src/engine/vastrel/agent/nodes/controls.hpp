#pragma once
// The vehicle agents' control nodes: flow nodes that write set-points into the agent's own
// vehicle controller, which turns them into actuator commands at every physics step.

#include "vastrel_engine/engine.hpp"

namespace vastrel::agent::nodes {

// "robotics/controls/attitude", "robotics/controls/position", "robotics/controls/velocity".
vastrel_engine::EngineResult<void> register_control_nodes(const vastrel_engine::Registry& registry);

// "robotics/controllers/custom/scout", for the ground vehicle.
vastrel_engine::EngineResult<void> register_tank_controller(
    const vastrel_engine::Registry& registry);

}  // namespace vastrel::agent::nodes
