#pragma once
// "ros2/topic/subscribe/2": entry node started by every message received on a topic
// given as a `ros2_topic`.

#include "exec_graph_connector/ros2/publisher.hpp"

namespace exec_graph_connector::ros2 {

// Pins: flow out; input `Topic` (ros2_topic, constant); output `Message` (wildcard 0, must
// implement "ROS2Type").
class Ros2Subscribe2 final : public exec_graph_runner::NodeDefOf<Ros2Subscribe2> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

NodeType ros2_subscribe2_docs();

}  // namespace exec_graph_connector::ros2
