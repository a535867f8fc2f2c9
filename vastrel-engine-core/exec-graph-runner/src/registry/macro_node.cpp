#include "exec_graph_runner/builtin/macro_def.hpp"

namespace exec_graph_runner::builtin {

Result<NodeInstance> MacroNode::build(BuildContext&) const {
  return exec_graph_toolbox::fail("macro node " + name_ + " cannot be expanded");
}

}  // namespace exec_graph_runner::builtin
