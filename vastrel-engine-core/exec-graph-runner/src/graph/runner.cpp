// The step-by-step runner and the delivery of asynchronous completions.

#include "exec_graph_runner/graph/runner.hpp"

#include <fmt/format.h>

#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/graph/graph_run_context.hpp"

namespace exec_graph_runner {

namespace tb = exec_graph_toolbox;

namespace {

constexpr std::string_view kUnknown = "<unknown>";

std::string_view name_or_unknown(const Graph& graph, NodeKey key) {
  std::optional<std::string_view> name = graph.meta().node_name(key);
  return name ? *name : kUnknown;
}

Error pin_error(const Graph& graph, NodeKey key, std::string message,
                std::optional<std::string_view> pin, bool is_input) {
  return Error(std::move(message),
               tb::split_path_with(name_or_unknown(graph, key), pin ? *pin : kUnknown, is_input));
}

// The value stack keeps its capacity, so growing and cutting it are plain loops over the
// handles (the library's resize goes out of line for each call).
inline void grow_values(std::vector<Data>& values, std::uint64_t size) {
  while (values.size() < size) values.emplace_back();
}
inline void cut_values(std::vector<Data>& values, std::uint64_t size) {
  if (values.size() > size)
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(size), values.end());
}

void unwind(GraphState& state) {
  while (!state.flow_stack.empty() && state.flow_stack.back().catch_frame == 0) {
    state.flow_stack.pop_back();
  }
  // Without a catch frame the run is over: the half-done flow step's data blocks must not be
  // taken as evaluated by the next run (a catch node's own step clears them otherwise).
  if (state.flow_stack.empty()) {
    state.values.resize(state.static_value_count);
    state.output_offsets.clear();
  }
}

std::vector<Data> clone_range(const std::vector<Data>& values, std::uint64_t begin,
                              std::uint64_t end) {
  std::vector<Data> out;
  out.reserve(end - begin);
  for (std::uint64_t i = begin; i < end; ++i) out.push_back(values[i].clone());
  return out;
}

// How a step is taken: for a caller that looks at each outcome (plain or with copies of the
// values), or inside a run to its end, which only needs to know whether the flow is over.
enum class StepMode { Plain, Traced, Run };
enum class RunStep : std::uint8_t { Done, Stepped, Failed };
template <StepMode M>
using StepReturn = std::conditional_t<M == StepMode::Run, RunStep, StepResult>;

// Pure sources evaluated inside the step that waits for them, nested at most this deep;
// deeper ones go back through the flow stack as a lone step would.
constexpr int kMaxNestedSources = 48;

// The first pure source among the node's inputs that has not run in this flow step, when
// every input before it can be pulled; none otherwise (the pull then fails where a lone
// step fails).
// The scan starts at input `from` and leaves it at the missing source: inputs before it stay
// pullable while their sources run, so a node with many sources is scanned once.
[[gnu::always_inline]] inline std::optional<NodeKey> first_missing_source(
    const GraphState& state, const GraphNode& node, std::uint64_t inputs_start, std::size_t& from) {
  for (; from < node.input_plan.size(); ++from) {
    const InputPlan& input = node.input_plan[from];
    std::uint64_t position = input.position;
    switch (input.kind) {
      case InputPlan::Kind::Constant:
        continue;
      case InputPlan::Kind::Fixed:
        break;
      case InputPlan::Kind::Pure: {
        const std::uint64_t* offset = state.output_offsets.get(input.source);
        if (offset == nullptr) return input.source;
        position += *offset;
        break;
      }
      default:
        return std::nullopt;
    }
    if (position >= inputs_start || state.values[position].is_null()) return std::nullopt;
  }
  return std::nullopt;
}

template <StepMode M>
[[gnu::flatten]] StepReturn<M> step_impl(const Graph& graph, GraphState& state, int depth = 0) {
  constexpr bool Traced = M == StepMode::Traced;
  constexpr bool InRun = M == StepMode::Run;
  // 1. The top live frame (dead frames are dropped).
  const GraphNode* node = nullptr;
  FlowFrame frame;
  while (!state.flow_stack.empty()) {
    frame = state.flow_stack.back();
    node = graph.node(frame.node);
    if (node != nullptr) break;
    state.flow_stack.pop_back();
  }
  if (node == nullptr) {
    if constexpr (InRun) {
      return RunStep::Done;
    } else {
      return step_outcome::Done{};
    }
  }
  const NodeKey key = frame.node;
  ++state.step_count;

  if constexpr (InRun) {
    // Each source is run here and this node tried again, counted as the stepping runner
    // counts its wait and retry, so the values, blocks and counts come out the same.
    std::size_t scanned = 0;
    while (node->has_pure_sources && depth < kMaxNestedSources) {
      std::uint64_t start = state.values.size();
      if (node->on_demand) start += node->output_count;
      std::optional<NodeKey> source = first_missing_source(state, *node, start, scanned);
      if (!source) break;
      if (node->on_demand) {
        state.output_offsets.insert(key, state.values.size());
        grow_values(state.values, start);
      }
      state.flow_stack.push_back(FlowFrame{*source, kResumePin, key, kNoIndex, 0});
      if (step_impl<M>(graph, state, depth + 1) == RunStep::Failed) return RunStep::Failed;
      if (state.flow_stack.empty() || !(state.flow_stack.back() == frame)) return RunStep::Stepped;
      ++state.step_count;
    }
  }

  // 3. Output block.
  std::uint64_t outputs_start;
  if (node->on_demand) {
    outputs_start = state.values.size();
    state.output_offsets.insert(key, outputs_start);
    grow_values(state.values, outputs_start + node->output_count);
  } else {
    outputs_start = node->output_offset;
  }
  const std::uint64_t outputs_end = outputs_start + node->output_count;

  // 4. Inputs, pulled from constants and output slots.
  const std::uint64_t inputs_start = state.values.size();
  auto input_error = [&](std::string message, std::size_t index) -> StepReturn<M> {
    if constexpr (InRun) {
      unwind(state);
      return RunStep::Failed;
    } else {
      std::vector<Data> recorded;
      if constexpr (Traced) {
        recorded = clone_range(state.values, inputs_start, state.values.size());
      }
      unwind(state);
      return std::unexpected(StepError{StepError::Kind::Input, frame.pin, key, std::move(recorded),
                                       pin_error(graph, key, std::move(message),
                                                 graph.meta().node_input_name(key, index), true)});
    }
  };
  for (std::size_t i = 0; i < node->input_plan.size(); ++i) {
    const InputPlan& input = node->input_plan[i];
    std::uint64_t position = input.position;
    switch (input.kind) {
      case InputPlan::Kind::Constant:
        // The graph outlives the step, so the step's view of a constant needs no count.
        state.values.push_back(input.constant->borrow());
        continue;
      case InputPlan::Kind::Unset:
        return input_error("input is not set", i);
      case InputPlan::Kind::Broken:
        tb::invariant_failed("link to a node that is not in the graph");
      case InputPlan::Kind::Pure: {
        const std::uint64_t* offset = state.output_offsets.get(input.source);
        if (offset == nullptr) {
          state.flow_stack.push_back(FlowFrame{input.source, kResumePin, key, kNoIndex, 0});
          std::vector<Data> recorded;
          if constexpr (Traced) {
            recorded = clone_range(state.values, inputs_start, state.values.size());
          }
          // The retry pulls every input again and nothing reads these copies: dropping them
          // keeps the stack linear in the inputs of a node with many pure sources.
          cut_values(state.values, inputs_start);
          if constexpr (InRun) {
            return RunStep::Stepped;
          } else {
            return step_outcome::WaitingForData{std::move(recorded), key, frame.pin};
          }
        }
        position += *offset;
        break;
      }
      case InputPlan::Kind::Fixed:
        break;
    }
    if (position >= inputs_start) tb::invariant_failed("input position outside the value stack");
    if (state.values[position].is_null()) return input_error("unable to get input", i);
    Data shared = state.values[position].clone();
    state.values.push_back(std::move(shared));
  }
  const std::uint64_t inputs_end = inputs_start + node->inputs.size();

  // 6. Entry nodes never run as steps.
  if (node->kind == NodeKind::EventEntry || node->kind == NodeKind::FunctionEntry) {
    tb::invariant_failed(
        "internal error: entered unreachable code: unable to execute node variant");
  }

  // 7, 8. Pop the frame and preset the continuation to outflow 0.
  state.flow_stack.pop_back();
  NextFlow next_flow;
  if (!node->outflows.empty() && node->outflows[0].connected()) {
    next_flow = FlowFrame{node->outflows[0].node, node->outflows[0].pin, key, 0, 0};
  }

  GraphRunContext context(key, frame.pin, node->outflows, node->memory_keys, state, next_flow,
                          inputs_start, inputs_end, outputs_start, outputs_end);
  StepReturn<M> outcome{};
  if (node->kind == NodeKind::Sync) {
    Result<void> ran = node->fast.call != nullptr ? node->fast.call(node->fast.bound, context)
                       : node->runner             ? (*node->runner)(context)
                                                  : Result<void>{};
    if (!ran) {
      std::vector<Data> recorded;
      if constexpr (Traced) recorded = clone_range(state.values, inputs_start, inputs_end);
      unwind(state);
      std::string text = std::move(ran.error().message);
      state.resource_or_default<DebugLog>()->push(key, debug_content::Text{text, 1});
      if constexpr (InRun) {
        return RunStep::Failed;
      } else {
        return std::unexpected(StepError{StepError::Kind::Node, frame.pin, key, std::move(recorded),
                                         Error(std::move(text), graph.node_trace(key))});
      }
    }
    if (next_flow) state.flow_stack.push_back(*next_flow);
    if constexpr (InRun) {
      outcome = RunStep::Stepped;
    } else {
      step_outcome::Ran ran_outcome{{}, {}, key, frame.pin};
      if constexpr (Traced) {
        ran_outcome.inputs = clone_range(state.values, inputs_start, inputs_end);
        ran_outcome.outputs = clone_range(state.values, outputs_start, outputs_end);
      }
      outcome = std::move(ran_outcome);
    }
  } else {
    if (!node->async_runner) tb::invariant_failed("asynchronous node without a runner");
    std::unique_ptr<AsyncNodeFuture> work = (*node->async_runner)(context);
    state.pending_async.push_back(PendingAsync{key, async_completion_future(std::move(work))});
    if constexpr (InRun) {
      outcome = RunStep::Stepped;
    } else {
      step_outcome::StartedAsync started{{}, key, frame.pin};
      if constexpr (Traced) started.inputs = clone_range(state.values, inputs_start, inputs_end);
      outcome = std::move(started);
    }
  }

  // 13. Clean-up: a pure data node keeps its outputs for the rest of the flow step.
  if (node->on_demand) {
    cut_values(state.values, inputs_start);
  } else {
    cut_values(state.values, state.static_value_count);
    state.output_offsets.clear();
  }
  return outcome;
}

// Marks a run in progress; the outermost one ends the global variables' claim.
class RunScope {
 public:
  explicit RunScope(GraphState& state) : state_(state) { ++state_.run_depth; }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  ~RunScope() {
    if (--state_.run_depth == 0) state_.release_globals();
  }

