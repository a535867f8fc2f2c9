#pragma once
// The state transitions the shell itself makes: loading on restart, initialising once the world
// and the engine are ready, simulating once every task and vehicle is set up, and clearing the
// world's objects when it is left.

#include "framework/framework.hpp"

namespace vastrel_sim {

void begin_loading_on_restart(framework::Sys& sys);
void switch_state_on_load(framework::Sys& sys);
void switch_state_on_init(framework::Sys& sys);
void despawn_world_objects(framework::Sys& sys);

}  // namespace vastrel_sim
