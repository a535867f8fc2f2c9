#include "exec_graph_runner/registry/node_category.hpp"

#include <array>

namespace exec_graph_runner {
namespace {

struct CategoryRow {
  std::string_view debug_name;
  std::array<std::string_view, 3> segments;
  std::uint8_t depth;
};

constexpr std::array<CategoryRow, kCoreCategoryCount> kCoreRows{{
    {"Graph_Events", {"Graph", "Events"}, 2},
    {"Graph_Function", {"Graph", "Function"}, 2},
    {"Graph_Macro", {"Graph", "Macro"}, 2},
    {"Math_Conversions", {"Math", "Conversions"}, 2},
    {"Math_Boolean", {"Math", "Boolean"}, 2},
    {"Math_Boolean_Compare", {"Math", "Boolean", "Compare"}, 3},
    {"Math_Float", {"Math", "Float"}, 2},
    {"Math_Float_Compare", {"Math", "Float", "Compare"}, 3},
    {"Math_Float_Consts", {"Math", "Float", "Constants"}, 3},
    {"Math_Float_Trig", {"Math", "Float", "Trigonometry"}, 3},
    {"Math_Integer", {"Math", "Integer"}, 2},
    {"Math_Integer_Compare", {"Math", "Integer", "Compare"}, 3},
    {"Utilities_Array", {"Utilities", "Array"}, 2},
    {"Utilities_Bitmask", {"Utilities", "Bitmask"}, 2},
    {"Utilities_Enum", {"Utilities", "Enum"}, 2},
    {"Utilities_Select", {"Utilities", "Select"}, 2},
    {"Utilities_Serialize", {"Utilities", "Serialize"}, 2},
    {"Utilities_String", {"Utilities", "String"}, 2},
    {"Utilities_Struct", {"Utilities", "Struct"}, 2},
    {"Utilities_Operators", {"Utilities", "Operators"}, 2},
    {"Utilities_Option", {"Utilities", "Option"}, 2},
    {"Graph_Variables", {"Graph", "Variables"}, 2},
    {"FlowControl", {"Utilities", "Flow Control"}, 2},
    {"Development", {"Utilities", "Development"}, 2},
}};

constexpr std::array<CategoryRow, kGeomCategoryCount> kGeomRows{{
    {"Geom_Vector2", {"Math", "Vectors", "2D"}, 3},
    {"Geom_Vector3", {"Math", "Vectors", "3D"}, 3},
    {"Geom_Vector4", {"Math", "Vectors", "4D"}, 3},
    {"Geom_Bivector2", {"Math", "Bivectors", "2D"}, 3},
    {"Geom_Bivector3", {"Math", "Bivectors", "3D"}, 3},
    {"Geom_Rotor2", {"Math", "Rotors", "2D"}, 3},
    {"Geom_Rotor3", {"Math", "Rotors", "3D"}, 3},
}};

// Codes outside the tables cannot come from registration code; they show as "Unknown".
constexpr std::string_view kUnknown = "Unknown";

template <std::size_t N>
std::string_view row_name(const std::array<CategoryRow, N>& rows, std::uint8_t code) {
  return code < N ? rows[code].debug_name : kUnknown;
}

template <std::size_t N>
std::vector<std::string_view> row_path(const std::array<CategoryRow, N>& rows, std::uint8_t code) {
  if (code >= N) return {kUnknown};
  const auto& row = rows[code];
  return {row.segments.begin(), row.segments.begin() + row.depth};
}

}  // namespace

const NodeCategoryKind kUnsortedKind{
    [] { return type_id_of<Unsorted>(); }, "Unsorted",
    [](std::uint8_t) -> std::string_view { return "Unsorted"; },
    [](std::uint8_t) { return std::vector<std::string_view>{"Unsorted"}; }};

const NodeCategoryKind kCoreCategoryKind{
    [] { return type_id_of<CoreCategory>(); }, "CoreCategory",
    [](std::uint8_t code) { return row_name(kCoreRows, code); },
    [](std::uint8_t code) { return row_path(kCoreRows, code); }};

const NodeCategoryKind kGeomCategoryKind{
    [] { return type_id_of<GeomCategory>(); }, "GeomCategory",
    [](std::uint8_t code) { return row_name(kGeomRows, code); },
    [](std::uint8_t code) { return row_path(kGeomRows, code); }};

const NodeCategoryKind kNetworkCategoryKind{
    [] { return type_id_of<NetworkCategory>(); }, "NetworkCategory",
    [](std::uint8_t) -> std::string_view { return "NetworkCategory"; },
    [](std::uint8_t) {
      return std::vector<std::string_view>{"Robotics", "Network"};
    }};

const NodeCategoryKind kRos2CategoryKind{
    [] { return type_id_of<Ros2Category>(); }, "Ros2Category",
    [](std::uint8_t) -> std::string_view { return "Ros2Category"; },
    [](std::uint8_t) {
      return std::vector<std::string_view>{"Robotics", "ROS2"};
    }};

const NodeCategoryKind kMavlinkCategoryKind{
    [] { return type_id_of<MavlinkCategory>(); }, "MavlinkCategory",
    [](std::uint8_t) -> std::string_view { return "MavlinkCategory"; },
    [](std::uint8_t) {
      return std::vector<std::string_view>{"Robotics", "Mavlink"};
    }};

std::string NodeCategory::text() const { return join_path(path(), "/"); }

NodeCategory unsorted_category() { return NodeCategory(); }
NodeCategory network_category_constructor() { return NodeCategory(kNetworkCategoryKind, 0); }
NodeCategory ros2_category_constructor() { return NodeCategory(kRos2CategoryKind, 0); }
NodeCategory mavlink_category_constructor() { return NodeCategory(kMavlinkCategoryKind, 0); }

std::string join_path(const std::vector<std::string_view>& segments, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += sep;
    out += segments[i];
  }
  return out;
}

}  // namespace exec_graph_runner
