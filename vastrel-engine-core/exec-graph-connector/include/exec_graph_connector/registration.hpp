#pragma once
// What the connector adds to a registry: its data types, categories and node types.
//
// Each routine takes the registry's write lock once, holds it for all of its
// registrations and stops the process on a poisoned lock or a taken identifier (built-in
// data, so either is a broken invariant). They run once per registry, in this order,
// right after the built-in catalogue.

#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_connector {

using exec_graph_runner::Registry;
using exec_graph_runner::Result;
using exec_graph_runner::SharedRegistry;

// "task" with its traits, the Robotics/Network category, then the 17 general node types.
void register_connector_nodes(const SharedRegistry& registry);
// "ros2_qos", "ros2_topic", "ros2_service" with their traits, the Robotics/ROS2 category,
// then the six ROS 2 node types.
void register_ros2_types_and_nodes(const SharedRegistry& registry);
// "MAVLinkMessage", "mavlink_frame", "mavlink_header" with its trait, then the seven
// MAVLink node types.
void register_mavlink_types_and_nodes(const SharedRegistry& registry);

// The engine's standard registry: the built-in catalogue, then the three routines above.
Result<SharedRegistry> new_connector_registry();

}  // namespace exec_graph_connector
