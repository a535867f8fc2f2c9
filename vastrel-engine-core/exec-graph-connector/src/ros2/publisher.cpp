#include "exec_graph_connector/ros2/publisher.hpp"

#include "exec_graph_connector/ros2/build_inputs.hpp"
#include "exec_graph_connector/ros2/node.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_connector::ros2 {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::connector::QosPolicies;
using exec_graph_runner::connector::RosTopic;

namespace {

NodeType publish_docs(bool with_qos) {
  NodeType docs;
  docs.set_description("Publishes a message to a ROS2 topic over DDS.");
  docs.add_inflow("flow", "");
  docs.add_outflow("flow", "");
  docs.add_input("Topic", "Name of the topic to publish to");
  if (with_qos) docs.add_input("QoS", "Quality of Service settings");
  docs.add_input("Message", "Message to publish");
  return docs;
}

// Both publishers: an inflow, the pins that name the topic, then the message.
Signature publish_signature(const Registry& registry,
                            std::vector<exec_graph_toolbox::SignaturePin> topic_pins) {
  Signature s;
  s.inputs = {pins::flow()};
  for (auto& pin : topic_pins) s.inputs.push_back(std::move(pin));
  s.inputs.push_back(pins::wildcard(0));
  s.outputs = {pins::flow()};
  return exec_graph_toolbox::signature_require_trait(std::move(s), 0, ros2_trait_name(registry));
}

}  // namespace

NodeType ros2_publish_docs() { return publish_docs(true); }

NodeType ros2_publish2_docs() { return publish_docs(false); }

Signature ros2_publish_signature(const Registry& registry) {
  return publish_signature(registry, {ros2_constant_pin<std::string>(registry, "string"),
                                      ros2_constant_pin<QosPolicies>(registry, "ros2_qos")});
}

Signature ros2_publish2_signature(const Registry& registry) {
  return publish_signature(registry, {ros2_constant_pin<RosTopic>(registry, "ros2_topic")});
}

Result<NodeInstance> build_ros2_publish(BuildContext& context) {
  Result<std::string> topic = read_name_constant<std::string>(context, 0, "Topic");
  if (!topic) return std::unexpected(std::move(topic.error()));
  Result<QosPolicies> qos = read_qos_constant(context, 1);
  if (!qos) return std::unexpected(std::move(qos.error()));
  return open_topic_endpoint(context, *topic, input_type(context, 2));
}

Result<NodeInstance> build_ros2_publish2(BuildContext& context) {
  Result<std::string> topic = read_name_constant<RosTopic>(context, 0, "Topic");
  if (!topic) return std::unexpected(std::move(topic.error()));
  return open_topic_endpoint(context, *topic, input_type(context, 1));
}

}  // namespace exec_graph_connector::ros2
