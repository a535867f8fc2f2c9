#include "engine/vastrel/graph/runner.hpp"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "engine/vastrel/common/graph.hpp"
#include "engine/vastrel/common/plugin_registry.hpp"
#include "engine/vastrel/common/types.hpp"
#include "engine/vastrel/graph/agent_cameras.hpp"
#include "engine/vastrel/graph/nodes.hpp"
#include "engine/vastrel/graph/spawn_vehicle_node.hpp"
#include "framework/log.hpp"
#include "platform/error/error.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "platform/utils/world_ptr.hpp"
#include "vehicles/drone/events.hpp"
#include "world/demo_track/demo_track.hpp"

namespace vastrel::graph {

namespace ve = vastrel_engine;
using framework::Sys;
using framework::World;
using vastrel_sim::AppState;

namespace {

// The physics clock's elapsed time and last step.
std::pair<framework::Duration, framework::Duration> physics_clock(World& world) {
  const auto& t = world.resource<vastrel_sim::time::PhysicsTime>();
  return {t.elapsed(), t.delta()};
}

}  // namespace

std::shared_ptr<ve::EngineError> shared_error(ve::EngineError e) {
  return std::make_shared<ve::EngineError>(std::move(e));
}

framework::TaskPool& io_pool(World& world) {
  auto* pool = world.get_resource<std::shared_ptr<framework::TaskPool>>();
  if (!pool || !*pool) framework::fatal("the task pool is missing");
  return **pool;
}

std::string load_error_text(const ve::EngineError& error) {
  // The connector hands over its error already displayed ("Error: ..."): show it once.
  std::string message = error.message();
  if (message.starts_with("Error: ")) return message;
  return error.display();
}

std::string one_line_error_text(std::string message) {
  constexpr std::string_view kShown = "Error: ";
  if (message.starts_with(kShown)) message.erase(0, kShown.size());
  std::string line;
  // The stack trace's frames, the outermost first: a node, or a node inside custom node uses.
  std::vector<std::string> frames;
  std::size_t at = 0;
  for (bool first = true; at <= message.size(); first = false) {
    std::size_t end = message.find('\n', at);
    if (end == std::string::npos) end = message.size();
    std::string_view part = std::string_view(message).substr(at, end - at);
    at = end + 1;
    if (first) {
      line = part;
      continue;
    }
    while (part.starts_with(' ')) part.remove_prefix(1);
    if (part.empty()) continue;
    // A frame is a node's name, with the pin after " in@" or " out@".
    std::string pin;
    for (const auto& [mark, side] : {std::pair{" in@", "input"}, std::pair{" out@", "output"}}) {
      const std::size_t found = part.find(mark);
      if (found == std::string_view::npos) continue;
      pin = fmt::format(", {} `{}`", side, part.substr(found + std::strlen(mark)));
      part = part.substr(0, found);
      break;
    }
    frames.push_back(fmt::format("`{}`{}", part, pin));
  }
  if (frames.empty()) return line;
  std::string nodes;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    nodes += (nodes.empty() ? "" : " in ") + *it;
  return line + " (node " + nodes + ")";
}

namespace {

// The engine hands its error over already displayed ("Error: ..."), so the report names the
// project's main graph and says "Error:" once.
std::string world_graph_error_text(const std::string& reference, std::string message) {
  constexpr std::string_view kShown = "Error: ";
  if (message.starts_with(kShown)) message.erase(0, kShown.size());
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return "Failed to build world graph from " + reference + ":\n\nError:\n" + message;
}

}  // namespace

LoaderOutcome connect_project(const std::string& reference) {
  if (reference.find('\0') != std::string::npos)
    return std::unexpected(
        shared_error(ve::EngineError::from_message("the project reference holds a NUL byte")));
  auto runtime = std::make_shared<ve::AsyncRuntime>(ve::AsyncRuntime::create());
  auto connector = ve::Connector::init(*runtime, reference).wait();
  if (!connector) return std::unexpected(shared_error(std::move(connector.error())));
  return std::make_shared<ExecGraphConnector>(
      ExecGraphConnector{std::move(runtime), std::move(*connector)});
}

std::expected<ExecGraph, std::shared_ptr<ve::EngineError>> build_exec_graph(
    const ExecGraphConnector& connection, std::optional<ve::PluginRegistry> plugins,
    bool demo_track) {
  auto registry = ve::Registry::init();
  register_simulator_nodes(registry);
  if (demo_track) {
    if (auto r = demo_track::register_spawn_vehicle_node(registry); !r)
      return std::unexpected(shared_error(std::move(r.error())));
  }
  if (plugins) {
    if (auto r = plugins->load_all(registry, *connection.runtime).wait(); !r)
      return std::unexpected(shared_error(std::move(r.error())));
  }
  auto agent = ve::Agent::init({.connector = connection.connector,
                                .registry = registry,
                                .id = std::numeric_limits<std::uint64_t>::max(),
                                .graph = std::nullopt})
                   .wait();
  if (!agent) return std::unexpected(shared_error(std::move(agent.error())));
  const ve::Registry graph_registry = agent->graph().registry();
  const auto status_type = types::register_sim_status_type(graph_registry);
  if (!status_type) ve::fatal("sim_status: " + status_type.error().display());
  auto seed = graph_registry.data_seed(*status_type);
  if (!seed) ve::fatal("sim_status has no data seed");
  const auto string_type = graph_registry.type_id("string");
  if (!string_type) ve::fatal("the string data type is missing");
  auto queue = std::make_shared<SimCommandQueue>();
  // Without either the world graph still runs, only without that channel.
  (void)agent->register_telemetry("sim_status");
  (void)agent->register_command("sim_command", *string_type, sim_command_handler(queue));
  return ExecGraph{connection.runtime, std::move(*agent),
                   *status_type,       std::make_shared<ve::OpaqueDataSeed>(std::move(*seed)),
                   std::move(queue),   std::nullopt};
}

void load_graph(Sys& sys) {
  sys.commands().remove_resource<ExecGraphConnector>();
  sys.commands().remove_resource<VastrelReady>();
  const std::string reference = sys.resource<ExecGraphPath>().value;
  sys.commands().insert_resource(ExecGraphLoader{framework::Task<LoaderOutcome>::spawn(
      io_pool(sys.world()), [reference] { return connect_project(reference); })});
}

void unload_graph(Sys& sys) {
  sys.commands().remove_resource<ExecGraphConnector>();
  sys.commands().remove_resource<VastrelReady>();
}

void finish_load_graph(Sys& sys) {
  auto outcome = sys.resource<ExecGraphLoader>().task.poll();
  if (!outcome) return;
  sys.commands().remove_resource<ExecGraphLoader>();
  if (*outcome) {
    sys.commands().insert_resource(
        ExecGraphConnector{(**outcome)->runtime, (**outcome)->connector});
    sys.commands().insert_resource(VastrelReady{});
    return;
  }
  sys.resource<vastrel_sim::error::ErrorReporter>().report(
      "Load Error", "Failed to fetch graphs:\n" + load_error_text(*outcome->error()) +
                        "\n\nsee stdout logs for more details.");
}

void init_exec_graph_runner(Sys& sys) {
  World& world = sys.world();
  world.remove_resource<ExecGraph>();
  auto* plugins = world.get_resource<vastrel_sim::PluginRegistryResource>();
  auto* connection = world.get_resource<ExecGraphConnector>();
  if (!plugins || !connection) framework::fatal("the plug-in registry or the connector is missing");
  if (world.resource<framework::State<AppState>>().get() == AppState::Simulation)
    framework::fatal("the world graph is set up during the simulation");
  auto engine_plugins = vastrel_sim::engine_link::engine_plugins(plugins->registry);
  auto shared = std::make_shared<ExecGraphConnector>(*connection);
  // The demo track's node is there when its trajectory was read at set-up.
  const bool demo = world.contains_resource<demo_track::VehicleStates>();
  const auto* path = world.get_resource<ExecGraphPath>();
  const std::string reference = path ? path->value : std::string();
  world.resource<vastrel_sim::InitTasks>().tasks.push_back(
      framework::Task<vastrel_sim::WorldUpdate>::spawn(
          io_pool(world), [shared, engine_plugins, demo, reference]() -> vastrel_sim::WorldUpdate {
            auto graph =
                std::make_shared<std::expected<ExecGraph, std::shared_ptr<ve::EngineError>>>(
                    build_exec_graph(*shared, engine_plugins, demo));
            return [graph, reference](World& w) {
              if (*graph) {
                w.insert_resource(std::move(**graph));
                return;
              }
              auto* reporter = w.get_resource<vastrel_sim::error::ErrorReporter>();
              if (!reporter) framework::fatal("the error reporter is missing");
              reporter->report("Exec Error",
                               world_graph_error_text(reference, graph->error()->message()));
            };
          }));
}

void tick_agent(const ve::Agent& agent, std::optional<WorldResource>& slot,
                const utils::world_ptr::WorldPtr& world, framework::Duration elapsed,
                framework::Duration delta, const WorldResource* shared) {
  if (!slot) {
    const auto resources = agent.graph_state().resource_set();
    if (auto held = resources.read<WorldResource>(); held && held->has_value()) slot = ***held;
    if (!slot) {
      slot = shared ? *shared : WorldResource{};
      resources.insert(*slot);
    }
  }
  if (!shared || !slot->same_slot(*shared)) slot->set(world);
  const WorldResource::Tick ticking(*slot, world);
  // A failed tick is dropped: the next physics step ticks again.
  (void)agent.execute_tick(elapsed, delta);
}

void continue_exec_graph_runner(Sys& sys) {
  World& world = sys.world();
  auto graph = world.remove_resource<ExecGraph>();
  if (!graph) return;
  const auto [elapsed, delta] = physics_clock(world);
  const utils::world_ptr::WorldPtr ptr(world);
  tick_agent(graph->agent, graph->world_slot, ptr, elapsed, delta);
  ptr.invalidate();
  world.insert_resource(std::move(*graph));
}

void check_sim_commands(Sys& sys) {
  using vastrel_sim::time::PhysicsTimeChange;
  for (const SimCommand& c : sys.resource<ExecGraph>().commands->drain()) {
    switch (c.kind) {
      case SimCommand::Kind::Restart:
        sys.commands().trigger(vastrel_sim::time::SimulationRestart{});
        break;
      case SimCommand::Kind::Pause:
        sys.commands().trigger(PhysicsTimeChange::pause());
        break;
      case SimCommand::Kind::Step:
        sys.commands().trigger(PhysicsTimeChange::step());
        break;
      case SimCommand::Kind::Run:
        sys.commands().trigger(PhysicsTimeChange::run(c.speed));
        break;
      case SimCommand::Kind::FastForward:
        sys.commands().trigger(PhysicsTimeChange::run(std::numeric_limits<float>::infinity()));
        break;
    }
  }
}

}  // namespace vastrel::graph
