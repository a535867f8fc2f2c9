// The simulator's way into the engine: owned handles, checked errors and values over the
// engine's C interface. Nothing here exposes a raw handle that the caller must release.
#pragma once

#include "vastrel_engine/engine/completion.hpp"
#include "vastrel_engine/engine/data.hpp"
#include "vastrel_engine/engine/error.hpp"
#include "vastrel_engine/engine/node.hpp"
#include "vastrel_engine/engine/registry.hpp"
#include "vastrel_engine/engine/resources.hpp"
#if VASTREL_ENGINE_HAS_AGENTS
#include "vastrel_engine/engine/runtime.hpp"
#endif
