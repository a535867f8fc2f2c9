#pragma once
// The ROS 2 node that every ROS 2 publisher, subscriber and service client of one agent
// executor shares, and the step every endpoint build goes through to reach it.
//
// The node lives with the agent: it is created by the first ROS 2 node type built for an
// executor, kept in the graph state (`Ros2Nodes`) and serviced by a task on that
// executor's task list. Each node has a DDS participant of its own on the domain that
// ROS_DOMAIN_ID names (0 when unset), as every ROS 2 program does, and announces the node
// with its endpoints on "ros_discovery_info" so that ROS 2 tools list it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "exec_graph_connector/executor.hpp"
#include "exec_graph_connector/ros2/dds.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/resource_set.hpp"
#include "exec_graph_runner/node/run_context.hpp"

namespace exec_graph_connector::ros2 {

using exec_graph_runner::BuildContext;
using exec_graph_runner::NodeInstance;
using exec_graph_runner::PinDataType;
using exec_graph_runner::Result;

// One ROS 2 node on the DDS bus. `mu` is held while endpoints are created on it.
struct Ros2Node {
  std::mutex mu;
  std::string namespace_name;  // "/agent_7"
  std::string name;            // "p4242"
  std::shared_ptr<dds::Participant> participant;

  // "/agent_7/p4242".
  std::string fully_qualified_name() const;
};
using Ros2NodeHandle = std::shared_ptr<Ros2Node>;

// "Ros2Node(\"/agent_7/p4242\")", taken with the node's mutex held.
std::string debug_ros2_node(Ros2Node& node);

// Graph-state resource: the ROS 2 node of each executor key; entries are never removed.
struct Ros2Nodes {
  static constexpr exec_graph_runner::ResourceKey kResourceKey{0x72, 0x6f, 0x73, 0x32, 0x2d, 0x6e,
                                                               0x6f, 0x64, 0x65, 0x73, 0x5a, 0x1c,
                                                               0x83, 0x4d, 0xe0, 0x27};
  std::unordered_map<std::uint64_t, Ros2NodeHandle> nodes;
};

// A text usable as one piece of a ROS 2 name: every character that is not alphanumeric
// becomes "_"; a leading digit gets "n" in front, any other leading non-letter "u";
// the empty text becomes "unnamed".
std::string sanitize_ros2_name_part(std::string_view text);

// The DDS domain of new nodes: ROS_DOMAIN_ID, 0 when unset; anything but a number from 0
// to 232 is refused.
Result<std::uint32_t> ros2_domain_id();

// A new node "/<agent>/<name>" (both pieces sanitised) with a participant of its own.
Result<Ros2NodeHandle> create_ros2_node(std::string_view agent_text, std::string_view node_name);

// The executor's node for the build context's executor key, created on first use.
Result<Ros2NodeHandle> agent_ros2_node(BuildContext& context);

// A topic or service name resolved against the node as ROS 2 does: absolute names stay,
// "~/x" is under the node's own name, others under its namespace; "{node}" and "{ns}"
// are substituted.
Result<std::string> resolve_ros2_name(const Ros2Node& node, std::string_view name);

// What an endpoint build gets from the node step: the node (its mutex held by `lock`) and
// the endpoint's fully qualified name.
struct EndpointSite {
  Ros2NodeHandle node;
  std::unique_lock<std::mutex> lock;
  std::string qualified_name;
};

// The executor's node, then the check of the topic or service `name` (`kind` is "topic"
// or "service"): "invalid ROS2 <kind> name `<text>`: <reason>".
Result<EndpointSite> open_endpoint(BuildContext& context, std::string_view kind,
                                   const std::string& name);

// The DDS type name of a publisher's or subscriber's `message` pin, from its ROS 2 type:
// "type <name> is not a ROS2 message", "invalid ROS2 message type name `<text>`".
Result<std::string> topic_type_name(BuildContext& context, Result<PinDataType> message);

}  // namespace exec_graph_connector::ros2
