#pragma once
// "time/delay": holds the flow that enters it for a number of seconds of agent time, then
// continues at its outflow; the agent goes on with its other work meanwhile.

#include "exec_graph_connector/function_node.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_connector::nodes {

exec_graph_runner::NodeType delay_docs();

Signature delay_signature(const Registry& registry);
Result<NodeInstance> build_delay(BuildContext& context);
using DelayNode = FunctionNodeDef<delay_signature, build_delay>;

}  // namespace exec_graph_connector::nodes
