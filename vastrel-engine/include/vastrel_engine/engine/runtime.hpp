// The engine's asynchronous runtime, the hub connector and agents: created, ticked, sending
// telemetry and errors, and receiving the hub's commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vastrel_engine.h"
#include "vastrel_engine/engine/completion.hpp"
#include "vastrel_engine/engine/data.hpp"
#include "vastrel_engine/engine/error.hpp"
#include "vastrel_engine/engine/handle.hpp"
#include "vastrel_engine/engine/registry.hpp"
#include "vastrel_engine/engine/resources.hpp"

namespace vastrel_engine {

// Microseconds as the engine counts times: sub-microsecond parts are dropped; a negative
// duration is a broken precondition.
std::uint64_t duration_to_micros(std::chrono::nanoseconds duration);

// The engine's multi-threaded runtime; outlives every connector and agent made on it.
class AsyncRuntime {
 public:
  static AsyncRuntime create();

  VSR_AsyncRuntime* raw() const { return handle_.get(); }

 private:
  explicit AsyncRuntime(VSR_AsyncRuntime* handle) : handle_(handle) {}
  detail::UniqueHandle<VSR_AsyncRuntime, VSR_AsyncRuntime_free> handle_;
};

enum class ConnectorState { Disconnected, Connecting, Connected };

// Shared handle on one hub link (or a local project); copies go through VSR_Connector_clone.
class Connector {
 public:
  // Connects on the runtime; the outcome arrives later. "connector init cancelled" when the
  // engine never answers.
  static Completion<Connector> init(const AsyncRuntime& runtime, std::string_view project);
  static Connector adopt(VSR_Connector* handle);

  EngineResult<ConnectorState> state() const;
  void disconnect() const;
  void reconnect() const;

  VSR_Connector* const* raw() const { return handle_.address(); }

 private:
  explicit Connector(VSR_Connector* handle) : handle_(handle) {}
  detail::SharedHandle<VSR_Connector, VSR_Connector_clone, VSR_Connector_free> handle_;
};

// An agent's graph, borrowed: valid while the agent lives.
class Graph {
 public:
  explicit Graph(const VSR_Graph* graph) : graph_(graph) {}
  // A new handle to the graph's registry.
  Registry registry() const;
  const VSR_Graph* raw() const { return graph_; }

 private:
  const VSR_Graph* graph_;
};

// An agent's graph state, borrowed: valid while the agent lives.
class GraphState {
 public:
  explicit GraphState(VSR_GraphState* state) : state_(state) {}
  ResourceSet resource_set() const;
  VSR_GraphState* raw() const { return state_; }

 private:
  VSR_GraphState* state_;
};

// What an agent is created from. The agent runs on the connector's runtime.
struct AgentRequest {
  Connector connector;
  Registry registry;
  std::uint64_t id = 0;
  // The project graph the agent runs; none for the project's main graph.
  std::optional<std::string> graph = std::nullopt;
#if VASTREL_ENGINE_HAS_PLUGIN_REGISTRY
  std::optional<PluginRegistry> plugins = std::nullopt;
#endif
};

// Handles one hub command's payload; runs on an engine runtime thread.
using CommandHandler = std::move_only_function<EngineResult<void>(DataRef payload)>;

// Owns one engine agent.
class Agent {
 public:
  // "agent init cancelled" when the engine never answers.
  static Completion<Agent> init(const AgentRequest& request);
  static Agent adopt(VSR_Agent* handle);

  Graph graph() const;
  GraphState graph_state() const;
  // One tick on the calling thread; the simulator's node callbacks run inside it.
  EngineResult<void> execute_tick(std::chrono::nanoseconds elapsed,
                                  std::chrono::nanoseconds delta) const;
  // For a host ticking many agents: asks for the memory of this agent's next tick, or for
  // the agent's own memory where that list is kept; only asks, never fails.
  void prefetch_tick() const;
  void prefetch_record() const;
  EngineResult<void> send_telemetry(std::chrono::nanoseconds timestamp, FfiDataType type,
                                    Data value) const;
  EngineResult<void> send_error(std::chrono::nanoseconds timestamp, const EngineError& error) const;
  EngineResult<void> register_command(std::string_view name, FfiDataType payload_type,
                                      CommandHandler handler) const;
  // How the engine's log lines name this agent from now on ("<name>: <text>").
  EngineResult<void> set_log_name(const std::string& name) const;
  // Looks the type up by name in the agent graph's registry.
  EngineResult<void> register_telemetry(std::string_view type_name) const;

  VSR_Agent* raw() const { return handle_.get(); }

 private:
  explicit Agent(VSR_Agent* handle) : handle_(handle) {}
  detail::UniqueHandle<VSR_Agent, VSR_Agent_free> handle_;
};

}  // namespace vastrel_engine
