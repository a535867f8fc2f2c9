#include "exec_graph_connector/ros2/subscriber.hpp"

#include "exec_graph_connector/mavlink/agent_channel.hpp"
#include "exec_graph_connector/ros2/build_inputs.hpp"
#include "exec_graph_connector/ros2/node.hpp"
#include "exec_graph_connector/ros2/type_names.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"

namespace exec_graph_connector::ros2 {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::connector::QosPolicies;

Signature Ros2Subscribe::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {ros2_constant_pin<std::string>(registry, "string"),
              ros2_constant_pin<QosPolicies>(registry, "ros2_qos")};
  s.outputs = {pins::flow(), pins::wildcard(0)};
  return exec_graph_toolbox::signature_require_trait(std::move(s), 0, ros2_trait_name(registry));
}

Result<NodeInstance> Ros2Subscribe::build(BuildContext& context) const {
  Result<mavlink::AgentChannelSender> channel = mavlink::get_agent_channel(context);
  if (!channel) return std::unexpected(std::move(channel.error()));
  Result<std::string> topic = read_name_constant<std::string>(context, 0, "Topic");
  if (!topic) return std::unexpected(std::move(topic.error()));
  Result<QosPolicies> qos = read_qos_constant(context, 1);
  if (!qos) return std::unexpected(std::move(qos.error()));
  Result<PinDataType> message = output_type(context, 0);
  if (!message) return std::unexpected(std::move(message.error()));
  Result<std::string> ros_type = ros2_type_name_of(context.registry(), *message);
  if (!ros_type) return std::unexpected(std::move(ros_type.error()));
  Result<Ros2TypeName> type_name = parse_ros2_message_type_name(*ros_type);
  if (!type_name) return std::unexpected(std::move(type_name.error()));
  Result<Ros2NodeHandle> node = agent_ros2_node(context);
  if (!node) return std::unexpected(std::move(node.error()));
  Result<std::string> parsed = parse_ros2_name(*topic);
  if (!parsed) {
    return exec_graph_toolbox::fail("invalid ROS2 topic name `" + *topic +
                                    "`: " + parsed.error().message);
  }
  return exec_graph_toolbox::fail(kDdsNotAvailable);
}

}  // namespace exec_graph_connector::ros2
