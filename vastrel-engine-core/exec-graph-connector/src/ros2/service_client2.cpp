#include "exec_graph_connector/ros2/service_client2.hpp"

#include "exec_graph_connector/ros2/build_inputs.hpp"
#include "exec_graph_connector/ros2/node.hpp"
#include "exec_graph_connector/ros2/type_names.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_connector::ros2 {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::connector::RosService;

NodeType ros2_service_client2_docs() {
  NodeType docs;
  docs.set_description("Calls a ROS2 service over DDS.");
  docs.add_inflow("flow", "");
  docs.add_outflow("flow", "");
  docs.add_input("Service", "Name of the service to call");
  docs.add_input("Request", "Request message");
  docs.add_output("Response", "Response message");
  return docs;
}

Signature Ros2ServiceClient2::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {pins::flow(), ros2_constant_pin<RosService>(registry, "ros2_service"),
              pins::wildcard(0)};
  s.outputs = {pins::flow(), pins::wildcard(1)};
  const std::string trait = ros2_trait_name(registry);
  s = exec_graph_toolbox::signature_require_trait(std::move(s), 0, trait);
  return exec_graph_toolbox::signature_require_trait(std::move(s), 1, trait);
}

Result<NodeInstance> Ros2ServiceClient2::build(BuildContext& context) const {
  Result<std::string> name = read_name_constant<RosService>(context, 0, "Name");
  if (!name) return std::unexpected(std::move(name.error()));
  Result<PinDataType> request = input_type(context, 1);
  if (!request) return std::unexpected(std::move(request.error()));
  Result<std::string> ros_type = ros2_type_name_of(context.registry(), *request);
  if (!ros_type) return std::unexpected(std::move(ros_type.error()));
  Result<Ros2TypeName> service_type = parse_ros2_service_type_name(*ros_type);
  if (!service_type) return std::unexpected(std::move(service_type.error()));
  Result<PinDataType> response = output_type(context, 0);
  if (!response) return std::unexpected(std::move(response.error()));
  Result<Ros2NodeHandle> node = agent_ros2_node(context);
  if (!node) return std::unexpected(std::move(node.error()));
  Result<std::string> parsed = parse_ros2_name(*name);
  if (!parsed) {
    return exec_graph_toolbox::fail("invalid ROS2 service name `" + *name +
                                    "`: " + parsed.error().message);
  }
  return exec_graph_toolbox::fail(kDdsNotAvailable);
}

}  // namespace exec_graph_connector::ros2
