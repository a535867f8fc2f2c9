// User-defined data types: identifier allocation, declaration, and the structure,
// enumeration and bit-mask registrations.
//
// Every check that can fail runs before the first change, so a refused registration
// leaves the registry exactly as it was.

#include <fmt/format.h>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_toolbox/identifiers.hpp"

namespace exec_graph_runner {

namespace tb = exec_graph_toolbox;

namespace {

Error registry_error(const tb::RegistryError& error) { return Error(error.message()); }

std::string struct_make_id(std::string_view name) { return fmt::format("struct/{}/make", name); }
std::string struct_break_id(std::string_view name) { return fmt::format("struct/{}/break", name); }
std::string enum_switch_id(std::string_view name) { return fmt::format("enum/{}/switch", name); }
std::string bitmask_make_id(std::string_view name) { return fmt::format("bitmask/{}/make", name); }
std::string bitmask_break_id(std::string_view name) {
  return fmt::format("bitmask/{}/break", name);
}

// A field's type has the record, or is an array of a type that has it: the structure's
// records then go over such arrays element by element.
template <class Impl>
bool field_has_impl(const Registry& registry, const PinDataType& type) {
  if (registry.get_impl<Impl>(type) != nullptr) return true;
  const auto* c = std::get_if<tb::PinConcrete>(&type);
  return c != nullptr && c->container == PinContainer::Array &&
         registry.get_impl<Impl>(concrete(c->scalar)) != nullptr;
}

}  // namespace

Result<ScalarDataTypeId> Registry::allocate_type_id(std::string_view name) {
  auto id = tb::registry_declare_type(types_, name);
  if (!id) return std::unexpected(registry_error(id.error()));
  return *id;
}

// Checks a declaration without changing anything; gives the wanted identifier, or 0 when
// one is to be allocated for the name.
Result<ScalarDataTypeId> Registry::resolve_wanted(const std::optional<PinDataType>& wanted,
                                                  std::string_view name) const {
  if (!wanted) {
    if (auto valid = tb::validate_type_name(name); !valid) {
      return tb::fail(
          fmt::format("invalid name `{}`: `{}`", name, tb::identifier_error_text(valid.error())));
    }
    if (types_.names.contains(name)) {
      return tb::fail(fmt::format("data type `{}` already registered", name));
    }
    return 0u;
  }
  if (std::holds_alternative<tb::PinFlow>(*wanted)) {
    return tb::fail(std::string(tb::type_name_error_text(tb::TypeNameError::UnexpectedFlow)));
  }
  if (std::holds_alternative<tb::PinWildcard>(*wanted)) {
    return tb::fail(std::string(tb::type_name_error_text(tb::TypeNameError::UnexpectedWildcard)));
  }
  const auto& concrete_type = std::get<tb::PinConcrete>(*wanted);
  if (concrete_type.container != PinContainer::Single) {
    return tb::fail(std::string(tb::type_name_error_text(tb::TypeNameError::InvalidContainer)));
  }
  // A wanted identifier comes from a host: it must be one this registry handed out for
  // this very name, and not declared yet.
  ScalarDataTypeId id = concrete_type.scalar;
  auto row_name = tb::registry_type_name(types_, id);
  if (!row_name) return tb::fail(fmt::format("data type id {} was not allocated", id));
  if (*row_name != name) {
    return tb::fail(
        fmt::format("data type id {} was allocated for `{}`, not `{}`", id, *row_name, name));
  }
  if (data_type_docs_.contains(id)) {
    return tb::fail(fmt::format("data type `{}` already registered", name));
  }
  return id;
}

// A field holds a value of a data type this registry knows (registered, or reserved for a
// type still to come); a flow, a wildcard, an unknown index or the structure itself would
// give make and break nodes that no graph or description can use.
Result<void> Registry::check_struct_fields(const std::vector<StructField>& fields,
                                           ScalarDataTypeId own) const {
  for (const StructField& field : fields) {
    if (std::holds_alternative<tb::PinFlow>(field.data_type)) {
      return tb::fail(fmt::format("struct field `{}` cannot be a flow", field.name));
    }
    if (std::holds_alternative<tb::PinWildcard>(field.data_type)) {
      return tb::fail(fmt::format("struct field `{}` cannot be a wildcard", field.name));
    }
    ScalarDataTypeId index = std::get<tb::PinConcrete>(field.data_type).scalar;
    if (own != 0 && index == own) {
      return tb::fail(fmt::format("struct field `{}` cannot hold its own structure", field.name));
    }
    if (!tb::registry_type_name(types_, index)) {
      return tb::fail(
          fmt::format("struct field `{}` has the unknown data type id {}", field.name, index));
    }
  }
  return {};
}

Result<void> Registry::check_free_node_ids(std::span<const std::string> ids) const {
  for (const auto& id : ids) {
    if (nodes_.contains(id))
      return tb::fail(fmt::format("node with name `{}` already registered", id));
  }
  return {};
}

Result<ScalarDataTypeId> Registry::declare_data_type(const std::optional<PinDataType>& wanted,
                                                     std::string_view name,
                                                     std::string_view description,
                                                     DataTypeCategory category) {
  auto id = resolve_wanted(wanted, name);
  if (!id) return id;
  if (*id == 0) {
    auto allocated = allocate_type_id(name);
    if (!allocated) return allocated;
    id = *allocated;
  }
  set_data_type_docs(*id, DataTypeDocs::make(name, category).set_description(description));
  return *id;
}

void Registry::register_user_node(const std::string& id,
                                  const UserTypeSupport::NodeFactory& factory,
                                  const UserTypeInfo& info, CoreCategory category) {
  if (!factory.make_node) return;
  NodeType& docs = register_node(id, built_alike(factory.make_node(info)));
  if (factory.docs) docs.apply_docs(factory.docs(info));
  docs.set_category(category);
}

Result<ScalarDataTypeId> Registry::register_struct_type(const std::optional<PinDataType>& wanted,
                                                        std::string_view name,
                                                        std::string_view description,
                                                        std::vector<StructField> fields,
                                                        DataTypeCategory category) {
  auto checked = resolve_wanted(wanted, name);
  if (!checked) return checked;
  if (auto valid = check_struct_fields(fields, *checked); !valid) {
    return std::unexpected(valid.error());
  }
  const std::string node_ids[] = {struct_make_id(name), struct_break_id(name)};
  if (auto free = check_free_node_ids(node_ids); !free) return std::unexpected(free.error());

  auto id = declare_data_type(wanted, name, description, category);
  if (!id) return id;  // cannot happen after the checks above

  StructFields shared = share_struct_fields(std::move(fields));
  UserTypeInfo info{std::string(name), concrete(*id), data_type_kind::Structure{shared}};
  const auto& support = user_type_support_;
  register_user_node(node_ids[0], support.struct_make, info, CoreCategory::Utilities_Struct);
  register_user_node(node_ids[1], support.struct_break, info, CoreCategory::Utilities_Struct);

  DataTypeDocs* docs = data_type_docs_of_mut(*id);
  if (docs == nullptr) tb::invariant_failed("declared data type has no docs");
  docs->kind = data_type_kind::Structure{shared};

  bool with_default = true;
  bool with_serialize = true;
  bool with_deserialize = true;
  for (const auto& field : *shared) {
    with_default = with_default && field_has_impl<DefaultImpl>(*this, field.data_type);
    with_serialize = with_serialize && field_has_impl<SerializeImpl>(*this, field.data_type);
    with_deserialize = with_deserialize && field_has_impl<DeserializeImpl>(*this, field.data_type);
  }
  if (support.struct_records) {
    support.struct_records(*this, info, with_default, with_serialize, with_deserialize);
  }
  return *id;
}

Result<ScalarDataTypeId> Registry::register_enum_type(const std::optional<PinDataType>& wanted,
                                                      std::string_view name,
                                                      std::string_view description,
                                                      std::vector<EnumVariant> variants,
                                                      DataTypeCategory category) {
  auto shared = build_enumeration(std::move(variants));
  if (!shared) return std::unexpected(std::move(shared.error()));
  if (auto checked = resolve_wanted(wanted, name); !checked) return checked;
  const std::string node_ids[] = {enum_switch_id(name)};
  if (auto free = check_free_node_ids(node_ids); !free) return std::unexpected(free.error());

  auto id = declare_data_type(wanted, name, description, category);
  if (!id) return id;

  PinDataType type = concrete(*id);
  UserTypeInfo info{std::string(name), type, data_type_kind::Enumeration{*shared}};
  const auto& support = user_type_support_;
  insert_impl(type, EnumMarker{});
  if (support.enum_operator_records) support.enum_operator_records(*this, info);
  register_user_node(node_ids[0], support.enum_switch, info, CoreCategory::Utilities_Enum);

  DataTypeDocs* docs = data_type_docs_of_mut(*id);
  if (docs == nullptr) tb::invariant_failed("declared data type has no docs");
  docs->kind = data_type_kind::Enumeration{*shared};
  docs->theme = Theme::Green;

  if (support.enum_value_records) support.enum_value_records(*this, info);
  return *id;
}

Result<ScalarDataTypeId> Registry::register_bitmask_type(const std::optional<PinDataType>& wanted,
                                                         std::string_view name,
                                                         std::string_view description,
                                                         std::vector<EnumVariant> flags,
                                                         DataTypeCategory category) {
  auto shared = build_enumeration(std::move(flags));
  if (!shared) return std::unexpected(std::move(shared.error()));
  if (auto checked = resolve_wanted(wanted, name); !checked) return checked;
  const std::string node_ids[] = {bitmask_make_id(name), bitmask_break_id(name)};
  if (auto free = check_free_node_ids(node_ids); !free) return std::unexpected(free.error());

  auto id = declare_data_type(wanted, name, description, category);
  if (!id) return id;

  PinDataType type = concrete(*id);
  UserTypeInfo info{std::string(name), type, data_type_kind::Bitmask{*shared}};
  const auto& support = user_type_support_;
  insert_impl(type, BitmaskMarker{});
  if (support.bitmask_operator_records) support.bitmask_operator_records(*this, info);
  register_user_node(node_ids[0], support.bitmask_make, info, CoreCategory::Utilities_Bitmask);
  register_user_node(node_ids[1], support.bitmask_break, info, CoreCategory::Utilities_Bitmask);

  DataTypeDocs* docs = data_type_docs_of_mut(*id);
  if (docs == nullptr) tb::invariant_failed("declared data type has no docs");
  docs->kind = data_type_kind::Bitmask{*shared};
  docs->theme = Theme::Lime;

  if (support.bitmask_value_records) support.bitmask_value_records(*this, info);
  return *id;
}

}  // namespace exec_graph_runner
