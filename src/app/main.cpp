// vastrel-sim: parses the command line and starts the simulator (or writes the registry
// description with --dump-meta).

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "app/cli.hpp"
#include "app/lib.hpp"
#include "engine/vastrel/engine_link.hpp"

int main(int argc, char** argv) {
  using namespace vastrel_sim;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = cli::parse_arguments(args);
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const auto& a = std::get<cli::Arguments>(parsed);
  // Parsing starts no thread; the renderer's bounds depend on whether a window opens.
  bound_software_renderer(a.headless);

  engine_link::PluginRegistry plugins;
  for (const auto& source : a.load) plugins.add(source);

  if (a.dump_meta) {
    if (auto r = engine_link::dump_registry_description(plugins, "graph-meta.json"); !r) {
      std::fprintf(stderr, "error: %s\n", r.error().c_str());
      return 1;
    }
    return 0;
  }

  auto plan = cli::plan_start(a);
  if (auto* exit = std::get_if<cli::Exit>(&plan)) {
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const auto& p = std::get<cli::StartPlan>(plan);
  SimulatorArgs sim{a.path, p.script, p.source, a.headless,          a.freq,
                    p.lat,  p.lon,    plugins,  a.stable_broadphase, BindAddress{a.host, a.port},
                    {}};
  return run_simulator(std::move(sim));
}
