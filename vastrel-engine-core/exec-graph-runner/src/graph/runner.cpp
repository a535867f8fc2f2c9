// The step-by-step runner and the delivery of asynchronous completions.

#include "exec_graph_runner/graph/runner.hpp"

#include <bit>
#include <memory>

#include <fmt/format.h>

#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/graph/graph_run_context.hpp"

namespace exec_graph_runner {

namespace tb = exec_graph_toolbox;

// The runner's own part of a state, which nothing else reaches.
class RunnerAccess {
 public:
  static GraphState::Scratch& of(GraphState& state) { return state.scratch_; }
  static const GraphState::Scratch& of(const GraphState& state) { return state.scratch_; }
};

namespace {

[[gnu::always_inline]] inline GraphState::Scratch& own(GraphState& state) {
  return RunnerAccess::of(state);
}
[[gnu::always_inline]] inline const GraphState::Scratch& own(const GraphState& state) {
  return RunnerAccess::of(state);
}

// Ends the flow step: the pure nodes' outputs are dropped and read as not evaluated.
void end_flow_step(GraphState& state) {
  for (const GraphState::PureBlock& block : own(state).pure_live) {
    for (std::uint64_t i = 0; i < block.count; ++i) state.pure_values[block.offset + i].reset();
  }
  own(state).pure_live.clear();
  own(state).output_offsets.clear();
}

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

void unwind(GraphState& state) {
  // A run over its budget is stopped whole: no catch frame may take it up again.
  if (state.budget.tripped()) [[unlikely]] state.flow_stack.clear();
  while (!state.flow_stack.empty() && state.flow_stack.back().catch_frame == 0) {
    state.flow_stack.pop_back();
  }
  // Without a catch frame the run is over: the half-done flow step's pure values must not be
  // taken as evaluated by the next run (a catch node's own step clears them otherwise).
  if (state.flow_stack.empty()) end_flow_step(state);
}

std::vector<Data> clone_span(const Data* values, std::size_t count) {
  std::vector<Data> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(values[i].clone());
  return out;
}
std::vector<Data> clone_refs(const Data* const* refs, std::size_t count) {
  std::vector<Data> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(refs[i]->clone());
  return out;
}

// Where a step's input pointers live: on the machine stack for the usual few inputs, else in
// the state's list for the step's nesting level (a nested step takes the next one; each list
// keeps its place when the outer list grows). `Narrow`: the node has at most `kLocal` inputs.
template <bool Narrow>
class InputRefs {
 public:
  InputRefs(GraphState& state, std::size_t count) : state_(state) {
    if (count <= kLocal) return;
    std::vector<std::vector<const Data*>>& lists = own(state).wide_input_refs;
    if (lists.size() <= own(state).wide_input_depth) lists.resize(own(state).wide_input_depth + 1);
    std::vector<const Data*>& list = lists[own(state).wide_input_depth++];
    if (list.size() < count) list.resize(count);
    wide_ = list.data();
  }
  InputRefs(const InputRefs&) = delete;
  InputRefs& operator=(const InputRefs&) = delete;
  ~InputRefs() {
    if (wide_ != nullptr) --own(state_).wide_input_depth;
  }
  const Data** data() { return wide_ != nullptr ? wide_ : local_; }

 private:
  static constexpr std::size_t kLocal = kMaxSourceInputs;
  GraphState& state_;
  const Data* local_[kLocal];
  const Data** wide_ = nullptr;
};
// A narrow step's pointers: the machine stack alone, with nothing to set up or undo.
template <>
class InputRefs<true> {
 public:
  InputRefs(GraphState&, std::size_t) {}
  InputRefs(const InputRefs&) = delete;
  InputRefs& operator=(const InputRefs&) = delete;
  const Data** data() { return local_; }

 private:
  const Data* local_[kMaxSourceInputs];
};

// Marks node runners in progress on the state, once for a whole run or lone step: between
// two node calls only those runners could look.
class NodeCall {
 public:
  explicit NodeCall(GraphState& state) : state_(state) { ++state_.node_calls; }
  NodeCall(const NodeCall&) = delete;
  NodeCall& operator=(const NodeCall&) = delete;
  ~NodeCall() { --state_.node_calls; }

