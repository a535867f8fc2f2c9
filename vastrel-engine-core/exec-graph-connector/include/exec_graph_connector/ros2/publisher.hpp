#pragma once
// "ros2/topic/publish" (legacy: topic as a string plus QoS settings) and
// "ros2/topic/publish/2" (topic as a `ros2_topic`): publish the `Message` input on a topic.

#include "exec_graph_connector/function_node.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_connector::ros2 {

using exec_graph_runner::BuildContext;
using exec_graph_runner::NodeInstance;
using exec_graph_runner::NodeType;
using exec_graph_runner::Registry;
using exec_graph_runner::Result;
using exec_graph_runner::Signature;

// Pins: flow in, flow out; inputs `Topic` (string, constant), `QoS` (ros2_qos, constant),
// `Message` (wildcard 0, must implement "ROS2Type").
Signature ros2_publish_signature(const Registry& registry);
Result<NodeInstance> build_ros2_publish(BuildContext& context);
using Ros2Publish = FunctionNodeDef<ros2_publish_signature, build_ros2_publish>;

NodeType ros2_publish_docs();

// Pins: flow in, flow out; inputs `Topic` (ros2_topic, constant), `Message` (wildcard 0,
// must implement "ROS2Type").
Signature ros2_publish2_signature(const Registry& registry);
Result<NodeInstance> build_ros2_publish2(BuildContext& context);
using Ros2Publish2 = FunctionNodeDef<ros2_publish2_signature, build_ros2_publish2>;

NodeType ros2_publish2_docs();

}  // namespace exec_graph_connector::ros2
