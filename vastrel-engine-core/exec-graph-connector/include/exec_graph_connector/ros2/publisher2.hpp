#pragma once
// "ros2/topic/publish/2": publishes the `Message` input on a topic given as a `ros2_topic`.

#include "exec_graph_connector/ros2/publisher.hpp"

namespace exec_graph_connector::ros2 {

// Pins: flow in, flow out; inputs `Topic` (ros2_topic, constant), `Message` (wildcard 0,
// must implement "ROS2Type").
class Ros2Publish2 final : public exec_graph_runner::NodeDefOf<Ros2Publish2> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

NodeType ros2_publish2_docs();

}  // namespace exec_graph_connector::ros2
