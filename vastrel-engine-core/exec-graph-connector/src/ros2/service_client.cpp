#include "exec_graph_connector/ros2/service_client.hpp"

#include "exec_graph_connector/ros2/build_inputs.hpp"
#include "exec_graph_connector/ros2/node.hpp"
#include "exec_graph_connector/ros2/type_names.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_connector::ros2 {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::connector::QosPolicies;

NodeType ros2_service_client_docs() {
  NodeType docs;
  docs.set_description("Calls a ROS2 service over DDS.");
  docs.add_inflow("flow", "");
  docs.add_outflow("flow", "");
  docs.add_input("Service", "Name of the service to call");
  docs.add_input("QoS", "Quality of Service settings");
  docs.add_input("User Defined", "");
  docs.add_output("User Defined", "");
  return docs;
}

Signature Ros2ServiceClient::signature(const Registry& registry) const {
  const auto user_defined =
      pins::zero_or_more(pins::user_defined(exec_graph_toolbox::PinContainer::Any), 1);
  Signature s;
  s.inputs = {pins::flow(), ros2_constant_pin<std::string>(registry, "string"),
              ros2_constant_pin<QosPolicies>(registry, "ros2_qos"), user_defined};
  s.outputs = {pins::flow(), user_defined};
  return s;
}

Result<NodeInstance> Ros2ServiceClient::build(BuildContext& context) const {
  Result<std::string> name = read_name_constant<std::string>(context, 0, "Name");
  if (!name) return std::unexpected(std::move(name.error()));
  Result<QosPolicies> qos = read_qos_constant(context, 1);
  if (!qos) return std::unexpected(std::move(qos.error()));
  Result<std::string> parsed = parse_ros2_name(*name);
  if (!parsed) {
    return exec_graph_toolbox::fail("invalid ROS2 service name `" + *name +
                                    "`: " + parsed.error().message);
  }
  Result<Ros2NodeHandle> node = agent_ros2_node(context);
  if (!node) return std::unexpected(std::move(node.error()));
  return exec_graph_toolbox::fail(kDdsNotAvailable);
}

}  // namespace exec_graph_connector::ros2
