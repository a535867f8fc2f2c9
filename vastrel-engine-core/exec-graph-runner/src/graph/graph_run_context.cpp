// The graph's run context and the asynchronous snapshot of it.

#include "exec_graph_runner/graph/graph_run_context.hpp"

namespace exec_graph_runner {

namespace tb = exec_graph_toolbox;

Result<void> GraphRunContext::set_output(std::size_t index, Data value) {
  if (index >= direct_output_count_) return tb::fail(kInvalidOutputIndex);
  direct_outputs_[index] = std::move(value);
  return {};
}

Result<void> GraphRunContext::set_output_integer(std::size_t index, std::int64_t value) {
  if (index >= direct_output_count_) return tb::fail(kInvalidOutputIndex);
  direct_outputs_[index].store<std::int64_t>(value);
  return {};
}

Result<void> GraphRunContext::debug_message(std::string text, std::uint8_t level) {
  debug_content(debug_content::Text{std::move(text), level});
  return {};
}

void GraphRunContext::debug_content(DebugContent content) {
  state_.resource_or_default<DebugLog>()->push(node_, std::move(content));
}

void GraphRunContext::push_catch_flow(std::uint64_t pin) {
  state_.flow_stack.push_back(FlowFrame{node_, pin, node_, kNoIndex, 1});
}

Result<void> GraphRunContext::set_memory(std::size_t index, Data value) {
  if (index >= memory_keys_.size()) return tb::fail(kInvalidMemorySlot);
  state_.memory_slots.insert(memory_keys_[index], std::move(value));
  return {};
}

Result<void> GraphRunContext::set_memory_integer(std::size_t index, std::int64_t value) {
  if (index >= memory_keys_.size()) return tb::fail(kInvalidMemorySlot);
  return set_memory_value<std::int64_t>(index, value);
}

Result<void> GraphRunContext::clear_memory(std::size_t index) {
  if (index >= memory_keys_.size()) return tb::fail(kInvalidMemorySlot);
  state_.memory_slots.remove(memory_keys_[index]);
  return {};
}

Result<GraphRunContext*> require_graph_run_context(RunContext& context) {
  GraphRunContext* graph = as_graph_run_context(context);
  if (graph == nullptr) return tb::fail("graph run context required");
  return graph;
}

// ---- asynchronous snapshot ----

AsyncRunContext::AsyncRunContext(const GraphRunContext& context)
    : outflows_(context.outflows().begin(), context.outflows().end()),
      next_flow_(context.next_flow()),
      node_(context.node()),
      pin_(context.pin()) {
  inputs_.reserve(context.inputs().size());
  for (const Data* value : context.inputs()) inputs_.push_back(value->clone());
  outputs_.reserve(context.outputs().size());
  for (const Data& value : context.outputs()) outputs_.push_back(value.clone());
}

Result<const Data*> AsyncRunContext::input(std::size_t index) const {
  if (index >= inputs_.size()) return tb::fail(kInvalidInputIndex);
  if (inputs_[index].is_null()) return tb::fail(kInputNotSet);
  return &inputs_[index];
}

Result<void> AsyncRunContext::set_output(std::size_t index, Data value) {
  if (index >= outputs_.size()) return tb::fail(kInvalidOutputIndex);
  outputs_[index] = std::move(value);
  return {};
}

Result<void> AsyncRunContext::continue_flow(std::uint64_t index) {
  next_flow_.reset();
  if (index >= outflows_.size()) return tb::fail(kInvalidOutflowIndex);
  const FlowTarget& target = outflows_[index];
  if (target.connected()) next_flow_ = FlowFrame{target.node, target.pin, node_, index, 0};
  return {};
}

}  // namespace exec_graph_runner
