#include "exec_graph_runner/builtin/enums.hpp"

#include <cstdint>

#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/node_kinds/struct_node_docs.hpp"

namespace exec_graph_runner::builtin {

namespace custom_detail {

PinDataType i64_type(const Registry& registry) {
  return registered_type<std::int64_t>(registry, "i64");
}

PinDataType bool_type(const Registry& registry) {
  return registered_type<bool>(registry, "boolean");
}

std::string marker_trait_name(const Registry& registry, const GraphTraitId& trait) {
  std::optional<std::string_view> name = registry.get_trait_name(trait);
  if (!name)
    exec_graph_toolbox::invariant_failed("custom type nodes: trait name is not registered");
  return std::string(*name);
}

namespace {
const DataTypeDocs* concrete_docs(const Registry& registry, const PinDataType& type) {
  const auto* plain = std::get_if<exec_graph_toolbox::PinConcrete>(&type);
  if (plain == nullptr) return nullptr;
  return registry.data_type_docs_of(plain->scalar);
}
}  // namespace

const EnumVariants* enumeration_of(const Registry& registry, const PinDataType& type) {
  const DataTypeDocs* docs = concrete_docs(registry, type);
  if (docs == nullptr) return nullptr;
  const auto* kind = std::get_if<data_type_kind::Enumeration>(&docs->kind);
  return kind == nullptr ? nullptr : &kind->variants;
}

const EnumVariants* bitmask_of(const Registry& registry, const PinDataType& type) {
  const DataTypeDocs* docs = concrete_docs(registry, type);
  if (docs == nullptr) return nullptr;
  const auto* kind = std::get_if<data_type_kind::Bitmask>(&docs->kind);
  return kind == nullptr ? nullptr : &kind->flags;
}

}  // namespace custom_detail

NodeType enum_switch_docs(const EnumSwitchNode& node) {
  NodeType docs;
  docs.set_label("Switch on " + struct_type_label(node.type_name()));
  docs.set_description("Selects a branch that matches input value.");
  docs.add_inflow("", "");
  docs.add_input("Enum", "");
  for (const EnumVariant& variant : *node.variants()) {
    docs.add_outflow(variant.name, variant.description.value_or(std::string()));
  }
  return docs;
}

NodeType enum_from_int_docs() {
  NodeType docs;
  docs.set_label("Enum from Int").set_description("Converts an integer to an enum variant.");
  docs.add_input("Int", "Integer value.");
  docs.add_output("Enum", "Enum variant.");
  return docs;
}

NodeType enum_to_int_docs() {
  NodeType docs;
  docs.set_label("Enum to Int").set_description("Converts an enum variant to an integer.");
  docs.add_input("Enum", "Enum variant.");
  docs.add_output("Int", "Integer value.");
  return docs;
}

Signature EnumSwitchNode::signature(const Registry&) const {
  Signature s;
  s.inputs = {pins::flow(), pins::data(own_type_)};
  s.outputs.assign(variants_->size(), pins::flow());
  return s;
}

Result<NodeInstance> EnumSwitchNode::build(BuildContext&) const {
  return sync_instance(make_node_runner(
      [variants = variants_](RunContext& ctx) { return run_enum_switch(variants, ctx); }));
}

Signature EnumFromIntNode::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {pins::data(custom_detail::i64_type(registry))};
  s.outputs = {pins::wildcard(0)};
  return exec_graph_toolbox::signature_require_trait(
      std::move(s), 0, custom_detail::marker_trait_name(registry, graph_trait_id<EnumMarker>()));
}

Result<NodeInstance> EnumFromIntNode::build(BuildContext& context) const {
  Result<GraphBuildContext*> graph = require_graph_build_context(context);
  if (!graph) return std::unexpected(std::move(graph.error()));
  const PinDataType& type = required_output_type(**graph, 0, "enum/from_int");
  Result<RegistryReadGuard> guard = context.registry().read();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (guard->get().get_impl<EnumMarker>(type) == nullptr) {
    return exec_graph_toolbox::fail(kMissingTraitRegistration);
  }
  const EnumVariants* variants = custom_detail::enumeration_of(guard->get(), type);
  if (variants == nullptr) return exec_graph_toolbox::fail("invalid enum");
  return sync_instance(make_node_runner(
      [variants = *variants](RunContext& ctx) { return run_enum_from_int(variants, ctx); }));
}

Signature EnumToIntNode::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {pins::wildcard(0)};
  s.outputs = {pins::data(custom_detail::i64_type(registry))};
  return exec_graph_toolbox::signature_require_trait(
      std::move(s), 0, custom_detail::marker_trait_name(registry, graph_trait_id<EnumMarker>()));
}

Result<NodeInstance> EnumToIntNode::build(BuildContext& context) const {
  const PinDataType& type = required_input_type(context, 0, "enum/to_int");
  Result<RegistryReadGuard> guard = context.registry().read();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (guard->get().get_impl<EnumMarker>(type) == nullptr) {
    return exec_graph_toolbox::fail(kMissingTraitRegistration);
  }
  return sync_instance(make_node_runner(&run_enum_to_int));
}

Result<void> run_enum_switch(const EnumVariants& variants, RunContext& ctx) {
  Result<const Data*> input = ctx.input(0);
  if (!input) return std::unexpected(std::move(input.error()));
  const EnumValue* value = (*input)->downcast_ref<EnumValue>();
  if (value == nullptr) return exec_graph_toolbox::fail(kExpectedEnum);
  for (std::size_t i = 0; i < variants->size(); ++i) {
    if ((*variants)[i].value != value->value) continue;
    Result<GraphRunContext*> graph = require_graph_run_context(ctx);
    if (!graph) return std::unexpected(std::move(graph.error()));
    return (*graph)->continue_flow(i);
  }
  return exec_graph_toolbox::fail("variant not found");
}

Result<void> run_enum_from_int(const EnumVariants& variants, RunContext& ctx) {
  Result<const std::int64_t*> number = ctx.input_as<std::int64_t>(0);
  if (!number) return std::unexpected(std::move(number.error()));
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(**number));
  return ctx.set_output_value<EnumValue>(0, EnumValue{variants, low});
}

Result<void> run_enum_to_int(RunContext& ctx) {
  Result<const Data*> input = ctx.input(0);
  if (!input) return std::unexpected(std::move(input.error()));
  const EnumValue* value = (*input)->downcast_ref<EnumValue>();
  if (value == nullptr) return exec_graph_toolbox::fail(kExpectedEnum);
  return ctx.set_output_value<std::int64_t>(0, static_cast<std::int64_t>(value->value));
}

}  // namespace exec_graph_runner::builtin
