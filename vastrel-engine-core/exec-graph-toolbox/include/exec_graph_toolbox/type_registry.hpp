#pragma once
// The table of data type names inside the engine registry: indices, names,
// aliases and trait names per type, and the conversion between a pin type text
// (`DataTypeRef`) and the compact `PinDataType`.
//
// No lock of its own: the engine registry's lock guards every access.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "exec_graph_toolbox/identifiers.hpp"

namespace exec_graph_toolbox {

// Index of a registered data type, counted from 1; 0 is never registered.
using ScalarDataTypeIdx = uint32_t;

// Compact type of an actual pin.
struct PinFlow {
  bool operator==(const PinFlow&) const = default;
};
struct PinWildcard {
  uint8_t idx = 0;
  PinContainer container = PinContainer::Single;
  bool operator==(const PinWildcard&) const = default;
};
struct PinConcrete {
  ScalarDataTypeIdx scalar = 0;
  PinContainer container = PinContainer::Single;
  bool operator==(const PinConcrete&) const = default;
};
using PinDataType = std::variant<PinFlow, PinWildcard, PinConcrete>;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct TypeEntry {
  std::string name;
  StringSet traits;
};

struct RegistryError {
  enum class Kind : uint8_t { InvalidName, DataAlreadyRegistered };
  Kind kind = Kind::InvalidName;
  std::string name;
  IdentifierError identifier_error = IdentifierError::Empty;  // InvalidName only
  ScalarDataTypeIdx index = 0;                                // DataAlreadyRegistered only
  std::string message() const;
};

struct ToolboxRegistry {
  StringMap<ScalarDataTypeIdx> names;
  std::vector<TypeEntry> types;  // entry k-1 belongs to index k
  StringMap<ScalarDataTypeIdx> aliases;

  static ToolboxRegistry with_capacity(size_t n);
};

std::expected<ScalarDataTypeIdx, RegistryError> registry_declare_type(ToolboxRegistry& registry,
                                                                      std::string_view name);
// A later alias of the same name wins; the index is not checked.
std::expected<void, RegistryError> registry_declare_alias(ToolboxRegistry& registry,
                                                          std::string_view alias,
                                                          ScalarDataTypeIdx index);
// The index must be one that registry_declare_type handed out (else the process stops).
void registry_add_type_trait(ToolboxRegistry& registry, ScalarDataTypeIdx index,
                             std::string_view trait);
bool registry_type_implements(const ToolboxRegistry& registry, ScalarDataTypeIdx index,
                              std::string_view trait);
const StringSet& registry_type_traits(const ToolboxRegistry& registry, ScalarDataTypeIdx index);
// The registered name, or nothing for an index outside 1..count.
std::optional<std::string_view> registry_type_name(const ToolboxRegistry& registry,
                                                   ScalarDataTypeIdx index);

std::optional<PinDataType> resolve_type_name(const ToolboxRegistry& registry,
                                             const DataTypeRef& type);
std::optional<DataTypeRef> type_name_of(const ToolboxRegistry& registry, const PinDataType& type);

}  // namespace exec_graph_toolbox
