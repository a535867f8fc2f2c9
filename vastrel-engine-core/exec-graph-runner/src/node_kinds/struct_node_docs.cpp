#include "exec_graph_runner/node_kinds/struct_node_docs.hpp"

namespace exec_graph_runner {

std::string struct_type_label(std::string_view type_name) {
  std::string label(type_name);
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') {
    label[0] = static_cast<char>(label[0] - 'a' + 'A');
  }
  return label;
}

NodeType struct_constructor_docs(std::string_view type_name, std::span<const StructField> fields) {
  NodeType docs;
  const std::string label = struct_type_label(type_name);
  for (const StructField& field : fields) {
    docs.add_input(field.name, field.description.value_or(std::string()));
  }
  docs.set_label("Make " + label);
  docs.set_description("Creates " + label + " from its components.");
  docs.add_output("Result", "");
  return docs;
}

}  // namespace exec_graph_runner
