#pragma once
// Agents: one project graph run on behalf of a host, with its state, the schedules of its
// entry nodes, its clock, its tasks and its connector. A host ticks an agent with simulated
// time (`Agent::execute_tick`) or lets it run on its own (`Agent::execute_forever`,
// agent_task.hpp); meanwhile the agent's state is checked out of its table, so every other
// operation on the agent fails with "agent is running".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "exec_graph_connector/connector.hpp"
#include "exec_graph_connector/duration.hpp"
#include "exec_graph_connector/executor.hpp"
#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_connector/time_driver.hpp"
#include "exec_graph_runner/graph/graph.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/values/warm_lines.hpp"

namespace exec_graph_connector {

using exec_graph_runner::Graph;
using exec_graph_runner::GraphState;
using exec_graph_runner::NodeKey;

inline constexpr const char* kAgentIsRunning = "agent is running";
// Log target of the agent's messages and task loop.
inline constexpr std::string_view kAgentTaskTarget = "exec_graph_connector::agent_task";

// A timer of the tick's schedule.
struct OnTimer {
  NodeKey node;
  Duration next_time;
  Duration period;
};

// The tick's schedule, kept between ticks.
struct TickSchedule {
  std::vector<NodeKey> on_tick;
  std::vector<OnTimer> on_timer;  // min-heap on next_time
  std::vector<NodeKey> on_start;  // emptied by the first tick
};

// An asynchronous node operation that ticks carry over: pending, or finished and waiting
// for the next tick to deliver it.
struct ManagedFuture {
  NodeKey node;
  std::optional<async::BoxFuture<exec_graph_runner::AsyncCompletion>> pending;
  std::optional<exec_graph_runner::AsyncCompletion> output;
};

// The graph an agent runs, with its state and the schedules of its entry nodes. Graph and
// state keep their addresses for the agent's lifetime (hosts borrow pointers to them).
// What a tick keeps from one tick to the next so that a steady tick looks nothing up and
// allocates nothing (defined with the tick).
struct AgentTickCache;

struct alignas(64) AgentState {
  // What every tick reads comes first: the schedule and the graph, state and tick cache fill
  // the first two cache lines, the entry lists follow.
  // Tick mode only.
  std::optional<TickSchedule> schedule;
  std::unique_ptr<Graph> graph;
  std::unique_ptr<GraphState> state;
  // Made by the first use; only the thread that holds the state touches it.
  mutable std::shared_ptr<AgentTickCache> tick_cache;
  std::vector<ManagedFuture> managed;
  std::vector<NodeKey> on_start;
  std::vector<NodeKey> on_tick;
  std::vector<std::pair<NodeKey, Duration>> on_timer;

  // Sorts the entry nodes of an event graph (or takes a function graph's entry) into the
  // schedules ("can only execute event graphs", "frequency must be constant", "unable to
  // get frequency", "invalid frequency, must be > 0", the last three at the timer node).
  static Result<AgentState> create(Graph graph);

  std::uint64_t executor_key() const { return state->channel_key; }
};
static_assert(std::is_standard_layout_v<AgentState>);
static_assert(offsetof(AgentState, tick_cache) + sizeof(AgentState::tick_cache) <= 2 * 64);

// The halt outcome stored in the state's resources, or none.
std::optional<bool> halted(const AgentState& agent);

// Messages of the agent to the hub. Debug texts are logged at info, errors at error level
// (target exec_graph_connector::agent_task). "connector not found" without a connector.
Result<void> send_debug_message(const AgentState& agent, std::uint64_t timestamp_us,
                                std::string text, std::optional<std::string_view> node_name);
Result<void> send_error_message(const AgentState& agent, std::uint64_t timestamp_us,
                                const Error& error);
// After each run: node messages, network messages and telemetry go to the connector, stamped
// with `now` (or the clock's time, read only when something is sent).
Result<void> flush_agent_outbox(const AgentState& agent, Duration now);
Result<void> flush_agent_outbox(const AgentState& agent, const nodes::TimeDriverHandle& clock);

// The outcome of a tick or of a run on its own: not halted (nullopt) or halted with a flag.
using TickOutcome = std::optional<bool>;

// One tick covering [elapsed, elapsed + delta] on the calling thread.
Result<TickOutcome> tick_agent_tasks(AgentState& agent, Duration elapsed, Duration delta);

// Stops an agent whose run passed its memory budget (`GraphState::budget`): halted as a
// failure for good, and the error naming the agent, its graph and the budget is sent as the
// agent's error at `timestamp_us` and returned.
Error stop_agent_over_budget(AgentState& agent, std::uint64_t timestamp_us);

// The optional plug-in load of agent creation: runs with the registry before the project
// graphs load; reports its own problems and never fails the creation.
using PluginLoad = std::function<async::BoxFuture<async::Unit>(SharedRegistry)>;

class Agent {
 public:
  // Registers the identifier with the connector ("agent <id> already exists"), loads the
  // project graphs from `graph_id` (none: the project's main graph), builds the main graph
  // and its state. A failure withdraws the identifier and releases everything made.
  static async::BoxFuture<Result<std::unique_ptr<Agent>>> create(
      SharedConnector connector, std::int64_t id, std::optional<std::string> graph_id,
      SharedRegistry registry, std::optional<PluginLoad> plugins);
  // Withdraws the identifier from the connector, then releases the state.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  std::int64_t id() const { return id_; }
  const SharedConnector& connector() const { return connector_; }

  // The filed state; "agent is running" while it is checked out. The pointer stays valid
  // until the agent goes; the caller must not use it while the agent runs.
  Result<AgentState*> state();
  // Takes the state out of the table / files it back under a new key.
  Result<std::unique_ptr<AgentState>> check_out();
  void check_in(std::unique_ptr<AgentState> state);

  Result<TickOutcome> execute_tick(Duration elapsed, Duration delta);
  // For a host that ticks many agents in turn, whose ticks would otherwise find each agent's
  // state out of the cache: `prefetch_tick` asks for the lines this agent's tick reads, as its
  // last ticks found them, and `prefetch_record` for the agent's own lines, where that list
  // is kept. A host asks, while it ticks one agent, for the next one's tick and the one
  // after's record. Only asks, never reads the lines; call it from the thread that ticks the
  // agents, not while the agent ticks elsewhere.
  void prefetch_tick() const { tick_lines_.prefetch(); }
  void prefetch_record() const;
  // Names the agent in its log lines from then on (`ConnectorResource::log_name`); empty:
  // by its identifier and graph. Fails only with "agent is running" or "connector not found".
  Result<void> set_log_name(std::string name);
  Result<void> register_telemetry(const PinDataType& type);
  Result<void> send_telemetry(std::uint64_t timestamp_us, const PinDataType& type,
                              const Data& value);
  Result<ExecutorSender> event_channel();
  // False ("tasks are not available for this state") after releasing the task.
  Result<void> add_task(AgentTaskFuture task);

 private:
  friend class CreateAgent;
  Agent(SharedConnector connector, std::int64_t id, std::unique_ptr<AgentState> state);

  SharedConnector connector_;
  std::int64_t id_ = 0;
  // The filed state, owned; null while checked out. Taken and put back with one exchange, so
  // a tick costs no lock; the exchange hands the state from thread to thread.
  std::atomic<AgentState*> filed_;
  // The lines the tick read, noted on the first ticks (while the state's lists reach their
  // working size) and then now and then, as they rarely move.
  std::uint32_t ticks_ = 0;
  exec_graph_runner::WarmLines<24> tick_lines_;
  void note_tick_lines(const AgentState& state);
};

}  // namespace exec_graph_connector
