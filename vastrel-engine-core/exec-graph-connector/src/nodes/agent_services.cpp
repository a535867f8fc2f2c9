#include "exec_graph_connector/nodes/agent_services.hpp"

#include "exec_graph_connector/connector.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"

namespace exec_graph_connector::nodes {

using exec_graph_toolbox::fail;

Result<AgentChannelSender> get_agent_channel(const ResourceSet& resources,
                                             std::uint64_t executor_key) {
  std::optional<ExecutorSender> sender = executor_sender(resources, executor_key);
  if (!sender) return fail(kChannelNotAvailable);
  return AgentChannelSender{std::move(*sender), 0};
}

Result<AgentChannelSender> get_agent_channel(BuildContext& context) {
  auto* graph = exec_graph_runner::as_graph_build_context(context);
  if (graph == nullptr) return fail(kChannelNotAvailable);
  Result<AgentChannelSender> channel = get_agent_channel(graph->resources, graph->channel_key);
  if (channel) channel->node = exec_graph_runner::key_to_u64(graph->key);
  return channel;
}

Result<void> require_executor_tasks(const ResourceSet& resources, std::uint64_t executor_key) {
  auto tasks = resources.read_typed<ExecutorTasks>(ExecutorTasks::kResourceKey);
  if (!tasks || !(*tasks)->entries.contains(executor_key)) return fail(kTasksNotAvailable);
  return {};
}

Result<void> add_executor_task(const ResourceSet& resources, std::uint64_t executor_key,
                               AgentTaskFuture task) {
  if (!exec_graph_connector::add_executor_task(resources, executor_key, std::move(task))) {
    return fail(kTasksNotAvailable);
  }
  return {};
}

Result<void> require_connector(const ResourceSet& resources) {
  if (!resources.contains(ConnectorResource::kResourceKey)) return fail(kConnectorNotFound);
  return {};
}

}  // namespace exec_graph_connector::nodes
