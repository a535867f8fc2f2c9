#pragma once
// "ros2/service/client" (legacy: the graph author adds the request fields as user-defined
// inputs and the response fields as user-defined outputs) and "ros2/service/client/2"
// (typed request and response): call a ROS 2 service.

#include "exec_graph_connector/ros2/publisher.hpp"

namespace exec_graph_connector::ros2 {

// Pins: flow in, flow out; inputs `Service` (string, constant), `QoS` (ros2_qos, constant),
// `User Defined` (any type and container, zero or more); output `User Defined` (likewise).
Signature ros2_service_client_signature(const Registry& registry);
Result<NodeInstance> build_ros2_service_client(BuildContext& context);
using Ros2ServiceClient = FunctionNodeDef<ros2_service_client_signature, build_ros2_service_client>;

NodeType ros2_service_client_docs();

// Pins: flow in, flow out; inputs `Service` (ros2_service, constant), `Request` (wildcard 0);
// output `Response` (wildcard 1); both wildcards must implement "ROS2Type".
Signature ros2_service_client2_signature(const Registry& registry);
Result<NodeInstance> build_ros2_service_client2(BuildContext& context);
using Ros2ServiceClient2 =
    FunctionNodeDef<ros2_service_client2_signature, build_ros2_service_client2>;

NodeType ros2_service_client2_docs();

}  // namespace exec_graph_connector::ros2
