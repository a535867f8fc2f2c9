#include "exec_graph_connector/ros2/node.hpp"

#include "exec_graph_connector/mavlink/agent_channel.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"

namespace exec_graph_connector::ros2 {

Result<Ros2NodeHandle> agent_ros2_node(BuildContext& context) {
  auto* graph = exec_graph_runner::as_graph_build_context(context);
  if (graph == nullptr) return exec_graph_toolbox::fail(mavlink::kTasksNotAvailable);
  // A node is only kept once its spin task runs on the executor, so the task list decides.
  Result<void> tasks = mavlink::require_executor_tasks(graph->resources, graph->channel_key);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  return std::make_shared<Ros2Node>();
}

}  // namespace exec_graph_connector::ros2
