#include "exec_graph_runner/builtin/structs.hpp"

#include <memory>
#include <vector>

#include "exec_graph_runner/builtin/bitmasks.hpp"
#include "exec_graph_runner/builtin/enums.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/node_kinds/struct_node_docs.hpp"

namespace exec_graph_runner::builtin {

namespace {

// Values are immutable once shared, so a field takes the input's own handle: as good as a
// copy, and the value keeps its concrete type.
Data field_value_of(DataRef structure, const Data& whole, std::string_view name) {
  if (whole.table() == type_table<DynamicStruct>()) {
    const auto* dynamic = static_cast<const DynamicStruct*>(whole.value());
    for (const auto& [field_name, value] : dynamic->fields) {
      if (field_name == name) return value.clone();
    }
    return {};
  }
  DataRef field = structure.field(name);
  if (!field) return {};
  return field.clone_value();
}

StructNodeInfo struct_info(const UserTypeInfo& info) {
  const auto* structure = std::get_if<data_type_kind::Structure>(&info.definition);
  if (structure == nullptr)
    exec_graph_toolbox::invariant_failed("structure node of a non-structure");
  return StructNodeInfo{info.name, info.type_ref, structure->fields};
}

const EnumVariants& variants_of(const UserTypeInfo& info) {
  if (const auto* e = std::get_if<data_type_kind::Enumeration>(&info.definition))
    return e->variants;
  if (const auto* b = std::get_if<data_type_kind::Bitmask>(&info.definition)) return b->flags;
  exec_graph_toolbox::invariant_failed("enumeration node of a type without variants");
}

}  // namespace

NodeType struct_make_docs(const StructNodeInfo& info) {
  return struct_constructor_docs(info.type_name, *info.fields);
}

NodeType struct_break_docs(const StructNodeInfo& info) {
  const std::string display = struct_type_label(info.type_name);
  NodeType docs;
  for (const StructField& field : *info.fields) {
    docs.add_output(field.name, field.description.value_or(std::string()));
  }
  docs.set_label("Break " + display);
  docs.set_description("Breaks " + display + " into its components.");
  docs.add_input("Value", "");
  return docs;
}

Signature DynamicStructMakeNode::signature(const Registry&) const {
  Signature s;
  for (const StructField& field : *info_.fields) s.inputs.push_back(pins::data(field.data_type));
  s.outputs = {pins::data(info_.own_type)};
  return s;
}

Result<NodeInstance> DynamicStructMakeNode::build(BuildContext&) const {
  return sync_instance(make_node_runner(
      [fields = info_.fields](RunContext& ctx) { return run_dynamic_struct_make(fields, ctx); }));
}

Signature StructBreakNode::signature(const Registry&) const {
  Signature s;
  s.inputs = {pins::data(info_.own_type)};
  for (const StructField& field : *info_.fields) s.outputs.push_back(pins::data(field.data_type));
  return s;
}

Result<NodeInstance> StructBreakNode::build(BuildContext&) const {
  return sync_instance(make_node_runner(
      [fields = info_.fields](RunContext& ctx) { return run_struct_break(fields, ctx); }));
}

Result<void> run_dynamic_struct_make(const StructFields& fields, RunContext& ctx) {
  DynamicStruct structure;
  structure.fields.reserve(fields->size());
  for (std::size_t i = 0; i < fields->size(); ++i) {
    Result<const Data*> value = ctx.input(i);
    if (!value) return std::unexpected(std::move(value.error()));
    structure.insert((*fields)[i].name, (*value)->clone());
  }
  return ctx.set_output_value<DynamicStruct>(0, std::move(structure));
}

Result<void> run_struct_break(const StructFields& fields, RunContext& ctx) {
  Result<const Data*> input = ctx.input(0);
  if (!input) return std::unexpected(std::move(input.error()));
  const Data& whole = **input;
  if (whole.ref().kind() != ReflectKind::Struct) return exec_graph_toolbox::fail(kExpectedStruct);
  std::vector<Data> values;
  values.reserve(fields->size());
  for (const StructField& field : *fields) {
    Data value = field_value_of(whole.ref(), whole, field.name);
    if (value.is_null()) return exec_graph_toolbox::fail(kFieldNotFound);
    values.push_back(std::move(value));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto stored = ctx.set_output(i, std::move(values[i])); !stored) return stored;
  }
  return {};
}

void install_custom_type_nodes(UserTypeSupport& support) {
  support.struct_make = {
      [](const UserTypeInfo& info) -> std::unique_ptr<NodeDef> {
        return std::make_unique<DynamicStructMakeNode>(struct_info(info));
      },
      [](const UserTypeInfo& info) { return struct_make_docs(struct_info(info)); }};
  support.struct_break = {
      [](const UserTypeInfo& info) -> std::unique_ptr<NodeDef> {
        return std::make_unique<StructBreakNode>(struct_info(info));
      },
      [](const UserTypeInfo& info) { return struct_break_docs(struct_info(info)); }};
  support.enum_switch = {
      [](const UserTypeInfo& info) -> std::unique_ptr<NodeDef> {
        return std::make_unique<EnumSwitchNode>(info.name, info.type_ref, variants_of(info));
      },
      [](const UserTypeInfo& info) {
        return enum_switch_docs(EnumSwitchNode(info.name, info.type_ref, variants_of(info)));
      }};
  support.bitmask_make = {
      [](const UserTypeInfo& info) -> std::unique_ptr<NodeDef> {
        return std::make_unique<BitmaskMakeNode>(info.name, info.type_ref, variants_of(info));
      },
      [](const UserTypeInfo& info) {
        return bitmask_make_docs(BitmaskMakeNode(info.name, info.type_ref, variants_of(info)));
      }};
  support.bitmask_break = {
      [](const UserTypeInfo& info) -> std::unique_ptr<NodeDef> {
        return std::make_unique<BitmaskBreakNode>(info.name, info.type_ref, variants_of(info));
      },
      [](const UserTypeInfo& info) {
        return bitmask_break_docs(BitmaskBreakNode(info.name, info.type_ref, variants_of(info)));
      }};
}

}  // namespace exec_graph_runner::builtin
