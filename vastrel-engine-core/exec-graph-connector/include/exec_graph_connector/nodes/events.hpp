#pragma once
// "event/on_action": fires its outflow each time the connector signals the action named
// after the node.

#include "exec_graph_connector/function_node.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_connector::nodes {

exec_graph_runner::NodeType on_action_docs();

Signature on_action_signature(const Registry& registry);
Result<NodeInstance> build_on_action(BuildContext& context);
using OnActionNode = FunctionNodeDef<on_action_signature, build_on_action>;

}  // namespace exec_graph_connector::nodes
