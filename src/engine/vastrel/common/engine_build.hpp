#pragma once
// What this engine build offers: VSR_SIM_REGISTRY when the engine's registry is reachable,
// VSR_SIM_PLUGINS when it also has the plug-in registry exports.

#if __has_include(<vastrel_engine/engine.hpp>)
#include <vastrel_engine/engine.hpp>

#define VSR_SIM_REGISTRY 1
#else
#define VSR_SIM_REGISTRY 0
#endif
// Plug-in loading needs the engine's plug-in registry exports, which not every engine build has.
#if VSR_SIM_REGISTRY && defined(VASTREL_ENGINE_HAS_PLUGIN_REGISTRY) && \
    VASTREL_ENGINE_HAS_PLUGIN_REGISTRY
#define VSR_SIM_PLUGINS 1
#else
#define VSR_SIM_PLUGINS 0
#endif