 private:
  GraphState& state_;
};

// Polls an asynchronous node's work and turns its result into a completion.
class CompletionFuture {
 public:
  using Output = AsyncCompletion;
  explicit CompletionFuture(std::unique_ptr<AsyncNodeFuture> work) : work_(std::move(work)) {}

  async::Poll<AsyncCompletion> poll(async::Context& cx) {
    if (state_ == State::Finished) tb::invariant_failed("completion future polled after finishing");
    auto* work = dynamic_cast<AsyncNodeWork*>(work_.get());
    if (work == nullptr) tb::invariant_failed("asynchronous node work cannot be polled");
    state_ = State::Waiting;
    async::Poll<Result<AsyncRunContext>> polled = work->poll(cx);
    if (!polled) return async::Pending;
    state_ = State::Finished;
    Result<AsyncRunContext> result = std::move(*polled);
    work_.reset();
    AsyncCompletion completion;
    if (result) {
      completion.outputs = std::move(result->outputs());
      completion.next_flow = result->next_flow();
    } else {
      completion.error = std::move(result.error());
    }
    return completion;
  }

 private:
  enum class State { NotPolled, Waiting, Finished };
  std::unique_ptr<AsyncNodeFuture> work_;
  State state_ = State::NotPolled;
};

}  // namespace

