#pragma once
// Kept for files not yet moved to the agents' cameras' own header.
#include "engine/vastrel/graph/agent_cameras.hpp"
