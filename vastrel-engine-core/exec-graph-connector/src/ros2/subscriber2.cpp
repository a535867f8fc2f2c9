#include "exec_graph_connector/ros2/subscriber2.hpp"

#include "exec_graph_connector/mavlink/agent_channel.hpp"
#include "exec_graph_connector/ros2/build_inputs.hpp"
#include "exec_graph_connector/ros2/node.hpp"
#include "exec_graph_connector/ros2/type_names.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_connector::ros2 {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::connector::RosTopic;

NodeType ros2_subscribe2_docs() {
  NodeType docs;
  docs.set_description("Subscribes to a ROS2 topic over DDS.");
  docs.add_outflow("flow", "");
  docs.add_input("Topic", "Name of the topic to subscribe to");
  docs.add_output("Message", "Received message");
  return docs;
}

Signature Ros2Subscribe2::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {ros2_constant_pin<RosTopic>(registry, "ros2_topic")};
  s.outputs = {pins::flow(), pins::wildcard(0)};
  return exec_graph_toolbox::signature_require_trait(std::move(s), 0, ros2_trait_name(registry));
}

Result<NodeInstance> Ros2Subscribe2::build(BuildContext& context) const {
  Result<mavlink::AgentChannelSender> channel = mavlink::get_agent_channel(context);
  if (!channel) return std::unexpected(std::move(channel.error()));
  Result<std::string> topic = read_name_constant<RosTopic>(context, 0, "Topic");
  if (!topic) return std::unexpected(std::move(topic.error()));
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
