#include "exec_graph_connector/ros2/publisher2.hpp"

#include "exec_graph_connector/ros2/build_inputs.hpp"
#include "exec_graph_connector/ros2/node.hpp"
#include "exec_graph_connector/ros2/type_names.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_connector::ros2 {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::connector::RosTopic;

NodeType ros2_publish2_docs() {
  NodeType docs;
  docs.set_description("Publishes a message to a ROS2 topic over DDS.");
  docs.add_inflow("flow", "");
  docs.add_outflow("flow", "");
  docs.add_input("Topic", "Name of the topic to publish to");
  docs.add_input("Message", "Message to publish");
  return docs;
}

Signature Ros2Publish2::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {pins::flow(), ros2_constant_pin<RosTopic>(registry, "ros2_topic"), pins::wildcard(0)};
  s.outputs = {pins::flow()};
  return exec_graph_toolbox::signature_require_trait(std::move(s), 0, ros2_trait_name(registry));
}

Result<NodeInstance> Ros2Publish2::build(BuildContext& context) const {
  Result<std::string> topic = read_name_constant<RosTopic>(context, 0, "Topic");
  if (!topic) return std::unexpected(std::move(topic.error()));
  Result<PinDataType> message = input_type(context, 1);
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
