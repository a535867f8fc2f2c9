#pragma once
// The run context the graph runner hands to a node runner (one per call), and the owned
// snapshot an asynchronous node takes from it so its work can outlive the step.
//
// Flow-control runners need more than the node interface offers (outflows, re-entry
// frames, memory); they reach it through `as_graph_run_context`.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/graph/graph.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/node/run_context.hpp"

namespace exec_graph_runner {

inline constexpr const char* kInvalidOutflowIndex = "invalid outflow index";
inline constexpr const char* kInvalidMemorySlot = "invalid memory slot";

class GraphRunContext final : public RunContext {
 public:
  // `inputs` holds one pointer per input and `outputs` the node's output slots; they must
  // stay where they are for the whole call.
  GraphRunContext(NodeKey node, std::uint64_t pin, std::span<const FlowTarget> outflows,
                  std::span<const MemoryKey> memory_keys, GraphState& state, NextFlow& next_flow,
                  std::span<const Data* const> inputs, std::span<Data> outputs)
      : node_(node),
        pin_(pin),
        outflows_(outflows),
        memory_keys_(memory_keys),
        state_(state),
        next_flow_(next_flow) {
    publish_direct(inputs.data(), inputs.size(), outputs.data(), outputs.size());
  }

  // A context over the state's value stack: inputs at [inputs_start, inputs_end) and outputs
  // at [outputs_start, outputs_end). The input pointers are kept in the state.
  GraphRunContext(NodeKey node, std::uint64_t pin, std::span<const FlowTarget> outflows,
                  std::span<const MemoryKey> memory_keys, GraphState& state, NextFlow& next_flow,
                  std::uint64_t inputs_start, std::uint64_t inputs_end, std::uint64_t outputs_start,
                  std::uint64_t outputs_end)
      : GraphRunContext(
            node, pin, outflows, memory_keys, state, next_flow, {},
            std::span<Data>(state.values.data() + outputs_start, outputs_end - outputs_start)) {
    state.stack_input_refs_.clear();
    for (std::uint64_t i = inputs_start; i < inputs_end; ++i) {
      state.stack_input_refs_.push_back(&state.values[i]);
    }
    publish_direct(state.stack_input_refs_.data(), state.stack_input_refs_.size(), direct_outputs_,
                   direct_output_count_);
  }
  GraphRunContext(const GraphRunContext&) = delete;
  GraphRunContext& operator=(const GraphRunContext&) = delete;

  // Points the context at another node's call on the same state and continuation (a run
  // reuses one context for its calls).
  [[gnu::always_inline]] void rebind(NodeKey node, std::uint64_t pin,
                                     std::span<const FlowTarget> outflows,
                                     std::span<const MemoryKey> memory_keys,
                                     const Data* const* inputs, std::size_t input_count,
                                     Data* outputs, std::size_t output_count) {
    node_ = node;
    pin_ = pin;
    outflows_ = outflows;
    memory_keys_ = memory_keys;
    publish_direct(inputs, input_count, outputs, output_count);
  }

  // ---- the node interface ----
  std::size_t inputs_len() const override { return direct_input_count_; }
  std::size_t outputs_len() const override { return direct_output_count_; }
  Result<const Data*> input(std::size_t index) const override {
    if (index >= direct_input_count_) return failed_with<const Data*>(kInvalidInputIndex);
    const Data* value = direct_inputs_[index];
    if (value->is_null()) return failed_with<const Data*>(kInputNotSet);
    return value;
  }
  Result<void> set_output(std::size_t index, Data value) override;
  GraphRunContext* graph_context() override { return this; }
  Data* output_slot(std::size_t index) override {
    return index < direct_output_count_ ? &direct_outputs_[index] : nullptr;
  }
  Result<void> debug_message(std::string text, std::uint8_t level) override;

  // ---- graph operations ----
  NodeKey node() const { return node_; }
  std::uint64_t pin() const { return pin_; }
  GraphState& state() { return state_; }
  std::span<const FlowTarget> outflows() const { return outflows_; }
  std::span<const Data* const> inputs() const { return {direct_inputs_, direct_input_count_}; }
  std::span<const Data> outputs() const { return {direct_outputs_, direct_output_count_}; }
  const NextFlow& next_flow() const { return next_flow_; }

