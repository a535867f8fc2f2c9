#include "exec_graph_connector/nodes/agent_services.hpp"

#include "exec_graph_runner/graph/graph_builder.hpp"

namespace exec_graph_connector::nodes {

using exec_graph_toolbox::fail;

// No agent puts these services into a resource set yet; the agent's resources answer here
// once they exist, and the key then selects the executor's slot.
Result<AgentChannelSender> get_agent_channel(const ResourceSet&, std::uint64_t) {
  return fail(kChannelNotAvailable);
}

Result<AgentChannelSender> get_agent_channel(BuildContext& context) {
  auto* graph = exec_graph_runner::as_graph_build_context(context);
  if (graph == nullptr) return fail(kChannelNotAvailable);
  return get_agent_channel(graph->resources, graph->channel_key);
}

Result<void> require_executor_tasks(const ResourceSet&, std::uint64_t) {
  return fail(kTasksNotAvailable);
}

Result<void> add_executor_task(const ResourceSet& resources, std::uint64_t executor_key,
                               exec_graph_runner::async::BoxFuture<Result<void>>) {
  return require_executor_tasks(resources, executor_key);
}

Result<void> require_connector(const ResourceSet&) { return fail(kConnectorNotFound); }

}  // namespace exec_graph_connector::nodes
