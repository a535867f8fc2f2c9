#pragma once
// The built-in data types as table rows (id, help text, theme, category, ROS 2 message type),
// so that their texts live in one place: the catalogue registers them all, and the
// registrations of one group of types (the core types, "var_name", the geometry types) walk
// the same rows.

#include <string_view>
#include <vector>

#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_runner::registration {

// One built-in data type. `ros2_type` is empty where the type has no ROS 2 message type.
struct DataTypeRow {
  ScalarDataTypeId (*register_type)(Registry&, std::string_view, std::string_view, Theme,
                                    DataTypeCategory);
  std::string_view id;
  std::string_view help;
  Theme theme;
  DataTypeCategory category;
  std::string_view ros2_type = {};
};

// Data types 1 to 16 ("boolean" .. "f64"); "var_name" (17) is `var_name_data_type_row`.
const std::vector<DataTypeRow>& core_data_type_rows();
const DataTypeRow& var_name_data_type_row();
// The 7 geometry data types ("vec2" .. "rotor3").
const std::vector<DataTypeRow>& geometry_data_type_rows();

// Registers one data type row (its ROS 2 message type is a step of its own).
ScalarDataTypeId register_data_type_row(Registry& registry, const DataTypeRow& row);
// Stores the row's ROS 2 message type as the "ROS2Type" implementation of `id`; nothing for a
// row without one.
void store_ros2_type(Registry& registry, ScalarDataTypeId id, const DataTypeRow& row);

}  // namespace exec_graph_runner::registration
