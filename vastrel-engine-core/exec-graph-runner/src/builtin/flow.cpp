#include "exec_graph_runner/builtin/flow.hpp"

#include <limits>

#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/graph/flow_runners.hpp"
#include "exec_graph_runner/node/core_runners.hpp"

namespace exec_graph_runner::builtin {

namespace {

using exec_graph_toolbox::fail;

Signature sequence_signature() {
  Signature s;
  s.inputs = {pins::flow()};
  s.outputs = {pins::zero_or_more(pins::flow(), 2)};
  return s;
}

Signature condition_signature(const Registry& registry) {
  Signature s;
  s.inputs = {pins::flow(), pins::data(registered_type<bool>(registry, "boolean"))};
  s.outputs = {pins::flow(), pins::flow()};
  return s;
}

// The index kept in memory slot 0, or null. (A pointer rather than an optional: the
// optional comes back through memory and stalls its reader.)
const std::uint64_t* stored_index(const GraphRunContext& ctx) {
  Result<const Data*> slot = ctx.memory(0);
  if (!slot || *slot == nullptr) return nullptr;
  return (*slot)->downcast_ref<std::uint64_t>();
}

Result<void> store_index(GraphRunContext& ctx, std::uint64_t index) {
  return ctx.set_memory_value<std::uint64_t>(0, index);
}

// Whether the top frame of the flow stack is the node's own catch frame with `pin`.
bool own_catch_frame_on_top(GraphRunContext& ctx, NodeKey self, std::uint64_t pin) {
  const std::vector<FlowFrame>& stack = ctx.state().flow_stack;
  if (stack.empty()) return false;
  const FlowFrame& top = stack.back();
  return top.node == self && top.pin == pin && top.catch_frame == 1;
}

// A finished sequence marks its slot done rather than emptying it, so its next start finds
// the slot in place.
constexpr std::uint64_t kSequenceDone = std::numeric_limits<std::uint64_t>::max();

// One move of the sequence: where it goes on, whether it comes back, and the index it keeps.
struct SequenceMove {
  std::uint64_t next = kNoIndex;  // the outflow to go on at; kNoIndex: none
  bool resume = false;            // the re-entry frame goes under the continuation
  bool stores = false;            // `index` is written to the slot
  std::uint64_t index = 0;
};

// The sequence's state machine, from its pin and the index its slot holds (null: none). The
// last outflow is a tail: the sequence is done as it starts it and leaves no frame to come
// back to, so a loop through that outflow (the for loop) costs no frame per pass.
[[gnu::always_inline]] inline SequenceMove sequence_move(std::size_t outflows, std::uint64_t pin,
                                                         const std::uint64_t* current) {
  if (pin == 0 && outflows > 0) {
    const bool resume = outflows > 1;
    return {0, resume, true, resume ? 0 : kSequenceDone};
  }
  if (current == nullptr || *current == kSequenceDone) return {};
  const std::uint64_t next = *current + 1;
  if (next >= outflows) return {kNoIndex, false, true, kSequenceDone};
  const bool resume = next + 1 < outflows;
  return {next, resume, true, resume ? next : kSequenceDone};
}

struct SequenceBody {
  std::size_t outflows;
  Result<void> operator()(GraphRunContext& ctx) const { return run_sequence(outflows, ctx); }
};

// `run_sequence` without a run context, on a slot that holds its index in place (rewritten
// there). Anything else (no slot yet, an outflow the node lacks) declines to `run_sequence`,
// which also words any failure.
[[gnu::always_inline]] inline KernelAnswer sequence_in_slot(const SequenceBody& body,
                                                            const KernelCall& call, Data* slot) {
  if (body.outflows > call.outflow_count()) return KernelCall::decline();
  std::uint64_t* index = slot != nullptr ? held_in_place<std::uint64_t>(*slot) : nullptr;
  if (index == nullptr) return KernelCall::decline();
  const SequenceMove move = sequence_move(body.outflows, call.pin, index);
  if (move.stores) *index = move.index;
  return KernelCall::go(move.next, move.resume);
}

// The slot looked up again (the memory slots' layout changed). Takes the call's parts rather
// than the call, which would be written to memory on every call for this path's sake.
[[gnu::noinline]] KernelAnswer sequence_kernel_looked_up(const SequenceBody& body,
                                                         GraphState& state, const GraphNode& node,
                                                         std::uint64_t pin) {
  const KernelCall call{state, node, pin, nullptr, nullptr};
  return sequence_in_slot(body, call, call.memory_slot(0));
}

// The common case: the slot as the run last found it. It calls nothing, so it saves no
// registers.
KernelAnswer sequence_kernel(const SequenceBody& body, const KernelCall& call) {
  Data* slot = call.remembered_memory_slot(0);
  if (slot == nullptr) return sequence_kernel_looked_up(body, call.state, call.graph_node, call.pin);
  return sequence_in_slot(body, call, slot);
}

Result<void> start_selector_option(GraphRunContext& ctx, std::uint64_t index) {
  if (auto stored = store_index(ctx, index); !stored) return stored;
  ctx.push_catch_flow(kSelectorCatchPin);
  ctx.push_flow(kResumePin);
  return ctx.continue_flow(index);
}

}  // namespace

NodeType flow_sequence_docs() {
  NodeType docs;
  docs.set_label("Sequence (sync)").set_description("Executes a series of actions in order.");
  docs.add_inflow("flow", "").add_outflow("Then @0", "");
  return docs;
}

NodeType flow_selector_docs() {
  NodeType docs;
  docs.set_label("Selector (sync)")
      .set_description("Tries to execute actions in order until one succeeds.");
  docs.add_inflow("flow", "").add_outflow("Try @0", "");
  return docs;
}

NodeType flow_branch_docs() {
  NodeType docs;
  docs.set_description(
      "If Condition is true, executes True branch, otherwise executes False branch.");
  docs.add_inflow("flow", "");
  docs.add_input("Condition", "");
  docs.add_outflow("True", "Triggered if the condition is true.");
  docs.add_outflow("False", "Triggered if the condition is false.");
  return docs;
}

NodeType flow_while_loop_docs() {
  NodeType docs;
  docs.set_description("Repeatedly executes Loop Body as long as Condition is true.");
  docs.add_inflow("flow", "");
  docs.add_input("Condition", "");
  docs.add_outflow("Loop Body", "Triggered for each iteration.");
  docs.add_outflow("Completed", "Triggered when the loop is finished.");
  return docs;
}

NodeType flow_throw_docs() {
  NodeType docs;
  docs.set_description("Throws an error. This will log the error and stop current execution flow.");
  docs.add_inflow("flow", "");
  docs.add_input("Error", "Error message.", Json("Assertion failed"));
  return docs;
}

NodeType flow_try_docs() {
  NodeType docs;
  docs.set_description(
      "Runs a flow and catches any errors. Then triggers `success` or `failure` flow based on "
      "the result.");
  docs.add_inflow("flow", "");
  docs.add_outflow("flow", "Flow to run.");
  docs.add_outflow("Success", "Triggered when the flow is successful.");
  docs.add_outflow("Failure", "Triggered when the flow fails.");
  return docs;
}

Signature SequenceNode::signature(const Registry&) const { return sequence_signature(); }

Result<NodeInstance> SequenceNode::build(BuildContext& context) const {
  Result<GraphBuildContext*> graph = require_graph_build_context(context);
  if (!graph) return std::unexpected(std::move(graph.error()));
  const std::size_t outflows = (*graph)->outflows.size();
  return NodeInstance{node_instance::Sync{
      graph_runner(SequenceBody{outflows},
                   [](const SequenceBody& body, const KernelCall& call) {
                     return sequence_kernel(body, call);
                   }),
      {MemoryRequest{}}}};
}

Signature SelectorNode::signature(const Registry&) const { return sequence_signature(); }

Result<NodeInstance> SelectorNode::build(BuildContext& context) const {
  Result<GraphBuildContext*> graph = require_graph_build_context(context);
  if (!graph) return std::unexpected(std::move(graph.error()));
  const std::size_t outflows = (*graph)->outflows.size();
  const NodeKey self = (*graph)->key;
  return NodeInstance{node_instance::Sync{graph_runner([self, outflows](GraphRunContext& ctx) {
                                            return run_selector(self, outflows, ctx);
                                          }),
                                          {MemoryRequest{}}}};
}

Signature BranchNode::signature(const Registry& registry) const {
  return condition_signature(registry);
}

Result<NodeInstance> BranchNode::build(BuildContext&) const {
  return sync_instance(branch_runner());
}

Signature WhileLoopNode::signature(const Registry& registry) const {
  return condition_signature(registry);
}

Result<NodeInstance> WhileLoopNode::build(BuildContext&) const {
  return sync_instance(while_loop_runner());
}

Signature ThrowNode::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {pins::flow(), pins::data(registered_type<std::string>(registry, "string"))};
  return s;
}

