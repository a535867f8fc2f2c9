#pragma once
// The built-in data types and the connector's, each one instance of `register_data_type`,
// in the order the registry is filled:
//
//   register_value_trait_names       "Default", "Serialize", "Deserialize", "ROS2Type"
//   register_core_data_types         "boolean" .. "f64"                       (1 .. 16)
//   register_operator_trait_names    "ToString", "NaN", "Eq", "Ord", "Lerp", "Slerp",
//                                    "Enum", "Bitmask"
//   register_core_trait_impls        (builtin_trait_impls.hpp)
//   register_builtin_conversions     (conversion_registration.hpp)
//   register_var_name_type           "var_name" and its traits                (17)
//   register_json_type               "json" and its traits                    (18)
//   register_geometry_types          "vec2" .. "rotor3" and their traits      (19 .. 25)
//   register_task_type               "task" and its traits                    (26)
//   register_ros2_types              "ros2_qos", "ros2_topic", "ros2_service"  (27 .. 29)
//   register_mavlink_types           "MAVLinkMessage", "mavlink_frame", "mavlink_header"
//                                                                             (30, 31)
// The core, "var_name" and geometry data types come from the data type rows
// (data_type_rows.hpp, without their ROS 2 message types and aliases), which the catalogue
// registers too, so their texts live in one place.
// Each needs exclusive access to the registry (the callers hold its write lock) and stops
// the process on a broken order, as the generic registrations do.

#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_runner::registration {

void register_value_trait_names(Registry& registry);
void register_operator_trait_names(Registry& registry);

void register_core_data_types(Registry& registry);
void register_var_name_data_type(Registry& registry);
void register_json_data_type(Registry& registry);
void register_geometry_data_types(Registry& registry);

// Data type followed by its trait implementations.
void register_var_name_type(Registry& registry);
void register_json_type(Registry& registry);
void register_geometry_types(Registry& registry);
void register_task_type(Registry& registry);
void register_ros2_types(Registry& registry);
void register_mavlink_types(Registry& registry);

// Everything above in order, without node types: the data types 1 to 25 of a fresh
// registry with their traits and conversions.
void register_builtin_data_types(Registry& registry);
// The connector's six data types with their traits (26 to 31 after the built-ins).
void register_connector_data_types(Registry& registry);

// Registers the data type "json" (unless it is registered already) and the nodes
// "json/encode" and "json/decode". Takes the write lock itself, so the caller must not hold
// the registry; a poisoned lock stops the process.
void register_json_nodes(const SharedRegistry& registry);

}  // namespace exec_graph_runner::registration
