#pragma once
// A small registry with the scalar data types node tests need.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_runner::testing {

template <class T>
ScalarDataTypeId declare_value_type(Registry& registry, std::string_view name) {
  auto index = exec_graph_toolbox::registry_declare_type(registry.types(), name);
  if (!index) exec_graph_toolbox::invariant_failed("test registry: " + index.error().message());
  registry.insert_value_type(type_id_of<T>(), concrete(*index));
  registry.insert_value_type(type_id_of<std::vector<T>>(), concrete(*index, PinContainer::Array));
  return *index;
}

struct TestTypes {
  ScalarDataTypeId boolean, i64, f64, string;
};

inline TestTypes declare_scalar_types(Registry& registry) {
  TestTypes t;
  t.boolean = declare_value_type<bool>(registry, "boolean");
  t.i64 = declare_value_type<std::int64_t>(registry, "i64");
  t.f64 = declare_value_type<double>(registry, "f64");
  t.string = declare_value_type<std::string>(registry, "string");
  return t;
}

}  // namespace exec_graph_runner::testing