  Result<void> set_output_integer(std::size_t index, std::int64_t value);
  // Clears the continuation, then continues at outflow `index` when it is connected.
  [[gnu::always_inline]] Result<void> continue_flow(std::uint64_t index) {
    next_flow_.reset();
    if (index >= outflows_.size()) return failed_with<void>(kInvalidOutflowIndex);
    const FlowTarget& target = outflows_[index];
    // Built in place: a frame put together on the stack and copied in stalls the copy.
    if (target.connected()) next_flow_.emplace(target.node, target.pin, node_, index, kNoCatch);
    return {};
  }
  // No continuation: the flow ends with this node unless a pushed frame resumes it.
  void clear_next_flow() { next_flow_.reset(); }
  // Pushes a frame that re-enters this node with `pin` once the continuation has finished.
  [[gnu::always_inline]] void push_flow(std::uint64_t pin) {
    state_.flow_stack.emplace_back(node_, pin, node_, kNoIndex, kNoCatch);
  }
  void push_catch_flow(std::uint64_t pin);
  Result<void> set_memory(std::size_t index, Data value);
  Result<void> set_memory_integer(std::size_t index, std::int64_t value);
  // Stores a plain value in slot `index`: scalars in the slot's handle, other values over the
  // slot's own value when nothing else shares it, so counters kept across steps never allocate.
  template <class T>
  Result<void> set_memory_value(std::size_t index, T value) {
    if (index >= memory_keys_.size()) return failed_with<void>(kInvalidMemorySlot);
    if (Data* slot = state_.memory_slots.get(memory_keys_[index])) {
      if constexpr (Data::fits_inline<T>) {
        slot->store<T>(std::move(value));
        return {};
      }
      if (T* held = slot->downcast_mut_if_unique<T>()) {
        *held = std::move(value);
        return {};
      }
    }
    return set_memory(index, Data::make_inline<T>(std::move(value)));
  }
  Result<void> clear_memory(std::size_t index);
  // The value held in memory slot `index` for writing in place, or null (empty slot, or an
  // index past the end).
  Data* memory_slot(std::size_t index) {
    return index < memory_keys_.size() ? state_.memory_slots.get(memory_keys_[index]) : nullptr;
  }
  // The value in memory slot `index`, if any ("invalid memory slot" past the end).
  Result<const Data*> memory(std::size_t index) const {
    if (index >= memory_keys_.size()) return failed_with<const Data*>(kInvalidMemorySlot);
    return state_.memory_slots.get(memory_keys_[index]);
  }
  void debug_content(DebugContent content);
  void push_return_value(Data value) { state_.return_values.push_back(std::move(value)); }
  // The function return node's ending: no frame left, no continuation.
  void end_flow() {
    state_.flow_stack.clear();
    next_flow_.reset();
  }

 private:
  NodeKey node_;
  std::uint64_t pin_;
  std::span<const FlowTarget> outflows_;
  std::span<const MemoryKey> memory_keys_;
  GraphState& state_;
  NextFlow& next_flow_;
};

// A state kernel's answer (`FastRun::state_kernel`), handed back in two registers: declined,
// or taken with the continuation as an outflow index (below the node's outflow count, or
// `kNoIndex` for none). A kernel that resumes has the node's re-entry frame (as
// `GraphRunContext::push_flow(kResumePin)` pushes it) put under the continuation.
struct KernelAnswer {
  static constexpr std::uint64_t kTaken = 1;
  static constexpr std::uint64_t kResume = 2;
  std::uint64_t next = kNoIndex;
  std::uint64_t how = 0;  // 0: declined; else kTaken, with kResume
  bool taken() const { return how != 0; }
  bool resume() const { return (how & kResume) != 0; }
};
static_assert(sizeof(KernelAnswer) == 16 && std::is_trivially_copyable_v<KernelAnswer>);

// What a state kernel works on in place of a run context: the call's input pointers and
// output slots, the node's memory slots and outflows, and the state. The runner passes its
// parts in registers and the kernel's wrapper puts them together here, so it lives in
// registers too, unless its address is taken (a kernel's rarely taken general form takes the
// parts it needs). A state kernel neither reads nor changes the flow stack (the node's own
// frame may still be on it during the call).
struct KernelCall {
  GraphState& state;
  // The node called: its counts, memory keys and outflows (read only where a kernel needs
  // them, so the call is a few words to set up).
  const GraphNode& graph_node;
  std::uint64_t pin;
  const Data* const* inputs;
  Data* outputs;

  std::size_t input_count() const { return graph_node.input_count; }
  std::size_t output_count() const { return graph_node.output_count; }
  std::size_t outflow_count() const { return graph_node.outflow_view.size(); }
  // As `GraphRunContext::memory_slot`, through the run's resolved list: a slot is looked up
  // again only once the memory slots' layout has changed (the run sized the list for the
  // node's graph).
  Data* memory_slot(std::size_t index) const {
    const std::span<const MemoryKey> keys = graph_node.memory_view;
    if (index >= keys.size()) return nullptr;
    GraphState::MemoryRef& ref = state.scratch_.memory_refs[graph_node.memory_at + index];
    const std::uint64_t stamp = state.memory_slots.stamp();
    if (ref.stamp != stamp) [[unlikely]] {
      ref.slot = state.memory_slots.get(keys[index]);
      ref.stamp = stamp;
    }
    return ref.slot;
  }
  // The slot as the run last found it while that still holds, else null, looking nothing up:
  // for a kernel's common case, which then calls nothing and saves no registers (its general
  // form takes `memory_slot`).
  Data* remembered_memory_slot(std::size_t index) const {
    if (index >= graph_node.memory_view.size()) return nullptr;
    const GraphState::MemoryRef& ref = state.scratch_.memory_refs[graph_node.memory_at + index];
    return ref.stamp == state.memory_slots.stamp() ? ref.slot : nullptr;
  }

