#include "exec_graph_runner/registry/macro_node.hpp"

namespace exec_graph_runner {

Result<NodeInstance> MacroNode::build(BuildContext&) const {
  return exec_graph_toolbox::fail("macro node " + name_ + " cannot be expanded");
}

}  // namespace exec_graph_runner
