#include "exec_graph_runner/registration/data_type_rows.hpp"

#include <cstdint>
#include <string>

#include "exec_graph_runner/geometry/geometry.hpp"
#include "exec_graph_runner/registration/data_type_registration.hpp"
#include "exec_graph_runner/values/text.hpp"
#include "exec_graph_runner/values/uuid.hpp"
#include "exec_graph_runner/values/var_name.hpp"

namespace exec_graph_runner::registration {

namespace {
constexpr auto kPrimitive = DataTypeCategory::Primitive;
}  // namespace

const std::vector<DataTypeRow>& core_data_type_rows() {
  static const std::vector<DataTypeRow> rows = {
      {&register_data_type<bool>, "boolean", "Boolean (true or false).", Theme::Red, kPrimitive,
       "std_msgs/msg/Bool"},
      {&register_data_type<std::string>, "string", "String (valid UTF-8).", Theme::Purple,
       kPrimitive, "std_msgs/msg/String"},
      {&register_data_type<Text>, "text", "Text (script source code).", Theme::Lime, kPrimitive},
      {&register_data_type<Uuid>, "uuid", "Universally unique identifier (UUID).", Theme::Purple,
       kPrimitive},
      {&register_data_type<std::uint8_t>, "u8", "Unsigned 8-bit integer (byte).", Theme::Lime,
       kPrimitive, "std_msgs/msg/UInt8"},
      {&register_data_type<std::int8_t>, "i8", "Signed 8-bit integer.", Theme::Lime, kPrimitive,
       "std_msgs/msg/Int8"},
      {&register_data_type<std::uint16_t>, "u16", "Unsigned 16-bit integer.", Theme::Lime,
       kPrimitive, "std_msgs/msg/UInt16"},
      {&register_data_type<std::int16_t>, "i16", "Signed 16-bit integer.", Theme::Lime, kPrimitive,
       "std_msgs/msg/Int16"},
      {&register_data_type<std::uint32_t>, "u32", "Unsigned 32-bit integer.", Theme::Lime,
       kPrimitive, "std_msgs/msg/UInt32"},
      {&register_data_type<std::int32_t>, "i32", "Signed 32-bit integer.", Theme::Lime, kPrimitive,
       "std_msgs/msg/Int32"},
      {&register_data_type<std::uint64_t>, "u64", "Unsigned 64-bit integer.", Theme::Lime,
       kPrimitive, "std_msgs/msg/UInt64"},
      {&register_data_type<std::int64_t>, "i64", "Integer (signed 64-bit).", Theme::Lime,
       kPrimitive, "std_msgs/msg/Int64"},
      {&register_data_type<u128>, "u128", "Unsigned 128-bit integer.", Theme::Lime, kPrimitive},
      {&register_data_type<i128>, "i128", "Signed 128-bit integer.", Theme::Lime, kPrimitive},
      {&register_data_type<float>, "f32", "Floating point (single-precision, 32-bit).",
       Theme::Green, kPrimitive, "std_msgs/msg/Float32"},
      {&register_data_type<double>, "f64", "Floating point (double-precision, 64-bit).",
       Theme::Green, kPrimitive, "std_msgs/msg/Float64"},
  };
  return rows;
}

const DataTypeRow& var_name_data_type_row() {
  static const DataTypeRow row = {&register_data_type<VarName>, "var_name", "Variable name.",
                                  Theme::Purple, DataTypeCategory::Other};
  return row;
}

const std::vector<DataTypeRow>& geometry_data_type_rows() {
  using namespace geom::types;
  static const std::vector<DataTypeRow> rows = {
      {&register_data_type<Vec2>, "vec2", "Set of two coordinates (vector or point in 2d space).",
       Theme::Blue, DataTypeCategory::Geometry},
      {&register_data_type<Vec3>, "vec3", "Set of three coordinates (vector or point in 3d space).",
       Theme::Blue, DataTypeCategory::Geometry},
      {&register_data_type<Vec4>, "vec4", "Set of four coordinates (vector or point in 4d space).",
       Theme::Blue, DataTypeCategory::Geometry},
      {&register_data_type<Bivec2>, "bivec2", "Bivector (oriented area) in 2d space.", Theme::Blue,
       DataTypeCategory::Geometry},
      {&register_data_type<Bivec3>, "bivec3", "Bivector (oriented area) in 3d space.", Theme::Blue,
       DataTypeCategory::Geometry},
      {&register_data_type<Rotor2>, "rotor2",
       "Rotor (construct that describe and perform rotations) in 2d space.", Theme::Blue,
       DataTypeCategory::Geometry},
      {&register_data_type<Rotor3>, "rotor3",
       "Rotor (construct that describe and perform rotations) in 3d space.", Theme::Blue,
       DataTypeCategory::Geometry},
  };
  return rows;
}

ScalarDataTypeId register_data_type_row(Registry& registry, const DataTypeRow& row) {
  return row.register_type(registry, row.id, row.help, row.theme, row.category);
}

void store_ros2_type(Registry& registry, ScalarDataTypeId id, const DataTypeRow& row) {
  if (row.ros2_type.empty()) return;
  registry.insert_impl(concrete(id), Ros2TypeImpl{std::string(row.ros2_type)});
}

}  // namespace exec_graph_runner::registration
