#pragma once
// "event/on_action": fires its outflow each time the connector signals the action named
// after the node.

#include "exec_graph_runner/node_definition.hpp"
#include "exec_graph_runner/registry_docs.hpp"

namespace exec_graph_connector::nodes {

exec_graph_runner::NodeType on_action_docs();

class OnActionNode final : public exec_graph_runner::NodeDefOf<OnActionNode> {
 public:
  exec_graph_runner::Signature signature(
      const exec_graph_runner::Registry& registry) const override;
  exec_graph_runner::Result<exec_graph_runner::NodeInstance> build(
      exec_graph_runner::BuildContext& context) const override;
};

}  // namespace exec_graph_connector::nodes
