#include "exec_graph_runner/registration/struct_value_nodes.hpp"

#include <fmt/format.h>

#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/node_kinds/struct_node_docs.hpp"
#include "exec_graph_runner/values/value_types.hpp"

namespace exec_graph_runner::registration {

std::string struct_make_node_id(std::string_view type_name) {
  return fmt::format("struct/{}/make", type_name);
}

std::string struct_break_node_id(std::string_view type_name) {
  return fmt::format("struct/{}/break", type_name);
}

NodeType struct_value_break_docs(std::string_view type_name, const StructFields& fields) {
  const std::string label = struct_type_label(type_name);
  NodeType docs;
  docs.set_label(fmt::format("Break {}", label));
  docs.set_description(fmt::format("Breaks {} into its components.", label));
  docs.add_input("Value", "");
  for (const StructField& field : *fields) {
    docs.add_output(field.name, field.description.value_or(""));
  }
  return docs;
}

Signature StructMakeNode::signature(const Registry&) const {
  Signature signature;
  for (const StructField& field : *info_.fields) {
    signature = exec_graph_toolbox::signature_input(std::move(signature), field.data_type);
  }
  return exec_graph_toolbox::signature_output(std::move(signature), info_.own_type);
}

Result<NodeInstance> StructMakeNode::build(BuildContext&) const {
  return sync_instance(make_node_runner([fields = info_.fields, native = native_](RunContext& ctx) {
    return run_struct_make(fields, native, ctx);
  }));
}

Result<void> run_struct_make(const StructFields& fields, const TypeTable* native, RunContext& ctx) {
  DynamicStruct value{native, {}};
  value.fields.reserve(fields->size());
  for (std::size_t i = 0; i < fields->size(); ++i) {
    Result<const Data*> input = ctx.input(i);
    if (!input) return std::unexpected(std::move(input.error()));
    value.fields.emplace_back((*fields)[i].name, (*input)->clone());
  }
  Data rebuilt = native->from_reflect(DataRef::of(value));
  if (rebuilt.is_null()) return exec_graph_toolbox::fail("invalid type");
  return ctx.set_output(0, std::move(rebuilt));
}

}  // namespace exec_graph_runner::registration
