#pragma once
// The plug-in that wires the engine inside the simulator into the schedules: the world graph's
// runner, the vehicle agents and their cameras, and the status sent to the project.

#include "framework/framework.hpp"

namespace vastrel::graph {

// Sends the simulator's status (agents, speed) to the world graph at most every 5 s.
void send_sim_status(framework::Sys& sys);

// Installed in place of the stub when a project reference is given.
framework::Plugin vastrel_plugin();

}  // namespace vastrel::graph
