#include "exec_graph_connector/external_types/registry_types.hpp"

namespace exec_graph_connector::external_types {

std::optional<exec_graph_runner::ScalarDataTypeId> single_concrete_type(
    const exec_graph_runner::Registry& registry, std::string_view name) {
  namespace tb = exec_graph_toolbox;
  auto type = registry.get_type_id(name);
  if (!type) return std::nullopt;
  const auto* concrete = std::get_if<tb::PinConcrete>(&*type);
  if (concrete == nullptr || concrete->container != tb::PinContainer::Single) return std::nullopt;
  return concrete->scalar;
}

}  // namespace exec_graph_connector::external_types
