#pragma once
// The step-by-step runner: one node per step, data inputs pulled lazily (pure data nodes at
// most once per flow step), node errors unwound to the nearest catch frame and written to
// the graph's debug log, asynchronous work parked in the state and delivered back later.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_runner/graph/graph.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner {

namespace step_outcome {
struct Done {};
struct WaitingForData {
  std::vector<Data> inputs;
  NodeKey node;
  std::uint64_t pin = 0;
};
struct Ran {
  std::vector<Data> inputs;
  std::vector<Data> outputs;
  NodeKey node;
  std::uint64_t pin = 0;
};
struct StartedAsync {
  std::vector<Data> inputs;
  NodeKey node;
  std::uint64_t pin = 0;
};
}  // namespace step_outcome
using StepOutcome = std::variant<step_outcome::Done, step_outcome::WaitingForData,
                                 step_outcome::Ran, step_outcome::StartedAsync>;

struct StepError {
  enum class Kind : std::uint8_t { Input = 0, Node = 1 };
  Kind kind = Kind::Input;
  std::uint64_t pin = 0;
  NodeKey node;
  std::vector<Data> inputs;
  Error error;
};

using StepResult = std::expected<StepOutcome, StepError>;

// Wraps an asynchronous node's work into the future the agent polls; yields one completion.
async::BoxFuture<AsyncCompletion> async_completion_future(std::unique_ptr<AsyncNodeFuture> work);

struct Runner {
  static StepResult step(const Graph& graph, GraphState& state);
  static StepResult step_traced(const Graph& graph, GraphState& state);
  // True when a node was handled (not `Done`).
  static Result<bool> step_task(const Graph& graph, GraphState& state);
  // Steps to `Done` (step errors are already in the debug log), then takes the returned values.
  static Result<std::vector<Data>> run_to_end(const Graph& graph, GraphState& state);
  static Result<void> start_at_entry(const Graph& graph, GraphState& state, NodeKey entry,
                                     std::vector<Data> values);
  static Result<std::vector<Data>> run_entry(const Graph& graph, GraphState& state, NodeKey entry,
                                             std::vector<Data> values);
  // As start_at_entry and run_entry, the values moved out of the caller's storage (a caller
  // that runs every tick keeps no list to allocate).
  static Result<void> start_at_entry_from(const Graph& graph, GraphState& state, NodeKey entry,
                                          std::span<Data> values);
  static Result<std::vector<Data>> run_entry_from(const Graph& graph, GraphState& state,
                                                  NodeKey entry, std::span<Data> values);
  static Result<void> resume_with_event(const Graph& graph, GraphState& state, NodeKey node,
                                        AsyncCompletion completion);
  static Result<void> run_event(const Graph& graph, GraphState& state, NodeKey node,
                                AsyncCompletion completion);
};

}  // namespace exec_graph_runner
