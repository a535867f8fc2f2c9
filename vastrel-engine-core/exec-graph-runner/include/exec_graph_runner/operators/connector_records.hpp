#pragma once
// Operator records of the connector's value types: "Eq" of every type but the MAVLink
// message, "ToString" of task, topic and service (the name; empty for a task without
// reference).

#include "exec_graph_runner/operators/operator_records.hpp"
#include "exec_graph_runner/values/connector_values.hpp"

namespace exec_graph_runner::connector {

ReflectEq task_id_eq_record();
ReflectToString task_id_to_string_record();
ReflectEq ros_topic_eq_record();
ReflectToString ros_topic_to_string_record();
ReflectEq ros_service_eq_record();
ReflectToString ros_service_to_string_record();
ReflectEq qos_eq_record();
ReflectEq mavlink_header_eq_record();

}  // namespace exec_graph_runner::connector
