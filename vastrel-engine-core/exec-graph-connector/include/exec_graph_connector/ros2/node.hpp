#pragma once
// The ROS 2 node that every ROS 2 publisher, subscriber and service client of one agent
// executor shares, and the endpoints the node types open on it.
//
// The node lives with the agent: it is created by the first ROS 2 node type built for an
// executor, serviced by a task on that executor's task list, and kept in the graph state.
// Agents do not run executor tasks yet, so every request fails as it does in a graph
// state without an agent: with "tasks are not available for this state".

#include <memory>
#include <string>
#include <string_view>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_connector::ros2 {

using exec_graph_runner::BuildContext;
using exec_graph_runner::NodeInstance;
using exec_graph_runner::PinDataType;
using exec_graph_runner::Result;

// What a build that got its node answers until the DDS stack is attached to the bridge.
inline constexpr const char* kDdsNotAvailable = "ROS2 endpoints are not available";

// One ROS 2 node on the DDS bus (placeholder until the DDS stack is attached).
struct Ros2Node {};
using Ros2NodeHandle = std::shared_ptr<Ros2Node>;

// The executor's node for the build context's executor key, created on first use.
Result<Ros2NodeHandle> agent_ros2_node(BuildContext& context);

// How a build ends once its own pins are read: the executor's node, then the check of the
// topic or service `name` (`kind` is "topic" or "service"), then the endpoint itself.
Result<NodeInstance> open_endpoint(BuildContext& context, std::string_view kind,
                                   const std::string& name);
// The same for a publisher or subscriber: first the ROS 2 message type of its `message`
// pin ("type <name> is not a ROS2 message", "invalid ROS2 message type name `<text>`").
Result<NodeInstance> open_topic_endpoint(BuildContext& context, const std::string& topic,
                                         Result<PinDataType> message);

}  // namespace exec_graph_connector::ros2
