#include "exec_graph_runner/registration/builtin_data_types.hpp"

#include <cstdint>
#include <string>

#include "exec_graph_runner/builtin/json_nodes.hpp"
#include "exec_graph_runner/geometry/geometry.hpp"
#include "exec_graph_runner/geometry/geometry_value.hpp"
#include "exec_graph_runner/operators/connector_records.hpp"
#include "exec_graph_runner/operators/operator_records.hpp"
#include "exec_graph_runner/registration/builtin_trait_impls.hpp"
#include "exec_graph_runner/registration/conversion_registration.hpp"
#include "exec_graph_runner/registration/data_type_registration.hpp"
#include "exec_graph_runner/registration/data_type_rows.hpp"
#include "exec_graph_runner/registration/trait_registration.hpp"
#include "exec_graph_runner/values/connector_values.hpp"
#include "exec_graph_runner/values/json_value.hpp"
#include "exec_graph_runner/values/text.hpp"
#include "exec_graph_runner/values/uuid.hpp"
#include "exec_graph_runner/values/var_name.hpp"

namespace exec_graph_runner::registration {

namespace {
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

// These walk the data type rows without their ROS 2 message types and the aliases, which
// the catalogue adds.
void register_core_data_types(Registry& registry) {
  for (const auto& row : core_data_type_rows()) {
    register_data_type_row(registry, row);
  }
}

void register_var_name_data_type(Registry& registry) {
  register_data_type_row(registry, var_name_data_type_row());
}

void register_json_data_type(Registry& registry) {
  register_data_type<JsonValue>(registry, "json", "JSON value.", Theme::Red, kOther);
}

void register_geometry_data_types(Registry& registry) {
  for (const auto& row : geometry_data_type_rows()) {
    register_data_type_row(registry, row);
  }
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

void register_json_nodes(const SharedRegistry& registry) {
  Result<RegistryWriteGuard> guard = registry.write();
  if (!guard) exec_graph_toolbox::invariant_failed(guard.error().message);
  Registry& locked = guard->get();
  if (!locked.data_type_of<JsonValue>()) register_json_type(locked);
  builtin::register_json_node_types(locked);
}

}  // namespace exec_graph_runner::registration
