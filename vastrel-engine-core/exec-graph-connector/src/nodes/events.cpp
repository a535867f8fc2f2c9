#include "exec_graph_connector/nodes/events.hpp"

#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_connector::nodes {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::NodeInstance;
using exec_graph_runner::NodeType;
using exec_graph_runner::Result;
using exec_graph_runner::Signature;
using exec_graph_toolbox::fail;

NodeType on_action_docs() {
  NodeType docs;
  docs.set_description("Event is triggered by a user action.");
  docs.add_outflow("flow", "");
  return docs;
}

Signature on_action_signature(const exec_graph_runner::Registry&) {
  Signature s;
  s.outputs = {pins::flow()};
  return s;
}

Result<NodeInstance> build_on_action(exec_graph_runner::BuildContext& context) {
  Result<AgentChannelSender> channel = get_agent_channel(context);
  if (!channel) return std::unexpected(std::move(channel.error()));
  Result<exec_graph_runner::GraphBuildContext*> graph =
      exec_graph_runner::builtin::require_graph_build_context(context);
  if (!graph) return std::unexpected(std::move(graph.error()));
  Result<void> connector = require_connector((*graph)->resources);
  if (!connector) return std::unexpected(std::move(connector.error()));
  // The action task registers with the connector under the node's identifier and lives in
  // the agent's executor task list.
  return fail(kTasksNotAvailable);
}

}  // namespace exec_graph_connector::nodes