async::BoxFuture<AsyncCompletion> async_completion_future(std::unique_ptr<AsyncNodeFuture> work) {
  return CompletionFuture(std::move(work));
}

// A lone step ends the global variables' claim it may have taken; a run keeps it to its end.
StepResult Runner::step(const Graph& graph, GraphState& state) {
  StepResult result = step_impl<StepMode::Plain>(graph, state);
  if (state.run_depth == 0) state.release_globals();
  return result;
}

StepResult Runner::step_traced(const Graph& graph, GraphState& state) {
  StepResult result = step_impl<StepMode::Traced>(graph, state);
  if (state.run_depth == 0) state.release_globals();
  return result;
}

Result<bool> Runner::step_task(const Graph& graph, GraphState& state) {
  StepResult result = step(graph, state);
  if (!result) return std::unexpected(std::move(result.error().error));
  return !std::holds_alternative<step_outcome::Done>(*result);
}

Result<std::vector<Data>> Runner::run_to_end(const Graph& graph, GraphState& state) {
  {
    RunScope scope(state);
    while (step_impl<StepMode::Run>(graph, state) != RunStep::Done) {
    }
  }
  std::vector<Data> returned = std::move(state.return_values);
  state.return_values.clear();
  if (const auto* function = std::get_if<graph_kind::Function>(&graph.kind())) {
    if (function->outputs.empty()) return std::vector<Data>{};
    if (returned.empty()) {
      return tb::fail("function did not return, make sure flow ends at a return node");
    }
    return returned;
  }
  if (std::holds_alternative<graph_kind::Macro>(graph.kind())) {
    tb::invariant_failed("internal error: entered unreachable code: unable to execute a macro");
  }
  return std::vector<Data>{};
}

