#pragma once
// "ros2/topic/subscribe" (legacy: topic as a string plus QoS settings) and
// "ros2/topic/subscribe/2" (topic as a `ros2_topic`): entry nodes started by every message
// received on a topic.

#include "exec_graph_connector/ros2/publisher.hpp"

namespace exec_graph_connector::ros2 {

// Pins: flow out; inputs `Topic` (string, constant), `QoS` (ros2_qos, constant); output
// `Message` (wildcard 0, must implement "ROS2Type").
Signature ros2_subscribe_signature(const Registry& registry);
Result<NodeInstance> build_ros2_subscribe(BuildContext& context);
using Ros2Subscribe = FunctionNodeDef<ros2_subscribe_signature, build_ros2_subscribe>;

NodeType ros2_subscribe_docs();

// Pins: flow out; input `Topic` (ros2_topic, constant); output `Message` (wildcard 0, must
// implement "ROS2Type").
Signature ros2_subscribe2_signature(const Registry& registry);
Result<NodeInstance> build_ros2_subscribe2(BuildContext& context);
using Ros2Subscribe2 = FunctionNodeDef<ros2_subscribe2_signature, build_ros2_subscribe2>;

NodeType ros2_subscribe2_docs();

}  // namespace exec_graph_connector::ros2
