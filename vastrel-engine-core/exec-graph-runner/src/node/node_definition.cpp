#include "exec_graph_runner/node/node_definition.hpp"

namespace exec_graph_runner {

void unreachable_node_build() {
  exec_graph_toolbox::invariant_failed("internal error: entered unreachable code");
}

}  // namespace exec_graph_runner
