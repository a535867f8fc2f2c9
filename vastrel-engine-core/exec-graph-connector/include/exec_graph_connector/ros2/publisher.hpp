#pragma once
// "ros2/topic/publish": the first publisher node, topic as a string plus QoS settings.

#include "exec_graph_runner/node_definition.hpp"
#include "exec_graph_runner/registry.hpp"

namespace exec_graph_connector::ros2 {

using exec_graph_runner::BuildContext;
using exec_graph_runner::NodeInstance;
using exec_graph_runner::NodeType;
using exec_graph_runner::Registry;
using exec_graph_runner::Result;
using exec_graph_runner::Signature;

// Pins: flow in, flow out; inputs `Topic` (string, constant), `QoS` (ros2_qos, constant),
// `Message` (wildcard 0, must implement "ROS2Type").
class Ros2Publish final : public exec_graph_runner::NodeDefOf<Ros2Publish> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

NodeType ros2_publish_docs();

}  // namespace exec_graph_connector::ros2
