#include "exec_graph_runner/builtin/graph_context.hpp"

#include <string>

namespace exec_graph_runner::builtin {

Result<GraphBuildContext*> require_graph_build_context(BuildContext& context) {
  auto* graph = dynamic_cast<GraphBuildContext*>(&context);
  if (graph == nullptr) return exec_graph_toolbox::fail("graph build context required");
  return graph;
}

const PinDataType& required_output_type(const GraphBuildContext& context, std::size_t index,
                                        std::string_view node) {
  if (index >= context.outputs.size()) {
    exec_graph_toolbox::invariant_failed(std::string(node) + " built without output " +
                                         std::to_string(index));
  }
  return context.outputs[index].type;
}

const PinDataType& required_input_type(const BuildContext& context, std::size_t index,
                                       std::string_view node) {
  if (index >= context.input_count()) {
    exec_graph_toolbox::invariant_failed(std::string(node) + " built without input " +
                                         std::to_string(index));
  }
  return context.input_pin(index).type;
}

void unregistered_builtin_type(std::string_view what) {
  exec_graph_toolbox::invariant_failed("built-in data type " + std::string(what) +
                                       " is not registered as a plain data type");
}

}  // namespace exec_graph_runner::builtin
