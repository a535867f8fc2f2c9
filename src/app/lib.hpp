#pragma once
// Building and running the simulator's application: plug-ins in their fixed order, physics at a
// fixed step, the states, the start-up resources and the shell's own systems.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/vastrel/engine_link.hpp"
#include "framework/framework.hpp"
#include "platform/utils/geo.hpp"
#include "world/worldmap/source.hpp"

namespace vastrel_sim {

struct BindAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 9120;
};

struct SimulatorArgs {
  std::optional<std::string> path;
  std::optional<std::string> script;
  SimulatorMode source;
  bool headless = false;
  double freq = 64.0;
  double lat = 50.844968;
  double lon = 4.363814;
  engine_link::PluginRegistry plugins;
  bool stable_broadphase = false;
  BindAddress bind;
  // Opens the window of a windowed run; empty means the rendering platform's windows.
  framework::WindowFactory window_factory;
};

// Mesa's software renderer draws a window's every frame: a windowed run gets a rasteriser
// thread per core (up to Mesa's own limit), a headless one the camera default; then the
// platform's other bounds. Call first thing, before any thread or renderer starts; a
// LP_NUM_THREADS the user set is kept.
inline constexpr unsigned kWindowRasterThreads = 32;
void bound_software_renderer(bool headless);

// The start-up line: headless or windowed, the paused clock, where the API listens (none when
// it could not bind) and how to stop.
std::string start_banner(bool headless, const std::optional<std::string>& api_address);

// Steps 1 to 24 of the build: everything but running the main loop.
void build_simulator(framework::App& app, const SimulatorArgs& args);
// Builds the application and runs its main loop; the loop's status (1 when no window opens).
int run_simulator(SimulatorArgs args);

}  // namespace vastrel_sim
