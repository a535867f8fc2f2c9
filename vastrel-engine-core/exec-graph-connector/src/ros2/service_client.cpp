#include "exec_graph_connector/ros2/service_client.hpp"

#include "exec_graph_connector/ros2/build_inputs.hpp"
#include "exec_graph_connector/ros2/node.hpp"
#include "exec_graph_connector/ros2/type_names.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_connector::ros2 {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::connector::QosPolicies;
using exec_graph_runner::connector::RosService;

namespace {

// Both clients: the description, their flows and the service's name pin.
NodeType service_client_docs() {
  NodeType docs;
  docs.set_description("Calls a ROS2 service over DDS.");
  docs.add_inflow("flow", "");
  docs.add_outflow("flow", "");
  docs.add_input("Service", "Name of the service to call");
  return docs;
}

}  // namespace

NodeType ros2_service_client_docs() {
  NodeType docs = service_client_docs();
  docs.add_input("QoS", "Quality of Service settings");
  docs.add_input("User Defined", "");
  docs.add_output("User Defined", "");
  return docs;
}

NodeType ros2_service_client2_docs() {
  NodeType docs = service_client_docs();
  docs.add_input("Request", "Request message");
  docs.add_output("Response", "Response message");
  return docs;
}

Signature ros2_service_client_signature(const Registry& registry) {
  const auto user_defined =
      pins::zero_or_more(pins::user_defined(exec_graph_toolbox::PinContainer::Any), 1);
  Signature s;
  s.inputs = {pins::flow(), ros2_constant_pin<std::string>(registry, "string"),
              ros2_constant_pin<QosPolicies>(registry, "ros2_qos"), user_defined};
  s.outputs = {pins::flow(), user_defined};
  return s;
}

Signature ros2_service_client2_signature(const Registry& registry) {
  Signature s;
  s.inputs = {pins::flow(), ros2_constant_pin<RosService>(registry, "ros2_service"),
              pins::wildcard(0)};
  s.outputs = {pins::flow(), pins::wildcard(1)};
  const std::string trait = ros2_trait_name(registry);
  s = exec_graph_toolbox::signature_require_trait(std::move(s), 0, trait);
  return exec_graph_toolbox::signature_require_trait(std::move(s), 1, trait);
}

Result<NodeInstance> build_ros2_service_client(BuildContext& context) {
  Result<std::string> name = read_name_constant<std::string>(context, 0, "Name");
  if (!name) return std::unexpected(std::move(name.error()));
  Result<QosPolicies> qos = read_qos_constant(context, 1);
  if (!qos) return std::unexpected(std::move(qos.error()));
  // Unlike the other endpoints, the legacy client checks its name before asking for the
  // executor's node.
  Result<std::string> parsed = parse_ros2_endpoint_name("service", *name);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Result<Ros2NodeHandle> node = agent_ros2_node(context);
  if (!node) return std::unexpected(std::move(node.error()));
  return exec_graph_toolbox::fail(kDdsNotAvailable);
}

Result<NodeInstance> build_ros2_service_client2(BuildContext& context) {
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
  return open_endpoint(context, "service", *name);
}

}  // namespace exec_graph_connector::ros2
