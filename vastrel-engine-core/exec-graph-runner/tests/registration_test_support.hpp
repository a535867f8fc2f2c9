#pragma once
// A registry filled with the built-in and connector data types, for registration tests.

#include <string_view>

#include "exec_graph_runner/registration/builtin_data_types.hpp"
#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_runner::testing {

inline Registry filled_type_registry() {
  Registry registry;
  registration::register_builtin_data_types(registry);
  registration::register_connector_data_types(registry);
  return registry;
}

inline ScalarDataTypeId scalar_named(const Registry& registry, std::string_view name) {
  auto type = registry.get_type_id(name);
  if (!type) return 0;
  const auto* concrete = std::get_if<exec_graph_toolbox::PinConcrete>(&*type);
  return concrete == nullptr ? 0 : concrete->scalar;
}

}  // namespace exec_graph_runner::testing
