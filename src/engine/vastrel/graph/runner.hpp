#pragma once
// The engine inside the simulator: the connection to the project and the world graph's agent,
// built and ticked once per physics step. "engine/vastrel/plugin.hpp" wires it and the vehicle
// agents into the schedules.
//
// Order inside the physics schedule's ExecEngine set, fixed so runs repeat exactly:
//   1. continue_exec_graph_runner  (the world graph's tick)
//   2. run_agent_graphs            (sensor telemetry, then every vehicle agent's tick)
//   3. initialize_agent_graphs     (agents for vehicles spawned so far)
// All three need ExecGraph.

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/vastrel/graph/nodes.hpp"
#include "engine/vastrel/graph/status.hpp"
#include "framework/framework.hpp"
#include "platform/utils/world_ptr.hpp"
#include "vastrel_engine/engine.hpp"

namespace vastrel::graph {

using SharedRuntime = std::shared_ptr<vastrel_engine::AsyncRuntime>;

// The project connection. The connector goes before the runtime it runs on.
struct ExecGraphConnector {
  SharedRuntime runtime;
  vastrel_engine::Connector connector;
};

using LoaderOutcome = std::expected<std::shared_ptr<ExecGraphConnector>,
                                    std::shared_ptr<vastrel_engine::EngineError>>;

// The running connection task; replacing or removing it discards its outcome.
struct ExecGraphLoader {
  framework::Task<LoaderOutcome> task;
};

// The world graph. It holds the runtime too, so that a restart never frees the runtime
// while this agent lives (members go in reverse order: agent before runtime).
struct ExecGraph {
  SharedRuntime runtime;
  vastrel_engine::Agent agent;
  vastrel_engine::FfiDataType status_type = 0;
  std::shared_ptr<vastrel_engine::OpaqueDataSeed> status_seed;
  std::shared_ptr<SimCommandQueue> commands;
  // The graph state's world slot once the first tick has put it there.
  std::optional<WorldResource> world_slot;
};

// An engine error that tasks can hand back to the main thread (copies share it).
std::shared_ptr<vastrel_engine::EngineError> shared_error(vastrel_engine::EngineError e);
// The framework's input/output task pool; its absence stops the program.
framework::TaskPool& io_pool(framework::World& world);

// Connects with the project reference (hub address or local folder) on a new runtime.
LoaderOutcome connect_project(const std::string& reference);
// A failed load's text for the error report: the connector's message once, not displayed twice.
std::string load_error_text(const vastrel_engine::EngineError& error);

// An engine error's text on one line: its message without the "Error: " the engine writes
// before it, then the nodes of its stack trace, "(node `a`, input `A` in `b`)".
std::string one_line_error_text(std::string message);

// Builds the world graph's agent on the connection (registry, plug-ins, agent, status and
// commands); with `demo_track` its registry also has the demo track's "Spawn Vehicle" node.
std::expected<ExecGraph, std::shared_ptr<vastrel_engine::EngineError>> build_exec_graph(
    const ExecGraphConnector& connection, std::optional<vastrel_engine::PluginRegistry> plugins,
    bool demo_track = false);

// Systems (schedules in vastrel_plugin).
void load_graph(framework::Sys& sys);
void unload_graph(framework::Sys& sys);
void finish_load_graph(framework::Sys& sys);
void init_exec_graph_runner(framework::Sys& sys);
void continue_exec_graph_runner(framework::Sys& sys);
void check_sim_commands(framework::Sys& sys);

// One tick of an agent; its nodes reach the world through `world` (the graph state's
// WorldResource is pointed at it first; `slot` keeps that resource from the first tick on, so
// later ticks need no look-up). With `shared`, a slot the caller has already pointed at `world`
// for all the agents it ticks, an agent without a WorldResource of its own gets that one, and
// its ticks leave the slot as it is. A failed tick is dropped.
void tick_agent(const vastrel_engine::Agent& agent, std::optional<WorldResource>& slot,
                const utils::world_ptr::WorldPtr& world, framework::Duration elapsed,
                framework::Duration delta, const WorldResource* shared = nullptr);

}  // namespace vastrel::graph
