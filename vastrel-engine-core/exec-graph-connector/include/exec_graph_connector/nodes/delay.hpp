#pragma once
// "time/delay": holds the flow that enters it for a number of seconds of agent time, then
// continues at its outflow; the agent goes on with its other work meanwhile.

#include "exec_graph_runner/node_definition.hpp"
#include "exec_graph_runner/registry_docs.hpp"

namespace exec_graph_connector::nodes {

exec_graph_runner::NodeType delay_docs();

class DelayNode final : public exec_graph_runner::NodeDefOf<DelayNode> {
 public:
  exec_graph_runner::Signature signature(
      const exec_graph_runner::Registry& registry) const override;
  exec_graph_runner::Result<exec_graph_runner::NodeInstance> build(
      exec_graph_runner::BuildContext& context) const override;
};

}  // namespace exec_graph_connector::nodes
