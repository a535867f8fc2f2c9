#include "exec_graph_runner/operators/connector_records.hpp"

#include <string>
#include <type_traits>

namespace exec_graph_runner::connector {

namespace {

namespace tb = exec_graph_toolbox;

template <class T, auto Text>
Result<bool> typed_eq(DataRef a, DataRef b) {
  const T* x = a.downcast_ref<T>();
  const T* y = b.downcast_ref<T>();
  if (x == nullptr || y == nullptr) return tb::fail(nodes::operators::kInvalidType);
  return *x == *y;
}
template <class T>
Result<bool> typed_ne(DataRef a, DataRef b) {
  Result<bool> eq = typed_eq<T, 0>(a, b);
  if (!eq) return eq;
  return !*eq;
}
template <class T>
ReflectEq eq_record() {
  return ReflectEq{&typed_eq<T, 0>, &typed_ne<T>};
}

template <class T>
Result<std::string> name_text(DataRef value) {
  const T* v = value.downcast_ref<T>();
  if (v == nullptr) return tb::fail(nodes::operators::kInvalidType);
  if constexpr (std::is_same_v<T, TaskId>) {
    return v->name.value_or("");
  } else {
    return v->name;
  }
}

}  // namespace

ReflectEq task_id_eq_record() { return eq_record<TaskId>(); }
ReflectToString task_id_to_string_record() { return ReflectToString{&name_text<TaskId>}; }
ReflectEq ros_topic_eq_record() { return eq_record<RosTopic>(); }
ReflectToString ros_topic_to_string_record() { return ReflectToString{&name_text<RosTopic>}; }
ReflectEq ros_service_eq_record() { return eq_record<RosService>(); }
ReflectToString ros_service_to_string_record() { return ReflectToString{&name_text<RosService>}; }
ReflectEq qos_eq_record() { return eq_record<QosPolicies>(); }
ReflectEq mavlink_header_eq_record() { return eq_record<MavlinkHeader>(); }

}  // namespace exec_graph_runner::connector