  // Taken, going on at outflow `next` (`kNoIndex`: nowhere).
  static KernelAnswer go(std::uint64_t next, bool resume = false) {
    return {next, KernelAnswer::kTaken | (resume ? KernelAnswer::kResume : 0)};
  }
  // Taken, going on as a run context starts: at outflow 0, or nowhere for a node without
  // outflows.
  KernelAnswer proceed() const { return go(outflow_count() != 0 ? 0 : kNoIndex); }
  static KernelAnswer decline() { return {}; }
};

// The graph run context behind a node's context, or null (a test's fake context).
inline GraphRunContext* as_graph_run_context(RunContext& context) {
  return context.graph_context();
}
// As above, failing with "graph run context required" when there is none.
Result<GraphRunContext*> require_graph_run_context(RunContext& context);

// A runner whose body takes the graph's run context. The shared callable checks for one
// (any host may call it); the direct form is called by the graph runner with its own
// context only, so it goes straight to the body.
template <class F>
NodeRunner graph_node_runner(F body, decltype(FastRun::state_kernel) state_kernel = nullptr) {
  return boxed_node_runner(
      std::move(body),
      [](const F* held) {
        return NodeRunnerFn([held](RunContext& ctx) -> Result<void> {
          Result<GraphRunContext*> graph = require_graph_run_context(ctx);
          if (!graph) return std::unexpected(std::move(graph.error()));
          return (*held)(**graph);
        });
      },
      [](const void* bound, RunContext& ctx) -> Result<void> {
        return (*static_cast<const F*>(bound))(static_cast<GraphRunContext&>(ctx));
      },
      nullptr, state_kernel);
}

// As above, with a state kernel: `Kernel` is a captureless callable taking the body and the
// call (`KernelAnswer(const F&, const KernelCall&)`).
template <class F, class Kernel>
requires std::is_empty_v<Kernel> && std::is_default_constructible_v<Kernel>
NodeRunner graph_node_runner(F body, Kernel) {
  return graph_node_runner(
      std::move(body),
      +[](const void* bound, GraphState& state, const GraphNode& node, std::uint64_t pin,
          const Data* const* inputs, Data* outputs) -> KernelAnswer {
        return Kernel{}(*static_cast<const F*>(bound),
                        KernelCall{state, node, pin, inputs, outputs});
      });
}

// The owned snapshot of an asynchronous node's run context.
class AsyncRunContext {
 public:
  explicit AsyncRunContext(const GraphRunContext& context);
  AsyncRunContext(AsyncRunContext&&) noexcept = default;
  AsyncRunContext& operator=(AsyncRunContext&&) noexcept = default;

  Result<const Data*> input(std::size_t index) const;
  // With a bad index the value is released and the call fails.
  Result<void> set_output(std::size_t index, Data value);
  Result<void> continue_flow(std::uint64_t index);

  NodeKey node() const { return node_; }
  std::uint64_t pin() const { return pin_; }
  std::vector<Data>& outputs() { return outputs_; }
  NextFlow& next_flow() { return next_flow_; }

 private:
  std::vector<FlowTarget> outflows_;
  std::vector<Data> inputs_;
  std::vector<Data> outputs_;
  NextFlow next_flow_;
  NodeKey node_;
  std::uint64_t pin_ = 0;
};

// The pollable form of an asynchronous node's work: completes with the node's
// `AsyncRunContext` or its error. Async runners return one through `make_async_node_work`.
class AsyncNodeWork : public AsyncNodeFuture {
 public:
  virtual async::Poll<Result<AsyncRunContext>> poll(async::Context& cx) = 0;
};

template <async::Future F>
requires std::same_as<async::OutputOf<F>, Result<AsyncRunContext>> std::unique_ptr<AsyncNodeFuture>
make_async_node_work(F future) {
  struct Impl final : AsyncNodeWork {
    explicit Impl(F f) : future(std::move(f)) {}
    async::Poll<Result<AsyncRunContext>> poll(async::Context& cx) override {
      return future.poll(cx);
    }
    F future;
  };
  return std::make_unique<Impl>(std::move(future));
}

}  // namespace exec_graph_runner
