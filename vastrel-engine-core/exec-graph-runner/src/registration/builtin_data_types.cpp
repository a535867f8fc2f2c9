#include "exec_graph_runner/registration/builtin_data_types.hpp"

#include <cstdint>
#include <string>

#include "exec_graph_runner/connector_values.hpp"
#include "exec_graph_runner/geometry.hpp"
#include "exec_graph_runner/geometry_value.hpp"
#include "exec_graph_runner/json_value.hpp"
#include "exec_graph_runner/operator_records.hpp"
#include "exec_graph_runner/registration/builtin_trait_impls.hpp"
#include "exec_graph_runner/registration/conversion_registration.hpp"
#include "exec_graph_runner/registration/data_type_registration.hpp"
#include "exec_graph_runner/registration/trait_registration.hpp"
#include "exec_graph_runner/text.hpp"
#include "exec_graph_runner/uuid.hpp"
#include "exec_graph_runner/var_name.hpp"

namespace exec_graph_runner::registration {

namespace {
constexpr auto kPrimitive = DataTypeCategory::Primitive;
constexpr auto kGeometry = DataTypeCategory::Geometry;
constexpr auto kOther = DataTypeCategory::Other;
}  // namespace

void register_value_trait_names(Registry& registry) {
  registry.register_trait_name<DefaultImpl>("Default");
  registry.register_trait_name<SerializeImpl>("Serialize");
  registry.register_trait_name<DeserializeImpl>("Deserialize");
  registry.register_trait_name<Ros2TypeImpl>("ROS2Type");
}

void register_operator_trait_names(Registry& registry) {
  registry.register_trait_name<ReflectToString>("ToString");
  registry.register_trait_name<ReflectCheckNaN>("NaN");
  registry.register_trait_name<ReflectEq>("Eq");
  registry.register_trait_name<ReflectOrd>("Ord");
  registry.register_trait_name<ReflectLerp>("Lerp");
  registry.register_trait_name<ReflectSlerp>("Slerp");
  registry.register_trait_name<EnumMarker>("Enum");
  registry.register_trait_name<BitmaskMarker>("Bitmask");
}

void register_core_data_types(Registry& registry) {
  register_data_type<bool>(registry, "boolean", "Boolean (true or false).", Theme::Red, kPrimitive);
  register_data_type<std::string>(registry, "string", "String (valid UTF-8).", Theme::Purple,
                                  kPrimitive);
  register_data_type<Text>(registry, "text", "Text (script source code).", Theme::Lime, kPrimitive);
  register_data_type<Uuid>(registry, "uuid", "Universally unique identifier (UUID).", Theme::Purple,
                           kPrimitive);
  register_data_type<std::uint8_t>(registry, "u8", "Unsigned 8-bit integer (byte).", Theme::Lime,
                                   kPrimitive);
  register_data_type<std::int8_t>(registry, "i8", "Signed 8-bit integer.", Theme::Lime, kPrimitive);
  register_data_type<std::uint16_t>(registry, "u16", "Unsigned 16-bit integer.", Theme::Lime,
                                    kPrimitive);
  register_data_type<std::int16_t>(registry, "i16", "Signed 16-bit integer.", Theme::Lime,
                                   kPrimitive);
  register_data_type<std::uint32_t>(registry, "u32", "Unsigned 32-bit integer.", Theme::Lime,
                                    kPrimitive);
  register_data_type<std::int32_t>(registry, "i32", "Signed 32-bit integer.", Theme::Lime,
                                   kPrimitive);
  register_data_type<std::uint64_t>(registry, "u64", "Unsigned 64-bit integer.", Theme::Lime,
                                    kPrimitive);
  register_data_type<std::int64_t>(registry, "i64", "Integer (signed 64-bit).", Theme::Lime,
                                   kPrimitive);
  register_data_type<u128>(registry, "u128", "Unsigned 128-bit integer.", Theme::Lime, kPrimitive);
  register_data_type<i128>(registry, "i128", "Signed 128-bit integer.", Theme::Lime, kPrimitive);
  register_data_type<float>(registry, "f32", "Floating point (single-precision, 32-bit).",
                            Theme::Green, kPrimitive);
  register_data_type<double>(registry, "f64", "Floating point (double-precision, 64-bit).",
                             Theme::Green, kPrimitive);
}

void register_var_name_data_type(Registry& registry) {
  register_data_type<VarName>(registry, "var_name", "Variable name.", Theme::Purple, kOther);
}

void register_json_data_type(Registry& registry) {
  register_data_type<JsonValue>(registry, "json", "JSON value.", Theme::Red, kOther);
}

void register_geometry_data_types(Registry& registry) {
  using namespace geom::types;
  register_data_type<Vec2>(registry, "vec2",
                           "Set of two coordinates (vector or point in 2d space).", Theme::Blue,
                           kGeometry);
  register_data_type<Vec3>(registry, "vec3",
                           "Set of three coordinates (vector or point in 3d space).", Theme::Blue,
                           kGeometry);
  register_data_type<Vec4>(registry, "vec4",
                           "Set of four coordinates (vector or point in 4d space).", Theme::Blue,
                           kGeometry);
  register_data_type<Bivec2>(registry, "bivec2", "Bivector (oriented area) in 2d space.",
                             Theme::Blue, kGeometry);
  register_data_type<Bivec3>(registry, "bivec3", "Bivector (oriented area) in 3d space.",
                             Theme::Blue, kGeometry);
  register_data_type<Rotor2>(registry, "rotor2",
                             "Rotor (construct that describe and perform rotations) in 2d space.",
                             Theme::Blue, kGeometry);
  register_data_type<Rotor3>(registry, "rotor3",
                             "Rotor (construct that describe and perform rotations) in 3d space.",
                             Theme::Blue, kGeometry);
}

void register_var_name_type(Registry& registry) {
  register_var_name_data_type(registry);
  register_var_name_trait_impls(registry);
}

void register_json_type(Registry& registry) {
  register_json_data_type(registry);
  register_json_trait_impls(registry);
}

void register_geometry_types(Registry& registry) {
  register_geometry_data_types(registry);
  register_geometry_trait_impls(registry);
}

void register_task_type(Registry& registry) {
  using connector::TaskId;
  register_data_type<TaskId>(registry, "task", "Reference to another graph.", Theme::Lime, kOther);
  register_trait_impl<ReflectToString, TaskId>(registry, connector::task_id_to_string_record());
  register_trait_impl<ReflectEq, TaskId>(registry, connector::task_id_eq_record());
}

void register_ros2_types(Registry& registry) {
  using namespace connector;
  register_data_type<QosPolicies>(registry, "ros2_qos", "Quality of Service settings for ROS2 DDS.",
                                  Theme::Red, kOther);
  register_trait_impl<ReflectEq, QosPolicies>(registry, qos_eq_record());
  register_data_type<RosTopic>(registry, "ros2_topic", "ROS2 topic name.", Theme::Purple, kOther);
  register_trait_impl<ReflectToString, RosTopic>(registry, ros_topic_to_string_record());
  register_trait_impl<ReflectEq, RosTopic>(registry, ros_topic_eq_record());
  register_data_type<RosService>(registry, "ros2_service", "ROS2 service name.", Theme::Purple,
                                 kOther);
  register_trait_impl<ReflectToString, RosService>(registry, ros_service_to_string_record());
  register_trait_impl<ReflectEq, RosService>(registry, ros_service_eq_record());
}

void register_mavlink_types(Registry& registry) {
  using namespace connector;
  registry.register_trait_name<MavlinkMessageMarker>("MAVLinkMessage");
  register_data_type<MavlinkFrameOrPayload>(registry, "mavlink_frame", "Opaque MAVLink message.",
                                            Theme::Gray, kOther);
  register_data_type<MavlinkHeader>(registry, "mavlink_header",
                                    "Header of a received MAVLink message.", Theme::Red, kOther);
  register_trait_impl<ReflectEq, MavlinkHeader>(registry, mavlink_header_eq_record());
}

void register_builtin_data_types(Registry& registry) {
  register_value_trait_names(registry);
  register_core_data_types(registry);
  register_operator_trait_names(registry);
  register_core_trait_impls(registry);
  register_builtin_conversions(registry);
  register_var_name_type(registry);
  register_json_type(registry);
  register_geometry_types(registry);
}

void register_connector_data_types(Registry& registry) {
  register_task_type(registry);
  register_ros2_types(registry);
  register_mavlink_types(registry);
}

}  // namespace exec_graph_runner::registration
