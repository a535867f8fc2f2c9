#pragma once
// "ros2/topic/subscribe": the first subscriber node, an entry node started by every
// message received on a topic given as a string, with QoS settings.

#include "exec_graph_connector/ros2/publisher.hpp"

namespace exec_graph_connector::ros2 {

// Pins: flow out; inputs `Topic` (string, constant), `QoS` (ros2_qos, constant); output
// `Message` (wildcard 0, must implement "ROS2Type").
class Ros2Subscribe final : public exec_graph_runner::NodeDefOf<Ros2Subscribe> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

}  // namespace exec_graph_connector::ros2
