#include "exec_graph_connector/ros2/node.hpp"

#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_connector/ros2/build_inputs.hpp"
#include "exec_graph_connector/ros2/type_names.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"

namespace exec_graph_connector::ros2 {

Result<Ros2NodeHandle> agent_ros2_node(BuildContext& context) {
  auto* graph = exec_graph_runner::as_graph_build_context(context);
  if (graph == nullptr) return exec_graph_toolbox::fail(nodes::kTasksNotAvailable);
  // A node is only kept once its spin task runs on the executor, so the task list decides.
  Result<void> tasks = nodes::require_executor_tasks(graph->resources, graph->channel_key);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  return std::make_shared<Ros2Node>();
}

Result<NodeInstance> open_endpoint(BuildContext& context, std::string_view kind,
                                   const std::string& name) {
  Result<Ros2NodeHandle> node = agent_ros2_node(context);
  if (!node) return std::unexpected(std::move(node.error()));
  Result<std::string> parsed = parse_ros2_endpoint_name(kind, name);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return exec_graph_toolbox::fail(kDdsNotAvailable);
}

Result<NodeInstance> open_topic_endpoint(BuildContext& context, const std::string& topic,
                                         Result<PinDataType> message) {
  if (!message) return std::unexpected(std::move(message.error()));
  Result<std::string> ros_type = ros2_type_name_of(context.registry(), *message);
  if (!ros_type) return std::unexpected(std::move(ros_type.error()));
  Result<Ros2TypeName> type_name = parse_ros2_message_type_name(*ros_type);
  if (!type_name) return std::unexpected(std::move(type_name.error()));
  return open_endpoint(context, "topic", topic);
}

}  // namespace exec_graph_connector::ros2
