#include "exec_graph_runner/node_kinds/pure_node.hpp"

#include <string>

namespace exec_graph_runner::pure_node_detail {

void unregistered_value_type(const TypeId& id) {
  exec_graph_toolbox::invariant_failed("value type " + id.debug_text() +
                                       " used by a node type has no registered data type");
}

void not_a_plain_data_type(exec_graph_toolbox::TypeNameError error) {
  exec_graph_toolbox::invariant_failed(
      std::string(exec_graph_toolbox::type_name_error_text(error)) +
      " while computing a node signature");
}

}  // namespace exec_graph_runner::pure_node_detail
