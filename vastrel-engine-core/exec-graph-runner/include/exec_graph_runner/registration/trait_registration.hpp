#pragma once
// Registration of graph-trait implementations: a value type T implements the trait whose
// type-data record kind is D.
//
// Two places change: D's record for T is attached to T's reflection registration (where the
// operator nodes find it when they are built), and D's registered name goes into the trait
// set of T's data type (what signature checks and the registry description read).
//
// The records are made by the modules that own the operations: by default the operator and
// container records of `containers::TypeDataFor<Record, T>`; a call site may also pass a
// record of its own (the connector's value types do).
//
//   register_trait_impl<ReflectEq, bool>(registry);                 // record made for bool
//   register_trait_impl<ReflectEq, TaskId>(registry, task_eq);      // record given

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec_graph_runner/containers/type_data.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/type_id.hpp"

namespace exec_graph_runner::registration {

// A readable name of a C++ type, for stop messages only.
template <class T>
std::string_view cpp_type_name() {
  constexpr std::string_view pretty = __PRETTY_FUNCTION__;
  constexpr std::string_view key = "T = ";
  constexpr auto start = pretty.find(key);
  if constexpr (start == std::string_view::npos) {
    return pretty;
  } else {
    constexpr std::string_view rest = pretty.substr(start + key.size());
    constexpr auto end = rest.find_first_of(";]");
    return rest.substr(0, end);
  }
}

// The path under which a value type's registration is known (its type path when it is an
// engine value type, else its C++ name).
template <class T>
std::string_view value_type_path() {
  if constexpr (IsValueType<T>) {
    return type_table<T>()->type_path();
  } else {
    return cpp_type_name<T>();
  }
}

// ---- stops of the registration paths ----

namespace detail {
[[noreturn]] void unwrap_none(std::string_view where);
[[noreturn]] void unregistered_reflection(std::string_view value_type, std::string_view kind);
[[noreturn]] void named_container_trait();

// Attaches a boxed record of kind `kind` to the registration of `value_type`; stops when the
// value type has no registration.
void attach_record(Registry& registry, const TypeId& value_type, std::string_view value_path,
                   const TypeId& kind, std::string_view kind_path, ImplRecord record);
// Steps after the attachment: the data type of the value type, then the trait name.
void record_trait_name(Registry& registry, const TypeId& value_type, const GraphTraitId& trait);
}  // namespace detail

// Attaches D's record for T to T's reflection registration, replacing an older record of
// kind D. T must have a registration (the data type registration makes it).
template <class Record, class T>
void attach_type_data(Registry& registry, Record record) {
  detail::attach_record(
      registry, type_id_of<T>(), value_type_path<T>(), type_id_of<Record>(),
      cpp_type_name<Record>(),
      ImplRecord{type_id_of<Record>(), std::make_shared<const Record>(std::move(record))});
}

// `Registry::register_trait_impl` with the record given.
//  1. attaches the record (stops when T has no reflection registration);
//  2. looks up T's data type (stops when T has none; the record stays attached);
//  3. single concrete type: adds the trait's registered name to its trait set (stops when the
//     trait has no name);
//  4. any other form: stops when the trait has a name, else nothing more.
template <class Record, class T>
void register_trait_impl(Registry& registry, Record record) {
  attach_type_data<Record, T>(registry, std::move(record));
  detail::record_trait_name(registry, type_id_of<T>(), graph_trait_id<Record>());
}

// As above with the record that `containers::TypeDataFor<Record, T>` makes.
template <class Record, class T>
void register_trait_impl(Registry& registry) {
  containers::register_type_data<T, Record>(registry);
  detail::record_trait_name(registry, type_id_of<T>(), graph_trait_id<Record>());
}

}  // namespace exec_graph_runner::registration