Result<void> Runner::start_at_entry(const Graph& graph, GraphState& state, NodeKey entry,
                                    std::vector<Data> values) {
  const GraphNode* node = graph.node(entry);
  if (node == nullptr) return tb::fail("invalid node id");
  if (node->kind != NodeKind::EventEntry && node->kind != NodeKind::FunctionEntry) {
    return tb::fail("can only start execution with entry nodes");
  }
  if (node->outflows.empty()) {
    return tb::fail(error_at_node("entry node has no outflow", name_or_unknown(graph, entry)));
  }
  const NodeMeta* meta = graph.meta().meta(entry);
  const std::size_t outputs = meta ? meta->outputs.size() : 0;
  if (outputs != values.size()) {
    return tb::fail(error_at_node(
        fmt::format("expected {} inputs for {}, got {}", outputs,
                    meta ? std::string_view(meta->type_name) : kUnknown, values.size()),
        name_or_unknown(graph, entry)));
  }
  if (state.values.size() < node->output_offset + outputs) {
    tb::invariant_failed("entry node outputs outside the value stack");
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const PinDataType& pin_type = meta->outputs[i].type;
    std::optional<TypeId> value_type = values[i].type_id();
    // The value type the build found for the pin passes without the registry.
    if (value_type &&
        !(i < node->entry_value_types.size() && node->entry_value_types[i] == value_type)) {
      auto registry = graph.registry().read();
      if (!registry) return tb::fail(kRegistryLockPoisoned);
      if (std::optional<PinDataType> registered = (*registry)->data_type_of(*value_type)) {
        if (!(*registered == pin_type)) {
          return tb::fail(pin_error(graph, entry,
                                    fmt::format("expected input to be of type {}, got {}",
                                                (*registry)->format_type_name(pin_type),
                                                (*registry)->format_type_name(*registered)),
                                    meta->outputs[i].name, false));
        }
      }
    }
    values[i].make_compact();
    state.values[node->output_offset + i] = std::move(values[i]);
  }
  const FlowTarget& first = node->outflows[0];
  if (first.connected()) state.flow_stack.push_back(FlowFrame{first.node, first.pin, entry, 0, 0});
  return {};
}

Result<std::vector<Data>> Runner::run_entry(const Graph& graph, GraphState& state, NodeKey entry,
                                            std::vector<Data> values) {
  Result<void> started = start_at_entry(graph, state, entry, std::move(values));
  if (!started) return std::unexpected(std::move(started.error()));
  return run_to_end(graph, state);
}

Result<void> Runner::resume_with_event(const Graph& graph, GraphState& state, NodeKey key,
                                       AsyncCompletion completion) {
  if (completion.error) return tb::fail(Error(completion.error->message, graph.node_trace(key)));
  const GraphNode* node = graph.node(key);
  if (node == nullptr) tb::invariant_failed("completion for a node that is not in the graph");
  if (node->output_offset == kNoIndex ||
      node->output_offset + node->output_count > state.values.size()) {
    tb::invariant_failed("node outputs outside the value stack");
  }
  if (completion.outputs.size() != node->output_count) {
    return tb::fail(Error(fmt::format("mismatched output count, {} != {}", node->output_count,
                                      completion.outputs.size()),
                          graph.node_trace(key)));
  }
  for (std::size_t i = 0; i < completion.outputs.size(); ++i) {
    state.values[node->output_offset + i] = std::move(completion.outputs[i]);
  }
  if (completion.next_flow) state.flow_stack.push_back(*completion.next_flow);
  return {};
}

Result<void> Runner::run_event(const Graph& graph, GraphState& state, NodeKey key,
                               AsyncCompletion completion) {
  Result<void> resumed = resume_with_event(graph, state, key, std::move(completion));
  if (!resumed) return resumed;
  Result<std::vector<Data>> ran = run_to_end(graph, state);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

}  // namespace exec_graph_runner
