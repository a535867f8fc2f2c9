#pragma once
// "ros2/service/client/2": calls a service with a typed request and response.

#include "exec_graph_connector/ros2/publisher.hpp"

namespace exec_graph_connector::ros2 {

// Pins: flow in, flow out; inputs `Service` (ros2_service, constant), `Request` (wildcard 0);
// output `Response` (wildcard 1); both wildcards must implement "ROS2Type".
class Ros2ServiceClient2 final : public exec_graph_runner::NodeDefOf<Ros2ServiceClient2> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

NodeType ros2_service_client2_docs();

}  // namespace exec_graph_connector::ros2
