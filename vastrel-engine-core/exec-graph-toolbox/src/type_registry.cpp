#include "exec_graph_toolbox/type_registry.hpp"

#include <fmt/format.h>

#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_toolbox {

std::string RegistryError::message() const {
  switch (kind) {
    case Kind::InvalidName:
      return fmt::format("invalid name `{}`: `{}`", name, identifier_error_text(identifier_error));
    case Kind::DataAlreadyRegistered:
      return fmt::format("data type `{}` already registered", name);
  }
  return {};
}

ToolboxRegistry ToolboxRegistry::with_capacity(size_t n) {
  ToolboxRegistry registry;
  registry.names.reserve(n);
  registry.types.reserve(n);
  return registry;
}

std::expected<ScalarDataTypeIdx, RegistryError> registry_declare_type(ToolboxRegistry& registry,
                                                                      std::string_view name) {
  if (auto ok = validate_type_name(name); !ok) {
    return std::unexpected(
        RegistryError{RegistryError::Kind::InvalidName, std::string(name), ok.error(), 0});
  }
  if (auto it = registry.names.find(name); it != registry.names.end()) {
    return std::unexpected(RegistryError{RegistryError::Kind::DataAlreadyRegistered,
                                         std::string(name), IdentifierError::Empty, it->second});
  }
  registry.types.push_back(TypeEntry{std::string(name), {}});
  auto index = static_cast<ScalarDataTypeIdx>(registry.types.size());
  registry.names.emplace(std::string(name), index);
  return index;
}

std::expected<void, RegistryError> registry_declare_alias(ToolboxRegistry& registry,
                                                          std::string_view alias,
                                                          ScalarDataTypeIdx index) {
  if (auto ok = validate_type_name(alias); !ok) {
    return std::unexpected(
        RegistryError{RegistryError::Kind::InvalidName, std::string(alias), ok.error(), 0});
  }
  registry.aliases.insert_or_assign(std::string(alias), index);
  return {};
}

namespace {
// Trait operations only see indices the registry handed out; anything else is a bug.
void check_index(const ToolboxRegistry& registry, ScalarDataTypeIdx index) {
  if (index == 0 || index > registry.types.size()) {
    invariant_failed(fmt::format("data type index {} was never registered", index));
  }
}
}  // namespace

void registry_add_type_trait(ToolboxRegistry& registry, ScalarDataTypeIdx index,
                             std::string_view trait) {
  check_index(registry, index);
  registry.types[index - 1].traits.emplace(trait);
}

bool registry_type_implements(const ToolboxRegistry& registry, ScalarDataTypeIdx index,
                              std::string_view trait) {
  check_index(registry, index);
  const auto& traits = registry.types[index - 1].traits;
  return traits.find(trait) != traits.end();
}

const StringSet& registry_type_traits(const ToolboxRegistry& registry, ScalarDataTypeIdx index) {
  check_index(registry, index);
  return registry.types[index - 1].traits;
}

std::optional<std::string_view> registry_type_name(const ToolboxRegistry& registry,
                                                   ScalarDataTypeIdx index) {
  if (index == 0 || index > registry.types.size()) return std::nullopt;
  return std::string_view(registry.types[index - 1].name);
}

std::optional<PinDataType> resolve_type_name(const ToolboxRegistry& registry,
                                             const DataTypeRef& type) {
  if (std::holds_alternative<TypeRefFlow>(type)) return PinFlow{};
  if (const auto* w = std::get_if<TypeRefWildcard>(&type))
    return PinWildcard{w->index, w->container};
  const auto& data = std::get<TypeRefData>(type);
  if (auto it = registry.names.find(data.name); it != registry.names.end()) {
    return PinConcrete{it->second, data.container};
  }
  if (auto it = registry.aliases.find(data.name); it != registry.aliases.end()) {
    return PinConcrete{it->second, data.container};
  }
  return std::nullopt;
}

std::optional<DataTypeRef> type_name_of(const ToolboxRegistry& registry, const PinDataType& type) {
  if (std::holds_alternative<PinFlow>(type)) return TypeRefFlow{};
  if (const auto* w = std::get_if<PinWildcard>(&type)) return TypeRefWildcard{w->container, w->idx};
  const auto& concrete = std::get<PinConcrete>(type);
  auto name = registry_type_name(registry, concrete.scalar);
  if (!name) return std::nullopt;
  return TypeRefData{std::string(*name), concrete.container};
}

}  // namespace exec_graph_toolbox