 private:
  GraphState& state_;
};

// How a step is taken: for a caller that looks at each outcome (plain or with copies of the
// values), or inside a run to its end, which only needs to know whether the flow is over.
// Every mode takes the same step; only a run pulls missing pure sources in place.
enum class StepMode { Plain, Traced, Run };
enum class RunStep : std::uint8_t { Done, Stepped, Failed };
template <StepMode M>
using StepReturn = std::conditional_t<M == StepMode::Run, RunStep, StepResult>;

// `Plain`: the node steps plainly (`GraphNode::steps_plainly`), so what other nodes need is
// left out of its step. The key comes as its 64-bit form (see `kernel_in_run`).
template <StepMode M, bool Plain>
StepReturn<M> step_node(const Graph& graph, GraphState& state, std::uint64_t key_bits,
                        std::uint64_t pin, const GraphNode& node, int depth);

// How pulling a node's inputs went: they are ready, or the flow stack holds frames that must
// run first (the waiting node is retried after them), or the pull failed.
enum class Pull : std::uint8_t { Ready, Deferred, Failed };

// Where a lone step's pull stopped: the input, and for a failure its message (the flow is
// unwound by the step, once it has copied the inputs pulled so far).
struct PullStop {
  std::size_t index = 0;
  const char* message = nullptr;
};

template <StepMode M>
Pull pull_framed_source(const Graph& graph, GraphState& state, NodeKey waiter,
                        const InputPlan& input, int depth);
Pull run_source(const Graph& graph, GraphState& state, NodeKey waiter, NodeKey key,
                const GraphNode& node, int depth);
RunStep run_planned_step(const Graph& graph, GraphState& state, std::uint64_t key_bits,
                         std::uint64_t pin, const GraphNode& node);

// Pulls a pure source that has not run in this flow step. `depth`: how deep the source would
// run, 1 for a source of the frame's own node.
template <StepMode M>
[[gnu::always_inline]] inline Pull pull_source(const Graph& graph, GraphState& state,
                                               NodeKey waiter, const InputPlan& input, int depth) {
  if constexpr (M == StepMode::Run) {
    const GraphNode& source = *input.source_node;
    if (depth <= kMaxNestedSources && source.runs_in_place) {
      // Counted as lone steps count the wait and the retry.
      const Pull pulled = run_source(graph, state, waiter, input.source, source, depth);
      if (pulled == Pull::Ready) ++state.step_count;
      return pulled;
    }
  }
  return pull_framed_source<M>(graph, state, waiter, input, depth);
}

// Pushes a runner's continuation, field by field: the runner has just written it, and one
// wide copy of it would wait for those writes to land.
[[gnu::always_inline]] inline void push_continuation(GraphState& state, const NextFlow& next) {
  if (next) {
    state.flow_stack.emplace_back(next->node, next->pin, next->from, next->from_outflow,
                                  next->catch_frame);
  }
}

// A pull failed at input `index`: a run unwinds the flow here; a lone step leaves that to
// the step, which reports the input.
template <StepMode M>
[[gnu::always_inline]] inline Pull pull_failed(GraphState& state, PullStop* stop,
                                               std::size_t index, const char* message) {
  if constexpr (M == StepMode::Run) {
    unwind(state);
  } else {
    stop->index = index;
    stop->message = message;
  }
  return Pull::Failed;
}

// Points `refs` at the inputs of `node`, pulling missing pure sources. In a run a failure
// has unwound the flow already; a lone step's `stop` says where its pull stopped.
template <StepMode M>
[[gnu::always_inline]] inline Pull gather_inputs(const Graph& graph, GraphState& state, NodeKey key,
                                                 const GraphNode& node, int depth,
                                                 const Data** refs, PullStop* stop = nullptr) {
  const std::size_t input_count = node.input_count;  // `input_plan.size()`, without a division
  for (std::size_t i = 0; i < input_count; ++i) {
    const InputPlan& input = node.input_plan[i];
    // Tested in the order they are most often met, without a jump table.
    const Data* value;
    if (input.kind == InputPlan::Kind::Pure) {
      if (own(state).output_offsets.get(input.source) == nullptr) {
        const Pull pulled = pull_source<M>(graph, state, key, input, depth + 1);
        if (pulled != Pull::Ready) {
          if constexpr (M != StepMode::Run) stop->index = i;
          return pulled;
        }
      }
      if (input.position >= state.pure_values.size()) {
        tb::invariant_failed("input position outside the value stack");
      }
      value = &state.pure_values[input.position];
    } else if (input.kind == InputPlan::Kind::Constant) {
      // The graph outlives the step, so its constants are read where they are.
      refs[i] = input.constant;
      continue;
    } else if (input.kind == InputPlan::Kind::Fixed) {
      if (input.position >= state.values.size()) {
        tb::invariant_failed("input position outside the value stack");
      }
      value = &state.values[input.position];
    } else if (input.kind == InputPlan::Kind::Unset) {
      return pull_failed<M>(state, stop, i, "input is not set");
    } else {
      tb::invariant_failed("link to a node that is not in the graph");
    }
    if (value->is_null()) return pull_failed<M>(state, stop, i, "unable to get input");
    refs[i] = value;
  }
  return Pull::Ready;
}

// The run's own instance of a node built per agent.
[[gnu::noinline]] const AgentNodes::Instance& agent_instance(const GraphState& state,
                                                             const GraphNode& node) {
  if (own(state).agent_nodes == nullptr || node.agent_node >= own(state).agent_nodes->instances.size())
    tb::invariant_failed("a node built per agent has no instance in this graph");
  return own(state).agent_nodes->instances[node.agent_node];
}

// Calls a synchronous node's runner, the one way every node is called: the node's call, or
// for a node built per agent the run's own instance's.
[[gnu::always_inline]] inline Result<void> call_runner(const GraphState& state,
                                                       const GraphNode& node,
                                                       RunContext& context) {
  const FastRun& call =
      node.agent_node == kNoAgentNode ? node.fast : agent_instance(state, node).call;
  return call.call(call.bound, context);
}

// The run's one context, made at its first node call that needs one (`RunCalls`).
GraphRunContext& bind_run_context(GraphState& state);

// The run's context pointed at the call of `node` (its continuation is the run's).
[[gnu::always_inline]] inline GraphRunContext& context_for(GraphState& state, NodeKey key,
                                                           std::uint64_t pin,
                                                           const GraphNode& node,
                                                           const Data* const* refs,
                                                           Data* outputs) {
  GraphRunContext& context =
      own(state).run_context != nullptr ? *own(state).run_context : bind_run_context(state);
  context.rebind(key, pin, node.outflow_view, node.memory_view, refs, node.input_count, outputs,
                 node.output_count);
  return context;
}

// Calls the synchronous runner of `node` through the run's own context (its continuation
// already preset).
[[gnu::always_inline]] inline Result<void> invoke_in_run(GraphState& state, NodeKey key,
                                                         std::uint64_t pin, const GraphNode& node,
                                                         const Data* const* refs, Data* outputs) {
  return call_runner(state, node, context_for(state, key, pin, node, refs, outputs));
}

// A node call of the run failed: the flow unwinds and the failure is logged.
[[gnu::noinline]] void fail_in_run(GraphState& state, NodeKey key, Result<void>& ran) {
  unwind(state);
  state.resource_or_default<DebugLog>()->push(
      key, debug_content::Text{std::move(ran.error().message), 1});
}

// Takes the call of `node` through its state kernel, if it has one and does not decline. The
// re-entry frame the kernel asked for and the frame its continuation names are pushed as a
// run context's runner and continuation would push them.
// `OwnFrame`: the node's own frame is still on top of the flow stack (a state kernel reads no
// frame); it goes as the runner pops it before a call, the first frame pushed written in its
// place (a pop and a push cost the loop a few per cent).
// `Clean`: taken with no frame pushed, so the flow stack is as it was (less the own frame).
// The key may come as its 64-bit form: it is unpacked only where a frame names it.
enum class Kernel : std::uint8_t { Declined, Clean, Pushed };
[[gnu::always_inline]] inline NodeKey as_node_key(NodeKey key) { return key; }
[[gnu::always_inline]] inline NodeKey as_node_key(std::uint64_t key) { return key_from_u64(key); }
template <bool OwnFrame, class Key>
[[gnu::always_inline]] inline Kernel kernel_in_run(GraphState& state, Key packed_key,
                                                   std::uint64_t pin, const GraphNode& node,
                                                   const Data* const* refs, Data* outputs) {
  if (node.fast.state_kernel == nullptr) {
    if constexpr (OwnFrame) state.flow_stack.pop_back();
    return Kernel::Declined;
  }
  const KernelAnswer answer =
      node.fast.state_kernel(node.fast.bound, state, node, pin, refs, outputs);
  if (!answer.taken() || (!answer.resume() && answer.next == kNoIndex)) {
    if constexpr (OwnFrame) state.flow_stack.pop_back();
    return answer.taken() ? Kernel::Clean : Kernel::Declined;
  }
  const NodeKey key = as_node_key(packed_key);
  bool own_place = OwnFrame;  // the own frame's place is still there to write over
  auto push = [&](NodeKey to, std::uint64_t to_pin, std::uint64_t from_outflow) {
    if (own_place) {
      FlowFrame& top = state.flow_stack.back();
      top.node = to;
      top.pin = to_pin;
      top.from = key;
      top.from_outflow = from_outflow;
      top.catch_frame = kNoCatch;
      own_place = false;
    } else {
      state.flow_stack.emplace_back(to, to_pin, key, from_outflow, kNoCatch);
    }
  };
  if (answer.resume()) {
    push(key, kResumePin, kNoIndex);
    own(state).run_pushed_node = &node;
    own(state).run_pushed_key = key;
  }
  if (answer.next != kNoIndex) {
    if (answer.next >= node.outflow_view.size()) tb::invariant_failed("kernel chose no outflow");
    const FlowTarget& target = node.outflow_view[answer.next];
    if (target.connected()) {
      // The re-entry frame below comes up once this one has run.
      if (answer.resume()) {
        own(state).run_resume_node = &node;
        own(state).run_resume_key = key;
      }
      push(target.node, target.pin, answer.next);
      own(state).run_pushed_node = node.outflow_nodes[answer.next];
      own(state).run_pushed_key = target.node;
    }
  }
  if (own_place) state.flow_stack.pop_back();
  return Kernel::Pushed;
}

// How a pure source's call in place went: taken by its state kernel with nothing pushed, or
// called (frames it left may be on the flow stack), or failed (the flow unwound and the
// failure logged).
enum class InPlace : std::uint8_t { Clean, Called, Failed };

// The one way a pure source runs in place once its inputs are in `refs` and its kernel, if any,
// has declined: its state kernel, else its runner with no continuation. `before_call` runs
// before the runner (which may read the step count), `before_failing` before a failure
// unwinds the flow (while the pull's marks can still be put in).
template <class BeforeCall, class BeforeFailing>
[[gnu::always_inline]] inline InPlace run_in_place(GraphState& state, std::uint64_t key_bits,
                                                   const GraphNode& node, const Data* const* refs,
                                                   Data* outputs, BeforeCall before_call,
                                                   BeforeFailing before_failing) {
  const Kernel taken = kernel_in_run<false>(state, key_bits, kResumePin, node, refs, outputs);
  if (taken == Kernel::Clean) return InPlace::Clean;
  if (taken == Kernel::Declined) {
    before_call();
    own(state).run_next_flow->reset();
    const NodeKey key = key_from_u64(key_bits);
    Result<void> ran = invoke_in_run(state, key, kResumePin, node, refs, outputs);
    if (!ran) [[unlikely]] {
      before_failing();
      fail_in_run(state, key, ran);
      return InPlace::Failed;
    }
    push_continuation(state, *own(state).run_next_flow);
  }
  return InPlace::Called;
}

// Runs the pure node `key`, which `waiter` needs, inside the waiter's step. It takes no flow
// frame unless its own pull has to go back through the flow stack: then its frame is put in
// where a lone step would have pushed it, below the frames of its own sources, so the flow
// stack and the step count come out as lone steps leave them.
[[gnu::noinline]] Pull run_source(const Graph& graph, GraphState& state, NodeKey waiter,
                                  NodeKey key, const GraphNode& node, int depth) {
  ++state.step_count;
  const std::size_t base = state.flow_stack.size();
  Data* outputs = state.pure_values.data() + node.pure_offset;
  own(state).output_offsets.insert(key, node.pure_offset);
  own(state).pure_live.push_back(GraphState::PureBlock{node.pure_offset, node.output_count});

  const Data* refs[kMaxSourceInputs];
  const Pull gathered = gather_inputs<StepMode::Run>(graph, state, key, node, depth, refs);
  if (gathered == Pull::Failed) return Pull::Failed;
  if (gathered == Pull::Deferred) {
    state.flow_stack.insert(state.flow_stack.begin() + static_cast<std::ptrdiff_t>(base),
                            FlowFrame{key, kResumePin, waiter, kNoIndex, kNoCatch});
    return Pull::Deferred;
  }

  if (node.fast.kernel != nullptr &&
      node.fast.kernel(node.fast.bound, refs, node.input_count, outputs, node.output_count)) {
    return Pull::Ready;
  }
  const InPlace ran = run_in_place(state, key_to_u64(key), node, refs, outputs, [] {}, [] {});
  if (ran == InPlace::Clean) return Pull::Ready;
  if (ran == InPlace::Failed) return Pull::Failed;
  // Frames the runner left run first, then the waiting node again.
  return state.flow_stack.size() == base ? Pull::Ready : Pull::Deferred;
}

// Presets the run's continuation to the flow node's outflow 0.
template <class Key>
[[gnu::always_inline]] inline NextFlow& preset_next_flow(GraphState& state, Key packed_key,
                                                         const GraphNode& node) {
  NextFlow& next_flow = *own(state).run_next_flow;
  if (node.first_outflow.connected()) {
    next_flow.emplace(node.first_outflow.node, node.first_outflow.pin, as_node_key(packed_key),
                      std::uint64_t{0}, kNoCatch);
  } else {
    next_flow.reset();
  }
  return next_flow;
}

// Resolves the graph's plan input codes (`InputCode`) against the state's value slots: a
// constant's address, or a slot's among the pure or the fixed values.
[[gnu::noinline]] void resolve_plan_refs(const Graph& graph, GraphState& state, const Data* pure,
                                         const Data* fixed) {
  const std::span<const InputCode> codes = graph.planned_input_codes();
  const std::uintptr_t bases[4] = {0, reinterpret_cast<std::uintptr_t>(pure),
                                   reinterpret_cast<std::uintptr_t>(fixed), 0};
  own(state).plan_refs.resize(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const InputCode code = codes[i];
    own(state).plan_refs[i] = reinterpret_cast<const Data*>(bases[code & 3] + (code & ~InputCode{3}));
  }
  own(state).plan_refs_serial = graph.plan_serial();
  own(state).plan_refs_pure = pure;
  own(state).plan_refs_fixed = fixed;
}

// Releases the pure slots `slots` lists (one entry per slot, so the loop has no inner one, as
// its byte offset, so it takes no scaling).
// A value held in the handle (the common case: numbers, flags) is told by one tag test and
// has nothing to let go; only the other handles take `reset`'s tests.
[[gnu::always_inline]] inline void release_slot(Data& slot) {
  if (slot.is_inline()) [[likely]] {
    std::construct_at(&slot);  // both words cleared at once
  } else {
    slot.reset();
  }
}
[[gnu::always_inline]] inline void release_planned(Data* pure,
                                                   std::span<const std::uint32_t> slots) {
  const std::uint32_t* slot = slots.data();
  const std::uint32_t* const last = slot + slots.size();
  char* const base = reinterpret_cast<char*>(pure);
  for (; slot != last; ++slot) release_slot(*reinterpret_cast<Data*>(base + *slot));
}

// `base` moved by `bytes` (a plan's offsets are in bytes).
template <class T>
[[gnu::always_inline]] inline T* byte_offset(T* base, std::uint32_t bytes) {
  using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
  return reinterpret_cast<T*>(reinterpret_cast<Byte*>(base) + bytes);
}

// A vector's length in bytes, without the division its size takes.
template <class T>
[[gnu::always_inline]] inline std::size_t vector_bytes(const std::vector<T>& list) {
  return static_cast<std::size_t>(reinterpret_cast<const char*>(std::to_address(list.end())) -
                                  reinterpret_cast<const char*>(list.data()));
}

// A planned pull stopped at `at`: the state is left as the nested pulls leave it there, with
// the step count reached and the sources entered by then marked as evaluated.
[[gnu::noinline]] void mark_entered_sources(GraphState& state, const GraphNode& node,
                                            std::uint64_t start, std::uint32_t at) {
  state.step_count = start + at;
  for (const PlannedSource& source : node.planned_sources) {
    if (source.enter >= at) break;
    const GraphNode& pure = *source.node;
    own(state).output_offsets.insert(source.key, pure.pure_offset);
    own(state).pure_live.push_back(GraphState::PureBlock{pure.pure_offset, pure.output_count});
  }
}

// A planned source's runner left frames at `at`: the sources still pulling their inputs go
// below them, outermost lowest, where the nested pulls put their frames.
[[gnu::noinline]] void defer_planned(GraphState& state, const GraphNode& node, std::size_t base,
                                     std::uint32_t at) {
  auto where = state.flow_stack.begin() + static_cast<std::ptrdiff_t>(base);
  for (const PlannedSource& source : node.planned_sources) {
    if (source.enter >= at) break;
    if (source.exit > at) {
      where = state.flow_stack.insert(
                  where, FlowFrame{source.key, kResumePin, source.waiter, kNoIndex, kNoCatch}) +
              1;
    }
  }
}

// A plain flow node's step through its source plan (see `GraphNode::source_steps`): the
// sources run in the order the nested pulls run them, but nothing is marked as evaluated
// unless the pull stops early. The step counts, failures and flow stack come out as theirs.
RunStep run_planned_step(const Graph& graph, GraphState& state, std::uint64_t key_bits,
                         std::uint64_t pin, const GraphNode& node) {
  // The count the step itself reaches; every way out of the pull sets the count from it.
  const std::uint64_t start = state.step_count + 1;
  // The flow stack's height in bytes: compared after each call without a division.
  const std::size_t base_bytes = vector_bytes(state.flow_stack);
  if (node.planned_pure_end_bytes > vector_bytes(state.pure_values) ||
      node.planned_fixed_end_bytes > vector_bytes(state.values)) {
    tb::invariant_failed("input position outside the value stack");
  }
  Data* const pure = state.pure_values.data();
  const Data* const fixed = state.values.data();
  // The inputs' pointers were resolved for these slots, or are now (the run resolved them
  // for its graph when it started).
  if (own(state).plan_refs_pure != pure || own(state).plan_refs_fixed != fixed) {
    resolve_plan_refs(graph, state, pure, fixed);
  }
  const Data* const* const node_refs = own(state).plan_refs.data() + node.planned_inputs_at;
  for (const SourceStep& step : node.source_steps) {
    if (step.runs_source()) {
      Data* outputs = byte_offset(pure, step.output_offset);
      // Left by `break` once the source has run and the pull goes on.
      do {
        const Data* const* refs = byte_offset(node_refs, step.offset);
        const GraphNode* source;
        std::uint64_t source_bits;  // the source's key (`key_to_u64`)
        if (step.kind == SourceStep::Kind::Run) {
          if (step.kernel(step.bound, refs, step.inputs, outputs, step.output_count)) break;
          // The kernel declined: the source's own runner takes the inputs.
          const PlannedSource& planned = node.planned_sources[step.source];
          source = planned.node;
          source_bits = key_to_u64(planned.key);
        } else {
          source = step.node;
          source_bits = step.key;
        }
        // Taken with no frame pushed: the stack is as it was, the pull goes on (the step count
        // is set where the pull ends, or stops early, or calls a runner that may read it).
        const InPlace ran = run_in_place(
            state, source_bits, *source, refs, outputs,
            [&] { state.step_count = start + step.at; },
            [&] { mark_entered_sources(state, node, start, step.at); });
        if (ran == InPlace::Clean) break;
        if (ran == InPlace::Failed) return RunStep::Failed;
        if (vector_bytes(state.flow_stack) != base_bytes) {
          mark_entered_sources(state, node, start, step.at);
          defer_planned(state, node, base_bytes / sizeof(FlowFrame), step.at);
          return RunStep::Stepped;
        }
      } while (false);
      // The input check that followed the source's run, taken here.
      if (outputs->is_null() && step.checks_output) {
        mark_entered_sources(state, node, start, step.at + 1u);
        unwind(state);
        return RunStep::Failed;
      }
      continue;
    }
    const Data* value =
        byte_offset(step.kind == SourceStep::Kind::CheckPure ? pure : fixed, step.offset);
    if (value->is_null()) {
      mark_entered_sources(state, node, start, step.at);
      unwind(state);
      return RunStep::Failed;
    }
  }
  state.step_count = start + node.planned_events;

  const Data* const* refs = node_refs;
  Data* const outputs = state.values.data() + node.output_offset;
  if (kernel_in_run<true>(state, key_bits, pin, node, refs, outputs) == Kernel::Declined) {
    const NodeKey key = key_from_u64(key_bits);
    NextFlow& next_flow = preset_next_flow(state, key_bits, node);
    Result<void> ran = invoke_in_run(state, key, pin, node, refs, outputs);
    if (!ran) {
      mark_entered_sources(state, node, start, node.planned_events);
      fail_in_run(state, key, ran);
      return RunStep::Failed;
    }
    push_continuation(state, next_flow);
  }
  // The flow step ends here: the sources' values live no longer.
  release_planned(pure, node.planned_outputs);
  return RunStep::Stepped;
}

// A source that cannot run in place: through its own frame. A lone step, or a run nested
// too deep, leaves the frame to the steps that follow; a run takes that step at once.
template <StepMode M>
[[gnu::noinline]] Pull pull_framed_source(const Graph& graph, GraphState& state, NodeKey waiter,
                                          const InputPlan& input, int depth) {
  state.flow_stack.emplace_back(input.source, kResumePin, waiter, kNoIndex, kNoCatch);
  if (M != StepMode::Run || depth > kMaxNestedSources) return Pull::Deferred;
  const GraphNode& source = *input.source_node;
  const std::size_t height = state.flow_stack.size();
  const RunStep source_step = step_node<StepMode::Run, false>(
      graph, state, key_to_u64(input.source), kResumePin, source, depth);
  if (source_step == RunStep::Failed) return Pull::Failed;
  // The source left frames behind: the flow stack takes over.
  if (state.flow_stack.size() != height - 1) return Pull::Deferred;
  ++state.step_count;
  return Pull::Ready;
}

// The run passed its budget (flow stack or steps): it stops here, its error logged at the
// node that was to run next.
template <StepMode M>
[[gnu::noinline]] StepReturn<M> stop_over_budget(const Graph& graph, GraphState& state) {
  const FlowFrame top = state.flow_stack.back();
  Error error = run_over_budget(state.budget, state.flow_stack.size(),
                                vector_bytes(state.flow_stack), state.step_count);
  state.flow_stack.clear();
  end_flow_step(state);
  state.resource_or_default<DebugLog>()->push(top.node, debug_content::Text{error.message, 1});
  if constexpr (M == StepMode::Run) {
    return RunStep::Failed;
  } else {
    return std::unexpected(StepError{StepError::Kind::Node, top.pin, top.node, {},
                                     Error(std::move(error.message), graph.node_trace(top.node))});
  }
}

// The loop's body, the same for a run and a lone step: the top live frame's node steps.
template <StepMode M>
[[gnu::flatten]] StepReturn<M> step_impl(const Graph& graph, GraphState& state) {
  // 1. The top live frame (dead frames are dropped).
  while (!state.flow_stack.empty()) {
    // A step pushes a few frames at most, so one look per step bounds the stack.
    if (over_run_budget(state.budget, vector_bytes(state.flow_stack), state.step_count))
        [[unlikely]] {
      return stop_over_budget<M>(graph, state);
    }
    // Only the fields needed, one by one: the frame was just pushed field by field, and one
    // wide copy of it would wait for those writes to land.
    const FlowFrame& top = state.flow_stack.back();
    // The key as one 64-bit word, unpacked only where a frame or a call names it: held as two
    // halves it cost a few moves per step.
    const std::uint64_t key_bits = key_to_u64(top.node);
    // The frame the last step pushed, or the re-entry frame a step left below it, names its
    // node already (the graph never changes).
    const GraphNode* node;
    if (own(state).run_pushed_node != nullptr &&
        key_bits == key_to_u64(own(state).run_pushed_key)) {
      node = own(state).run_pushed_node;
    } else if (own(state).run_resume_node != nullptr &&
               key_bits == key_to_u64(own(state).run_resume_key)) {
      node = own(state).run_resume_node;
    } else {
      node = graph.node(key_from_u64(key_bits));
    }
    own(state).run_pushed_node = nullptr;
    if (node != nullptr) {
      if (node->steps_plainly) return step_node<M, true>(graph, state, key_bits, top.pin, *node, 0);
      return step_node<M, false>(graph, state, key_bits, top.pin, *node, 0);
    }
    state.flow_stack.pop_back();
  }
  state.budget.end_run(state.step_count);
  if constexpr (M == StepMode::Run) {
    return RunStep::Done;
  } else {
    return step_outcome::Done{};
  }
}

// The steps of a run to its end, in one loop with the step inlined (a call per step, with its
// saved registers, cost about ten instructions of a plain step's hundred or so). Kept out of
// its caller, whose scopes would otherwise share the loop's registers.
[[gnu::flatten, gnu::noinline]] void run_steps(const Graph& graph, GraphState& state) {
  while (step_impl<StepMode::Run>(graph, state) != RunStep::Done) {
  }
}

// A node's runner failed: the flow unwinds and the failure is logged (and, for a lone step,
// reported with the inputs it was called with).
template <StepMode M>
[[gnu::noinline]] StepReturn<M> fail_node(const Graph& graph, GraphState& state, NodeKey key,
                                          std::uint64_t pin, Result<void>& ran,
                                          const Data* const* refs, std::size_t input_count) {
  if constexpr (M == StepMode::Run) {
    fail_in_run(state, key, ran);
    return RunStep::Failed;
  } else {
    std::vector<Data> recorded;
    if constexpr (M == StepMode::Traced) recorded = clone_refs(refs, input_count);
    unwind(state);
    std::string text = std::move(ran.error().message);
    state.resource_or_default<DebugLog>()->push(key, debug_content::Text{text, 1});
    return std::unexpected(StepError{StepError::Kind::Node, pin, key, std::move(recorded),
                                     Error(std::move(text), graph.node_trace(key))});
  }
}

// A lone step's pull stopped: at a pure source whose frame it pushed, or at an input error.
template <StepMode M>
[[gnu::noinline]] StepResult stopped_pull(const Graph& graph, GraphState& state, NodeKey key,
                                          std::uint64_t pin, Pull pulled, const PullStop& stop,
                                          const Data* const* refs) {
  std::vector<Data> recorded;
  if constexpr (M == StepMode::Traced) recorded = clone_refs(refs, stop.index);
  if (pulled == Pull::Deferred) return step_outcome::WaitingForData{std::move(recorded), key, pin};
  unwind(state);
  return std::unexpected(StepError{StepError::Kind::Input, pin, key, std::move(recorded),
                                   pin_error(graph, key, stop.message,
                                             graph.meta().node_input_name(key, stop.index), true)});
}

// One step of `node`, whose frame is on top of the flow stack: the one step of every mode. A
// run takes a plain node with a source plan through the plan, pulls missing pure sources in
// place and records nothing; a lone step pushes a missing source's frame and waits, and
// reports its outcome.
template <StepMode M, bool Plain>
StepReturn<M> step_node(const Graph& graph, GraphState& state, std::uint64_t key_bits,
                        std::uint64_t pin, const GraphNode& node, int depth) {
  constexpr bool Traced = M == StepMode::Traced;
  constexpr bool InRun = M == StepMode::Run;
  if constexpr (InRun && Plain) {
    // A planned step counts itself with its pull, in one write.
    if (!node.source_steps.empty() && own(state).pure_live.empty()) {
      return run_planned_step(graph, state, key_bits, pin, node);
    }
  }
  ++state.step_count;
  const NodeKey key = key_from_u64(key_bits);
  const bool on_demand = !Plain && node.on_demand;

  // 3. Output block: fixed slots, and a pure node's block is marked as taken for this flow
  // step before its inputs are pulled.
  Data* outputs;
  if (on_demand) {
    outputs = state.pure_values.data() + node.pure_offset;
    own(state).output_offsets.insert(key, node.pure_offset);
    own(state).pure_live.push_back(GraphState::PureBlock{node.pure_offset, node.output_count});
  } else {
    outputs = state.values.data() + node.output_offset;
  }

  // 4. Inputs: pointers to constants and output slots, which stay put during the call. A
  // node reading its own outputs gets copies, as its runner may replace them.
  const std::size_t input_count = node.input_count;
  InputRefs<Plain> ref_buffer(state, input_count);
  const Data** refs = ref_buffer.data();
  PullStop stop;
  const Pull gathered = gather_inputs<M>(graph, state, key, node, depth, refs, &stop);
  if (gathered != Pull::Ready) [[unlikely]] {
    if constexpr (InRun) {
      return gathered == Pull::Failed ? RunStep::Failed : RunStep::Stepped;
    } else {
      return stopped_pull<M>(graph, state, key, pin, gathered, stop, refs);
    }
  }
  std::vector<Data> own_copies;
  if (!Plain && node.reads_own_outputs) {
    own_copies.reserve(input_count);
    for (std::size_t i = 0; i < input_count; ++i) {
      own_copies.push_back(refs[i]->clone());
      refs[i] = &own_copies.back();
    }
  }

  // 7-9. The frame goes, the continuation is preset to outflow 0 and the node is called: its
  // kernels first, which take its common case as its runner would, then its runner. A traced
  // step calls the runner alone: the general code is the one a debugger follows, and the one
  // the kernels are held to.
  StepReturn<M> outcome{};
  if (Plain || node.kind == NodeKind::Sync) {
    bool call = true;
    if constexpr (Traced) {
      state.flow_stack.pop_back();
    } else if (on_demand && node.fast.kernel != nullptr &&
               node.fast.kernel(node.fast.bound, refs, input_count, outputs, node.output_count)) {
      state.flow_stack.pop_back();
      call = false;
    } else {
      call = kernel_in_run<true>(state, key_bits, pin, node, refs, outputs) == Kernel::Declined;
    }
    if (call) {
      NextFlow& next_flow = preset_next_flow(state, key_bits, node);
      Result<void> ran = invoke_in_run(state, key, pin, node, refs, outputs);
      if (!ran) [[unlikely]] return fail_node<M>(graph, state, key, pin, ran, refs, input_count);
      push_continuation(state, next_flow);
    }
    if constexpr (InRun) {
      outcome = RunStep::Stepped;
    } else {
      step_outcome::Ran ran_outcome{{}, {}, key, pin};
      if constexpr (Traced) {
        ran_outcome.inputs = clone_refs(refs, input_count);
        ran_outcome.outputs = clone_span(outputs, node.output_count);
      }
      outcome = std::move(ran_outcome);
    }
  } else {
    // Entry nodes never run as steps.
    if (node.kind != NodeKind::Async) {
      tb::invariant_failed(
          "internal error: entered unreachable code: unable to execute node variant");
    }
    const AsyncNodeRunner& runner = node.agent_node != kNoAgentNode
                                        ? agent_instance(state, node).async_runner
                                        : node.async_runner;
    if (!runner) tb::invariant_failed("asynchronous node without a runner");
    state.flow_stack.pop_back();
    preset_next_flow(state, key_bits, node);
    std::unique_ptr<AsyncNodeFuture> work =
        (*runner)(context_for(state, key, pin, node, refs, outputs));
    state.pending_async.push_back(PendingAsync{key, async_completion_future(std::move(work))});
    if constexpr (InRun) {
      outcome = RunStep::Stepped;
    } else {
      step_outcome::StartedAsync started{{}, key, pin};
      if constexpr (Traced) started.inputs = clone_refs(refs, input_count);
      outcome = std::move(started);
    }
  }

  // 13. Clean-up: a pure data node keeps its outputs for the rest of the flow step. Every
  // pure node marked as run in this flow step has its block listed: with none listed there is
  // nothing to end.
  if (!on_demand && !own(state).pure_live.empty()) end_flow_step(state);
  return outcome;
}

// Marks a run in progress; the outermost one ends the global variables' claim.
class RunScope {
 public:
  explicit RunScope(GraphState& state) : state_(state) { ++own(state_).run_depth; }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  ~RunScope() {
    if (--own(state_).run_depth == 0) state_.release_globals();
  }

