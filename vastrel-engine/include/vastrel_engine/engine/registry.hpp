// The engine's node registry, node type descriptions and their pins, registry descriptions
// for graph editors, opaque data type descriptions and the plug-in registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vastrel_engine.h"
#include "vastrel_engine/engine/completion.hpp"
#include "vastrel_engine/engine/data.hpp"
#include "vastrel_engine/engine/error.hpp"
#include "vastrel_engine/engine/handle.hpp"

namespace vastrel_engine {

struct NodeKind;
class AsyncRuntime;

// A data type descriptor (VSR_FfiDataType); 0 names no type.
using FfiDataType = std::uint64_t;

// An opaque data type the simulator registers: the id and the C callbacks of its type.
struct OpaqueDataTypeDescription {
  std::string id;
  std::optional<std::string> description = std::nullopt;
  VSR_OpaqueDefaultFn default_fn = nullptr;
  VSR_OpaqueSerializeFn serialize_fn = nullptr;
  VSR_OpaqueDeserializeFn deserialize_fn = nullptr;
  VSR_OpaqueDebugFn debug_fn = nullptr;
  VSR_OpaqueDisposeFn dispose_fn = nullptr;
};

// Shared handle on an engine node registry; copies share the registry (VSR_Registry_clone).
class Registry {
 public:
  // A new registry with the engine's built-in node and data types.
  static Registry init();
  // Takes one count over (null is a broken invariant).
  static Registry adopt(VSR_Registry* handle);

  std::optional<FfiDataType> type_id(std::string_view name) const;
  std::optional<OpaqueDataSeed> data_seed(FfiDataType type) const;
  EngineResult<void> register_macro(std::string_view description) const;
  // Does nothing: the engine's network node types are built in.
  void add_network_nodes() const;
  // Registers a simulator node type with its callbacks (node.hpp).
  EngineResult<void> register_node(NodeKind kind) const;
  EngineResult<FfiDataType> register_opaque_type(const OpaqueDataTypeDescription& type) const;

  // The address of the handle, as the engine's registry exports take it.
  VSR_Registry* const* raw() const { return handle_.address(); }

 private:
  explicit Registry(VSR_Registry* handle) : handle_(handle) {}
  detail::SharedHandle<VSR_Registry, VSR_Registry_clone, VSR_Registry_free> handle_;
};

// An input pin given by kind. Kinds 0, 1, 2 (wildcard), 3 and 4 (concrete data type).
struct PinSchema {
  std::uint8_t kind = 4;
  FfiDataType data_type = 0;  // concrete kind only
  std::uint8_t container = 0;
  bool is_const = false;
  std::uint8_t count = 1;
};
// The engine's 16-byte record for a pin schema; a kind above 4, or a container above 3 for
// the non-concrete kinds, is refused.
EngineResult<VSR_PinSchema> to_engine_pin_schema(const PinSchema& schema);

// A node type being described; owned until the registry takes it over.
class NodeTypeDescription {
 public:
  NodeTypeDescription(VSR_NodeType* handle, const Registry& registry)
      : handle_(handle), registry_(&registry) {}
  void set_label(std::string_view label);
  void set_description(std::string_view help);
  void add_input(FfiDataType type, std::string_view name, std::string_view help);
  void add_output(FfiDataType type, std::string_view name, std::string_view help);
  EngineResult<void> add_input_schema(const PinSchema& schema, std::string_view name,
                                      std::string_view help);
  // Descriptor lookups while describing ("flow", "boolean", "float", ...).
  std::optional<FfiDataType> type_id(std::string_view name) const {
    return registry_->type_id(name);
  }
  const Registry& registry() const { return *registry_; }

  VSR_NodeType* raw() const { return handle_.get(); }
  // Hands the description over (to VSR_Registry_register_node).
  VSR_NodeType* release() { return handle_.release(); }

 private:
  detail::UniqueHandle<VSR_NodeType, VSR_NodeType_free> handle_;
  const Registry* registry_;
};

// A registry description for graph editors; owned, move-only.
class RegistryInfo {
 public:
  static EngineResult<RegistryInfo> init(const Registry& registry,
                                         std::optional<std::string_view> name);
  // Both descriptions are taken over by the engine. The engine refuses a merge conflict
  // with an error rather than a description.
  static EngineResult<RegistryInfo> merge(RegistryInfo first, RegistryInfo second);

  // The description as JSON text.
  std::string save() const;
  VSR_RegistryInfo* raw() const { return handle_.get(); }

 private:
  explicit RegistryInfo(VSR_RegistryInfo* handle) : handle_(handle) {}
  detail::UniqueHandle<VSR_RegistryInfo, VSR_RegistryInfo_free> handle_;
};

#if VASTREL_ENGINE_HAS_PLUGIN_REGISTRY
// Shared handle on the engine's list of plug-in sources.
class PluginRegistry {
 public:
  static PluginRegistry create();

  // Start-up only: these block on the plug-in registry's lock.
  void add_dylib(std::string_view path) const;
  void add_http(std::string_view address) const;
  EngineResult<void> load_all_sync(const Registry& registry) const;
#if VASTREL_ENGINE_HAS_AGENTS
  Completion<void> load_all(const Registry& registry, const AsyncRuntime& runtime) const;
#endif

  VSR_PluginRegistry* const* raw() const { return handle_.address(); }

 private:
  explicit PluginRegistry(VSR_PluginRegistry* handle) : handle_(handle) {}
  detail::SharedHandle<VSR_PluginRegistry, VSR_PluginRegistry_clone, VSR_PluginRegistry_free>
      handle_;
};
#endif

}  // namespace vastrel_engine
