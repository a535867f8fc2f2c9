#pragma once
// Type-data records on value type registrations: the container records (`ReflectArray` on
// the array form, `ReflectOption` on the option form) and the operator records (on the
// value type itself). A registration holds at most one record per record type; attaching
// again replaces the earlier one.
//
// Filling a registry (write lock held):
//   register_reflected_type<Vec3>(registry);                 // Vec3 and f64
//   register_reflected_type<std::optional<Vec3>>(registry);
//   register_type_data<std::optional<Vec3>, ReflectOption>(registry);
//   register_reflected_type<std::vector<Vec3>>(registry);
//   register_type_data<std::vector<Vec3>, ReflectArray>(registry);
//   register_type_data<Vec3, ReflectEq>(registry);           // first step of a trait impl
// `register_container_type_data<T>` does the four container steps in that order.
//
// Building a node (read lock held):
//   const ReflectArray* ops = find_type_data<ReflectArray>(registry, value_type);

#include <optional>
#include <string_view>
#include <vector>

#include "exec_graph_runner/containers/array_type.hpp"
#include "exec_graph_runner/containers/option_type.hpp"
#include "exec_graph_runner/operators/operator_data.hpp"
#include "exec_graph_runner/operators/operator_records.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner::containers {

// The full type name of a record type, as stop messages quote it.
template <class Record>
struct RecordPath;
template <>
struct RecordPath<ReflectArray> {
  static constexpr std::string_view value =
      "exec_graph_runner::nodes::containers::array::ReflectArray";
};
template <>
struct RecordPath<ReflectOption> {
  static constexpr std::string_view value =
      "exec_graph_runner::nodes::containers::option::ReflectOption";
};
template <>
struct RecordPath<ReflectEq> {
  static constexpr std::string_view value = "exec_graph_runner::nodes::operators::eq::ReflectEq";
};
template <>
struct RecordPath<ReflectOrd> {
  static constexpr std::string_view value = "exec_graph_runner::nodes::operators::ord::ReflectOrd";
};
template <>
struct RecordPath<ReflectCheckNaN> {
  static constexpr std::string_view value =
      "exec_graph_runner::nodes::operators::nan::ReflectCheckNaN";
};
template <>
struct RecordPath<ReflectToString> {
  static constexpr std::string_view value =
      "exec_graph_runner::nodes::operators::to_string::ReflectToString";
};
template <>
struct RecordPath<ReflectLerp> {
  static constexpr std::string_view value =
      "exec_graph_runner::nodes::operators::lerp::ReflectLerp";
};
template <>
struct RecordPath<ReflectSlerp> {
  static constexpr std::string_view value =
      "exec_graph_runner::nodes::operators::lerp::ReflectSlerp";
};

// How record type Record is made for the registration of V.
template <class Record, class V>
struct TypeDataFor;

template <class T>
struct TypeDataFor<ReflectArray, std::vector<T>> {
  static ReflectArray make() { return nodes::containers::array::make_reflect_array<T>(); }
};
template <class T>
struct TypeDataFor<ReflectOption, std::optional<T>> {
  static ReflectOption make() { return nodes::containers::option::make_reflect_option<T>(); }
};
template <class T>
struct TypeDataFor<ReflectEq, T> {
  static ReflectEq make() { return nodes::operators::eq_record<T>(); }
};
template <class T>
struct TypeDataFor<ReflectOrd, T> {
  static ReflectOrd make() { return nodes::operators::ord_record<T>(); }
};
template <class T>
struct TypeDataFor<ReflectCheckNaN, T> {
  static ReflectCheckNaN make() { return nodes::operators::check_nan_record<T>(); }
};
template <class T>
struct TypeDataFor<ReflectToString, T> {
  static ReflectToString make() { return nodes::operators::to_string_record<T>(); }
};
template <class T>
struct TypeDataFor<ReflectLerp, T> {
  static ReflectLerp make() { return nodes::operators::lerp_record<T>(); }
};
template <class T>
struct TypeDataFor<ReflectSlerp, T> {
  static ReflectSlerp make() { return nodes::operators::slerp_record<T>(); }
};

// Gives the type described by `table` a registration when it has none yet, then does the
// same for the types it is made of (element of an option or array form, field types).
// Dynamic values have no identifier and are skipped.
void register_reflected_table(Registry& registry, const TypeTable* table);

template <class T>
void register_reflected_type(Registry& registry) {
  register_reflected_table(registry, type_table<T>());
}

// Stops the process: a record attached to a type that was never registered.
[[noreturn]] void type_data_without_registration(std::string_view type_path,
                                                 std::string_view record_path);

// Attaches a fresh Record made for V to V's registration, replacing an older one. V must
// have been registered (`register_reflected_type`); otherwise the process stops.
template <class V, class Record>
void register_type_data(Registry& registry) {
  if (registry.reflection_registration(type_id_of<V>()) == nullptr) {
    type_data_without_registration(type_table<V>()->type_path(), RecordPath<Record>::value);
  }
  registry.reflection_registration_mut(type_id_of<V>()).insert(TypeDataFor<Record, V>::make());
}

// The Record attached to the registration of `value_type`, or null.
template <class Record>
const Record* find_type_data(const Registry& registry, const TypeId& value_type) {
  const TypeRegistration* registration = registry.reflection_registration(value_type);
  return registration == nullptr ? nullptr : registration->get<Record>();
}

inline constexpr const char* kUnknownType = "unknown type";

// A node build's lookup: under the read lock, maps the resolved pin type to its value type
// ("unknown type" when none) and copies that type's Record out (`missing` when it has
// none). A poisoned lock gives "registry lock poisoned".
template <class Record>
Result<Record> resolve_type_data(const SharedRegistry& shared, const PinDataType& type,
                                 const char* missing) {
  Result<RegistryReadGuard> guard = shared.read();
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::optional<TypeId> value_type = guard->get().type_id_of_data_type(type);
  if (!value_type) return exec_graph_toolbox::fail(kUnknownType);
  const Record* record = find_type_data<Record>(guard->get(), *value_type);
  if (record == nullptr) return exec_graph_toolbox::fail(missing);
  return *record;
}

// The reflection steps of a data type registration for value type T: T, its option form
// with its `ReflectOption`, its array form with its `ReflectArray`, in this order.
template <ContainerElement T>
void register_container_type_data(Registry& registry) {
  register_reflected_type<T>(registry);
  register_reflected_type<std::optional<T>>(registry);
  register_type_data<std::optional<T>, ReflectOption>(registry);
  register_reflected_type<std::vector<T>>(registry);
  register_type_data<std::vector<T>, ReflectArray>(registry);
}

}  // namespace exec_graph_runner::containers
