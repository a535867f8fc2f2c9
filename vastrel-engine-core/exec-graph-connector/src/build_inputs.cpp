#include "exec_graph_connector/build_inputs.hpp"

#include "exec_graph_runner/graph/graph_builder.hpp"

namespace exec_graph_connector {

using exec_graph_toolbox::fail;

const exec_graph_runner::Data* constant_input(const BuildContext& context, std::size_t index) {
  if (index >= context.input_count()) return nullptr;
  const exec_graph_runner::Data& constant = context.input_pin(index).constant;
  return constant.is_null() ? nullptr : &constant;
}

Result<PinDataType> input_type(const BuildContext& context, std::size_t index) {
  if (index >= context.input_count()) return fail(exec_graph_runner::kInvalidInputIndex);
  return context.input_pin(index).type;
}

Result<PinDataType> output_type(BuildContext& context, std::size_t index) {
  auto* graph = exec_graph_runner::as_graph_build_context(context);
  if (graph == nullptr) return fail("graph build context required");
  if (index >= graph->outputs.size()) return fail(exec_graph_runner::kInvalidOutputIndex);
  return graph->outputs[index].type;
}

}  // namespace exec_graph_connector
