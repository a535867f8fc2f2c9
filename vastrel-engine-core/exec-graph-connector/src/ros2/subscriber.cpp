#include "exec_graph_connector/ros2/subscriber.hpp"

#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_connector/ros2/build_inputs.hpp"
#include "exec_graph_connector/ros2/node.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_connector::ros2 {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::connector::QosPolicies;
using exec_graph_runner::connector::RosTopic;

namespace {

NodeType subscribe_docs(bool with_qos) {
  NodeType docs;
  docs.set_description("Subscribes to a ROS2 topic over DDS.");
  docs.add_outflow("flow", "");
  docs.add_input("Topic", "Name of the topic to subscribe to");
  if (with_qos) docs.add_input("QoS", "Quality of Service settings");
  docs.add_output("Message", "Received message");
  return docs;
}

// Both subscribers: an outflow, then the received message.
Signature subscribe_signature(const Registry& registry,
                              std::vector<exec_graph_toolbox::SignaturePin> inputs) {
  Signature s;
  s.inputs = std::move(inputs);
  s.outputs = {pins::flow(), pins::wildcard(0)};
  return exec_graph_toolbox::signature_require_trait(std::move(s), 0, ros2_trait_name(registry));
}

}  // namespace

NodeType ros2_subscribe_docs() { return subscribe_docs(true); }

NodeType ros2_subscribe2_docs() { return subscribe_docs(false); }

Signature ros2_subscribe_signature(const Registry& registry) {
  return subscribe_signature(registry, {ros2_constant_pin<std::string>(registry, "string"),
                                        ros2_constant_pin<QosPolicies>(registry, "ros2_qos")});
}

Signature ros2_subscribe2_signature(const Registry& registry) {
  return subscribe_signature(registry, {ros2_constant_pin<RosTopic>(registry, "ros2_topic")});
}

Result<NodeInstance> build_ros2_subscribe(BuildContext& context) {
  Result<nodes::AgentChannelSender> channel = nodes::get_agent_channel(context);
  if (!channel) return std::unexpected(std::move(channel.error()));
  Result<std::string> topic = read_name_constant<std::string>(context, 0, "Topic");
  if (!topic) return std::unexpected(std::move(topic.error()));
  Result<QosPolicies> qos = read_qos_constant(context, 1);
  if (!qos) return std::unexpected(std::move(qos.error()));
  return open_topic_endpoint(context, *topic, output_type(context, 0));
}

Result<NodeInstance> build_ros2_subscribe2(BuildContext& context) {
  Result<nodes::AgentChannelSender> channel = nodes::get_agent_channel(context);
  if (!channel) return std::unexpected(std::move(channel.error()));
  Result<std::string> topic = read_name_constant<RosTopic>(context, 0, "Topic");
  if (!topic) return std::unexpected(std::move(topic.error()));
  return open_topic_endpoint(context, *topic, output_type(context, 0));
}

}  // namespace exec_graph_connector::ros2
