#pragma once
// Registers a `Ros2Package`: one structure data type per message and per service request
// and response, each carrying its ROS 2 type name ("ROS2Type"), and one constant node per
// constant. The ROS 2 bridge's nodes find the types through that trait and serialise their
// values by reflection, so nothing here depends on the bridge itself.

#include <string>
#include <string_view>
#include <unordered_map>

#include "exec_graph_connector/external_types/ros2_read.hpp"
#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_connector::external_types {

// Lower-case ROS 2 type name without infix ("geo/point") -> data type index.
using KnownRos2Types = std::unordered_map<std::string, exec_graph_runner::ScalarDataTypeId>;

// Every registered single data type with a ROS 2 type name.
KnownRos2Types known_ros2_types(const exec_graph_runner::Registry& registry);

// The engine data type of a field type: the fixed table of primitives, else a known type.
// Fails with "unknown type: <name>" or "type is not primitive: <name>".
Result<exec_graph_runner::ScalarDataTypeId> ros2_field_type(
    const exec_graph_runner::Registry& registry, std::string_view type,
    const KnownRos2Types& known);

// One structure type "ros2/<full name>"; `infix` is "msg" or "srv". A name that is known
// already is left as it is.
Result<void> import_ros2_type(const Ros2TypeDef& type, std::string_view description,
                              std::string_view infix, exec_graph_runner::Registry& registry,
                              KnownRos2Types& known);

// Registers everything it can; failures are logged. The first form takes the write lock for
// the whole import.
void import_ros2_package(const exec_graph_runner::SharedRegistry& registry,
                         const Ros2Package& package);
void import_ros2_package(exec_graph_runner::Registry& registry, const Ros2Package& package);

}  // namespace exec_graph_connector::external_types
