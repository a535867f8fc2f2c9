#pragma once
// One graph run of the agent task loop: started at an entry node or resumed at a node whose
// asynchronous operation finished, then stepped until its flow stack is empty. With a
// debugger control the run may hold before each node, step node by node or be stopped.

#include <optional>
#include <vector>

#include "exec_graph_connector/agent.hpp"
#include "exec_graph_connector/debug_control.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"

namespace exec_graph_connector {

// What the loop hands to every run; all of it outlives the run's polls.
struct AgentRunContext {
  AgentState& agent;
  TimeDriver& driver;
  PausedFlag& paused;
  TaskLoopDebug& debug;
  // The asynchronous node operations the run left behind, for the loop to listen to.
  std::vector<exec_graph_runner::PendingAsync>& spawned;
};

class GraphRun {
 public:
  // Starts or resumes at once (a failure goes to the hub and the run goes on); the stepping
  // happens in `poll`.
  static GraphRun start_entry_run(AgentRunContext& ctx, NodeKey node,
                                  std::vector<exec_graph_runner::Data> values);
  static GraphRun resume_node_run(AgentRunContext& ctx, NodeKey node,
                                  exec_graph_runner::AsyncCompletion completion);

  // Runs until the flow stack is empty; pending while the debugger holds the run. Yields
  // true when the run was stopped (the control reads Stop, or closed while waiting).
  async::Poll<bool> poll(AgentRunContext& ctx, async::Context& cx);

 private:
  GraphRun(NodeKey node, std::vector<exec_graph_runner::Data> values,
           std::optional<exec_graph_runner::Error> start_error)
      : node_(node), values_(std::move(values)), start_error_(std::move(start_error)) {}

  enum class Phase { Entry, Gate, Wait };
  void publish_start(AgentRunContext& ctx) const;

  NodeKey node_;
  std::vector<exec_graph_runner::Data> values_;
  std::optional<exec_graph_runner::Error> start_error_;
  Phase phase_ = Phase::Entry;
};

}  // namespace exec_graph_connector
