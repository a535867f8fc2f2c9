#include "vastrel_engine/engine/registry.hpp"

namespace vastrel_engine {

Registry Registry::init() {
  VSR_Registry* handle = VSR_Registry_init();
  if (handle == nullptr) {
    fatal("the engine's built-in registry failed: " + last_engine_error().display());
  }
  return Registry(handle);
}

Registry Registry::adopt(VSR_Registry* handle) {
  if (handle == nullptr) fatal("registry handle is null");
  return Registry(handle);
}

std::optional<FfiDataType> Registry::type_id(std::string_view name) const {
  const FfiDataType type = VSR_Registry_get_type_id(raw(), engine_text(name).c_str());
  if (type == 0) return std::nullopt;
  return type;
}

std::optional<OpaqueDataSeed> Registry::data_seed(FfiDataType type) const {
  VSR_OpaqueDataSeed* seed = VSR_Registry_get_data_seed(raw(), type);
  if (seed == nullptr) return std::nullopt;
  return OpaqueDataSeed(seed);
}

EngineResult<void> Registry::register_macro(std::string_view description) const {
  auto text = checked_text(description);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!VSR_Registry_register_macro(raw(), text->c_str())) {
    return std::unexpected(last_engine_error());
  }
  return {};
}

void Registry::add_network_nodes() const { VSR_Registry_add_network_nodes(raw()); }

EngineResult<FfiDataType> Registry::register_opaque_type(
    const OpaqueDataTypeDescription& type) const {
  VSR_OpaqueDataType* description = VSR_OpaqueDataType_new(engine_text(type.id).c_str());
  if (type.description) {
    VSR_OpaqueDataType_set_description(description, engine_text(*type.description).c_str());
  }
  VSR_OpaqueDataType_set_default(description, type.default_fn);
  VSR_OpaqueDataType_set_serialize(description, type.serialize_fn);
  VSR_OpaqueDataType_set_deserialize(description, type.deserialize_fn);
  VSR_OpaqueDataType_set_debug(description, type.debug_fn);
  VSR_OpaqueDataType_set_dispose(description, type.dispose_fn);
  // Taken over by the engine on success and on failure.
  const FfiDataType descriptor = VSR_Registry_register_opaque_type(raw(), description);
  if (descriptor == 0) return std::unexpected(last_engine_error());
  return descriptor;
}

EngineResult<VSR_PinSchema> to_engine_pin_schema(const PinSchema& schema) {
  static constexpr std::uint8_t kind_codes[] = {19, 20, 18, 17, 16};
  if (schema.kind > 4) return std::unexpected(EngineError::from_message("invalid pin kind"));
  const bool concrete = schema.kind == 4;
  VSR_PinSchema record{};
  record.data_type = concrete ? schema.data_type : 0;
  record.kind = kind_codes[schema.kind];
  if (concrete) {
    const bool known = schema.container >= 1 && schema.container <= 3;
    record.container = static_cast<std::uint8_t>(32 + (known ? schema.container : 0));
  } else if (schema.container <= 3) {
    record.container = static_cast<std::uint8_t>(32 + schema.container);
  } else {
    // The engine does not check this byte; refuse what it could not mean.
    return std::unexpected(EngineError::from_message("invalid container"));
  }
  // The two bytes after the container, in the order the simulator's node kinds were
  // written against: the const flag as 48/49, then the count.
  record.count = schema.is_const ? 49 : 48;
  record.is_const = schema.count;
  return record;
}

void NodeTypeDescription::set_label(std::string_view label) {
  VSR_NodeType_set_label(raw(), engine_text(label).c_str());
}

void NodeTypeDescription::set_description(std::string_view help) {
  VSR_NodeType_set_description(raw(), engine_text(help).c_str());
}

void NodeTypeDescription::add_input(FfiDataType type, std::string_view name,
                                    std::string_view help) {
  VSR_NodeType_add_input(raw(), type, engine_text(name).c_str(), engine_text(help).c_str());
}

void NodeTypeDescription::add_output(FfiDataType type, std::string_view name,
                                     std::string_view help) {
  VSR_NodeType_add_output(raw(), type, engine_text(name).c_str(), engine_text(help).c_str());
}

EngineResult<void> NodeTypeDescription::add_input_schema(const PinSchema& schema,
                                                         std::string_view name,
                                                         std::string_view help) {
  auto record = to_engine_pin_schema(schema);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!VSR_NodeType_add_input_schema(raw(), &*record, engine_text(name).c_str(),
                                     engine_text(help).c_str())) {
    return std::unexpected(last_engine_error());
  }
  return {};
}

EngineResult<RegistryInfo> RegistryInfo::init(const Registry& registry,
                                              std::optional<std::string_view> name) {
  std::optional<std::string> text;
  if (name) {
    auto checked = checked_text(*name);
    if (!checked) return std::unexpected(std::move(checked.error()));
    text = *std::move(checked);
  }
  VSR_RegistryInfo* info = VSR_RegistryInfo_init(registry.raw(), text ? text->c_str() : nullptr);
  if (info == nullptr) return std::unexpected(last_engine_error());
  return RegistryInfo(info);
}

EngineResult<RegistryInfo> RegistryInfo::merge(RegistryInfo first, RegistryInfo second) {
  VSR_RegistryInfo* merged =
      VSR_RegistryInfo_merge(first.handle_.release(), second.handle_.release());
  if (merged == nullptr) return std::unexpected(last_engine_error());
  return RegistryInfo(merged);
}

std::string RegistryInfo::save() const {
  auto text = take_engine_string(VSR_RegistryInfo_save(raw()));
  if (!text) fatal("registry description could not be saved");
  return *std::move(text);
}

}  // namespace vastrel_engine
