#include "exec_graph_connector/mavlink/agent_channel.hpp"

#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"

namespace exec_graph_connector::mavlink {

// The agent's resources answer through the connector's one set of agent questions, so the
// bridges and the connector's own nodes see the same agent. The key selects the executor's
// slot once agents keep per-executor channels and task lists.
Result<AgentChannelSender> get_agent_channel(const ResourceSet& resources, std::uint64_t) {
  if (!nodes::has_agent_channel(resources)) return exec_graph_toolbox::fail(kChannelNotAvailable);
  return AgentChannelSender{};
}

Result<AgentChannelSender> get_agent_channel(BuildContext& context) {
  auto* graph = exec_graph_runner::as_graph_build_context(context);
  if (graph == nullptr) return exec_graph_toolbox::fail(kChannelNotAvailable);
  return get_agent_channel(graph->resources, graph->channel_key);
}

Result<void> require_executor_tasks(const ResourceSet& resources, std::uint64_t) {
  if (!nodes::has_executor_tasks(resources)) return exec_graph_toolbox::fail(kTasksNotAvailable);
  return {};
}

}  // namespace exec_graph_connector::mavlink