 private:
  GraphState& state_;
};

}  // namespace

// The one run context (and continuation) a run to the end points at each node it calls:
// building one per call cost more than the call's own work in the small nodes. It is made at
// the first call that needs it: a run whose nodes all take their kernels makes none.
class RunCalls {
 public:
  explicit RunCalls(GraphState& state) : state_(state) {
    own(state_).run_context = nullptr;
    own(state_).run_calls = this;
    own(state_).run_next_flow = &next_flow_;
  }
  RunCalls(const RunCalls&) = delete;
  RunCalls& operator=(const RunCalls&) = delete;
  ~RunCalls() {
    own(state_).run_context = nullptr;
    own(state_).run_calls = nullptr;
    own(state_).run_next_flow = nullptr;
  }

  [[gnu::noinline]] static GraphRunContext& bind(GraphState& state) {
    RunCalls* self = own(state).run_calls;
    if (self == nullptr) tb::invariant_failed("node call outside a run");
    self->context_.emplace(NodeKey{}, 0, std::span<const FlowTarget>{},
                           std::span<const MemoryKey>{}, state, self->next_flow_,
                           std::span<const Data* const>{}, std::span<Data>{});
    own(state).run_context = &*self->context_;
    return *own(state).run_context;
  }

 private:
  GraphState& state_;
  NextFlow next_flow_;
  std::optional<GraphRunContext> context_;
};

namespace {

GraphRunContext& bind_run_context(GraphState& state) { return RunCalls::bind(state); }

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

constexpr const char* kStateBusy = "graph state is already running a node";

// The remembered frame nodes are another graph's.
static void forget_pushed_nodes(GraphState& state) {
  own(state).run_pushed_node = nullptr;
  own(state).run_resume_node = nullptr;
}

// A state gets its pure value slots on its first step.
[[gnu::always_inline]] inline void fit_pure_values(const Graph& graph, GraphState& state) {
  if (state.pure_values.size() < graph.pure_value_count()) {
    state.pure_values.resize(graph.pure_value_count());
  }
}

// Sizes the memory slot list for `graph`, every entry not yet looked up.
[[gnu::noinline]] static void fit_memory_refs(const Graph& graph, GraphState& state) {
  own(state).memory_refs.assign(graph.memory_ref_count(), GraphState::MemoryRef{});
  own(state).memory_refs_serial = graph.plan_serial();
}

StepError busy_step_error() {
  return StepError{StepError::Kind::Node, 0, NodeKey{}, {}, Error(kStateBusy)};
}

// What the steps of `graph` find in the state's scratch: the state kernels' memory slot list,
// one entry per memory key of the graph, and frame nodes remembered from this graph only.
[[gnu::always_inline]] static inline void begin_steps(const Graph& graph, GraphState& state) {
  if (own(state).memory_refs_serial != graph.plan_serial()) fit_memory_refs(graph, state);
  if (own(state).run_pushed_serial != graph.plan_serial()) forget_pushed_nodes(state);
  own(state).run_pushed_serial = graph.plan_serial();
}

// A lone step is a run's step taken once, with its outcome reported. It ends the global
// variables' claim it may have taken; a run keeps it to its end.
template <StepMode M>
StepResult lone_step(const Graph& graph, GraphState& state) {
  if (state.node_calls != 0) return std::unexpected(busy_step_error());
  fit_pure_values(graph, state);
  own(state).agent_nodes = graph.agent_nodes();
  RunBudgetScope budget(state.budget);
  StepResult result;
  {
    NodeCall busy(state);
    RunCalls calls(state);
    begin_steps(graph, state);
    result = step_impl<M>(graph, state);
  }
  if (own(state).run_depth == 0) state.release_globals();
  return result;
}

StepResult Runner::step(const Graph& graph, GraphState& state) {
  return lone_step<StepMode::Plain>(graph, state);
}

StepResult Runner::step_traced(const Graph& graph, GraphState& state) {
  return lone_step<StepMode::Traced>(graph, state);
}

Result<bool> Runner::step_task(const Graph& graph, GraphState& state) {
  StepResult result = step(graph, state);
  if (!result) return std::unexpected(std::move(result.error().error));
  return !std::holds_alternative<step_outcome::Done>(*result);
}

Result<std::vector<Data>> Runner::run_to_end(const Graph& graph, GraphState& state) {
  if (state.node_calls != 0) return tb::fail(kStateBusy);
  fit_pure_values(graph, state);
  own(state).agent_nodes = graph.agent_nodes();
  {
    RunScope scope(state);
    RunBudgetScope budget(state.budget);
    NodeCall busy(state);
    RunCalls calls(state);
    if (own(state).plan_refs_serial != graph.plan_serial()) {
      resolve_plan_refs(graph, state, state.pure_values.data(), state.values.data());
    }
    begin_steps(graph, state);
    run_steps(graph, state);
  }
  // Stopped over its budget: the caller learns it (the error is in the debug log too).
  if (state.budget.tripped()) [[unlikely]] {
    state.return_values.clear();
    return tb::fail(state.budget.exceeded);
  }
  if (const auto* function = std::get_if<graph_kind::Function>(&graph.kind())) {
    std::vector<Data> returned = std::move(state.return_values);
    state.return_values.clear();
    if (function->outputs.empty()) return std::vector<Data>{};
    if (returned.empty()) {
      return tb::fail("function did not return, make sure flow ends at a return node");
    }
    return returned;
  }
  // Other graphs return nothing: what was returned is dropped (the list keeps its room).
  state.return_values.clear();
  if (std::holds_alternative<graph_kind::Macro>(graph.kind())) {
    tb::invariant_failed("internal error: entered unreachable code: unable to execute a macro");
  }
  return std::vector<Data>{};
}

Result<void> Runner::start_at_entry(const Graph& graph, GraphState& state, NodeKey entry,
                                    std::vector<Data> values) {
  return start_at_entry_from(graph, state, entry, std::span<Data>(values));
}

Result<void> Runner::start_at_entry_from(const Graph& graph, GraphState& state, NodeKey entry,
                                         std::span<Data> values) {
  if (state.node_calls != 0) return tb::fail(kStateBusy);
  const GraphNode* node = graph.node(entry);
  if (node == nullptr) return tb::fail("invalid node id");
  if (node->kind != NodeKind::EventEntry && node->kind != NodeKind::FunctionEntry) {
    return tb::fail("can only start execution with entry nodes");
  }
  if (node->outflows.empty()) {
    return tb::fail(error_at_node("entry node has no outflow", name_or_unknown(graph, entry)));
  }
  // The count is kept on the node; the metadata is read only to check a value the build
  // did not foresee, or to word a failure.
  const std::size_t outputs = node->entry_output_count;
  if (outputs != values.size()) {
    const NodeMeta* meta = graph.meta().meta(entry);
    return tb::fail(error_at_node(
        fmt::format("expected {} inputs for {}, got {}", outputs,
                    meta ? std::string_view(meta->type_name) : kUnknown, values.size()),
        name_or_unknown(graph, entry)));
  }
  if (state.values.size() < node->output_offset + outputs) {
    tb::invariant_failed("entry node outputs outside the value stack");
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::optional<TypeId> value_type = values[i].type_id();
    // The value type the build found for the pin passes without the registry.
    if (value_type &&
        !(i < node->entry_value_types.size() && node->entry_value_types[i] == value_type)) {
      const NodeMeta* meta = graph.meta().meta(entry);
      if (meta == nullptr || meta->outputs.size() != outputs) {
        tb::invariant_failed("entry node metadata changed after the build");
      }
      const PinDataType& pin_type = meta->outputs[i].type;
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
    if (!values[i].is_inline()) values[i].make_compact();
    state.values[node->output_offset + i] = std::move(values[i]);
  }
  const FlowTarget& first = node->outflows[0];
  if (first.connected()) {
    state.flow_stack.push_back(FlowFrame{first.node, first.pin, entry, 0, 0});
    // A run started now finds the frame's node without looking it up.
    if (own(state).run_pushed_serial != graph.plan_serial()) forget_pushed_nodes(state);
    own(state).run_pushed_node = node->outflow_nodes[0];
    own(state).run_pushed_key = first.node;
    own(state).run_pushed_serial = graph.plan_serial();
  }
  return {};
}

Result<std::vector<Data>> Runner::run_entry(const Graph& graph, GraphState& state, NodeKey entry,
                                            std::vector<Data> values) {
  Result<void> started = start_at_entry(graph, state, entry, std::move(values));
  if (!started) return std::unexpected(std::move(started.error()));
  return run_to_end(graph, state);
}

Result<std::vector<Data>> Runner::run_entry_from(const Graph& graph, GraphState& state,
                                                 NodeKey entry, std::span<Data> values) {
  Result<void> started = start_at_entry_from(graph, state, entry, values);
  if (!started) return std::unexpected(std::move(started.error()));
  return run_to_end(graph, state);
}

Result<void> Runner::resume_with_event(const Graph& graph, GraphState& state, NodeKey key,
                                       AsyncCompletion completion) {
  if (state.node_calls != 0) return tb::fail(kStateBusy);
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
