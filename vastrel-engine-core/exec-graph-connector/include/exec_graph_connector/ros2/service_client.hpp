#pragma once
// "ros2/service/client": the first service client node; the graph author adds the request
// fields as user-defined inputs and the response fields as user-defined outputs.

#include "exec_graph_connector/ros2/publisher.hpp"

namespace exec_graph_connector::ros2 {

// Pins: flow in, flow out; inputs `Service` (string, constant), `QoS` (ros2_qos, constant),
// `User Defined` (any type and container, zero or more); output `User Defined` (likewise).
class Ros2ServiceClient final : public exec_graph_runner::NodeDefOf<Ros2ServiceClient> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

NodeType ros2_service_client_docs();

}  // namespace exec_graph_connector::ros2