Result<NodeInstance> ThrowNode::build(BuildContext&) const { return sync_instance(throw_runner()); }

Signature TryNode::signature(const Registry&) const {
  Signature s;
  s.inputs = {pins::flow()};
  s.outputs = {pins::flow(), pins::flow(), pins::flow()};
  return s;
}

Result<NodeInstance> TryNode::build(BuildContext& context) const {
  Result<GraphBuildContext*> graph = require_graph_build_context(context);
  if (!graph) return std::unexpected(std::move(graph.error()));
  return sync_instance(try_runner((*graph)->key));
}

Result<void> run_sequence(std::size_t outflows, GraphRunContext& ctx) {
  Data* slot = ctx.memory_slot(0);
  const SequenceMove move = sequence_move(
      outflows, ctx.pin(), slot != nullptr ? slot->downcast_ref<std::uint64_t>() : nullptr);
  if (move.stores) {
    // Once there, the index is rewritten in place.
    if (slot != nullptr) {
      slot->store<std::uint64_t>(move.index);
    } else if (auto set = ctx.set_memory(0, Data::make_inline<std::uint64_t>(move.index)); !set) {
      return set;
    }
  }
  if (move.resume) ctx.push_flow(kResumePin);
  if (move.next == kNoIndex) {
    ctx.clear_next_flow();
    return {};
  }
  return ctx.continue_flow(move.next);
}

Result<void> run_selector(NodeKey self, std::size_t outflows, GraphRunContext& ctx) {
  const std::uint64_t pin = ctx.pin();
  if (pin == 0 && outflows > 0) return start_selector_option(ctx, 0);
  ctx.clear_next_flow();
  const std::uint64_t* current = stored_index(ctx);
  if (!current) return fail(kAllBranchesFailed);
  if (pin == kResumePin) {
    if (!own_catch_frame_on_top(ctx, self, kSelectorCatchPin)) {
      return fail(kExecutionStackCorrupted);
    }
    ctx.state().flow_stack.pop_back();
    return {};
  }
  if (pin == kSelectorCatchPin) {
    const std::uint64_t next = *current + 1;
    if (next < outflows) return start_selector_option(ctx, next);
    if (auto cleared = ctx.clear_memory(0); !cleared) return cleared;
    return fail(kAllBranchesFailed);
  }
  return fail(kUnreachable);
}

}  // namespace exec_graph_runner::builtin
