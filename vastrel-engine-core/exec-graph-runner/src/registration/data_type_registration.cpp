#include "exec_graph_runner/registration/data_type_registration.hpp"

#include <fmt/format.h>

#include "exec_graph_runner/builtin/structs.hpp"
#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/identifiers.hpp"

namespace exec_graph_runner::registration::detail {

namespace tb = exec_graph_toolbox;

std::string registry_error_debug(const tb::RegistryError& error) {
  if (error.kind == tb::RegistryError::Kind::DataAlreadyRegistered) {
    return fmt::format("DataAlreadyRegistered {{ id: ScalarDataTypeId({}), name: \"{}\" }}",
                       error.index, error.name);
  }
  const char* fault =
      error.identifier_error == tb::IdentifierError::Empty ? "Empty" : "InvalidCharacter";
  return fmt::format("InvalidName {{ name: \"{}\", err: {} }}", error.name, fault);
}

ScalarDataTypeId declare_or_stop(Registry& registry, std::string_view name) {
  auto id = tb::registry_declare_type(registry.types(), name);
  if (!id) {
    tb::invariant_failed(fmt::format("called `Result::unwrap()` on an `Err` value: {}",
                                     registry_error_debug(id.error())));
  }
  return *id;
}

void subtype_not_registered() { tb::invariant_failed("subtype not registered"); }

void register_struct_nodes(Registry& registry, ScalarDataTypeId id, std::string_view name,
                           const TypeTable* native) {
  const TypeInfo& reflected = native->type_info();
  if (reflected.kind != ReflectKind::Struct) return;
  std::vector<StructField> fields;
  fields.reserve(reflected.fields.size());
  for (const FieldInfo& field : reflected.fields) {
    std::optional<TypeId> field_type =
        field.type != nullptr ? field.type->concrete_type_id() : std::nullopt;
    std::optional<PinDataType> data_type =
        field_type ? registry.data_type_of(*field_type) : std::nullopt;
    if (!data_type) subtype_not_registered();
    fields.emplace_back(field.name, *data_type);
  }
  if (fields.empty()) return;

  StructFields shared = share_struct_fields(std::move(fields));
  builtin::StructNodeInfo info{std::string(name), concrete(id), shared};

  NodeType make_docs = builtin::struct_make_docs(info);
  NodeType& make = registry.register_node(struct_make_node_id(name),
                                          built_alike(std::make_unique<StructMakeNode>(info, native)));
  make.apply_docs(std::move(make_docs));
  make.set_category(CoreCategory::Utilities_Struct);

  NodeType break_docs = builtin::struct_break_docs(info);
  NodeType& broken = registry.register_node(struct_break_node_id(name),
                                            built_alike(std::make_unique<builtin::StructBreakNode>(info)));
  broken.apply_docs(std::move(break_docs));
  broken.set_category(CoreCategory::Utilities_Struct);

  DataTypeDocs* docs = registry.data_type_docs_of_mut(id);
  if (docs == nullptr) unwrap_none("documentation of the new data type");
  docs->kind = data_type_kind::Structure{shared};
}

}  // namespace exec_graph_runner::registration::detail
