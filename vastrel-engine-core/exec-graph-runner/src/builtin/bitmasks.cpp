#include "exec_graph_runner/builtin/bitmasks.hpp"

#include <cstdint>

#include "exec_graph_runner/builtin/enums.hpp"
#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/node_kinds/struct_node_docs.hpp"

namespace exec_graph_runner::builtin {

NodeType bitmask_make_docs(const BitmaskMakeNode& node) {
  const std::string display = struct_type_label(node.type_name());
  NodeType docs;
  docs.set_label("Make " + display);
  docs.set_description("Creates " + display + " from its components.");
  docs.add_output("Bits", "");
  for (const EnumVariant& flag : *node.flags()) {
    docs.add_input(flag.name, flag.description.value_or(std::string()));
  }
  return docs;
}

NodeType bitmask_break_docs(const BitmaskBreakNode& node) {
  const std::string display = struct_type_label(node.type_name());
  NodeType docs;
  docs.set_label("Break " + display);
  docs.set_description("Breaks " + display + " into its components.");
  docs.add_input("Bits", "");
  for (const EnumVariant& flag : *node.flags()) {
    docs.add_output(flag.name, flag.description.value_or(std::string()));
  }
  return docs;
}

NodeType bitmask_from_int_docs() {
  NodeType docs;
  docs.set_label("Bitmask from Int").set_description("Converts an integer to a bitmask.");
  docs.add_input("Int", "Integer value.");
  docs.add_output("Bits", "Bitmask value.");
  return docs;
}

NodeType bitmask_to_int_docs() {
  NodeType docs;
  docs.set_label("Bitmask to Int").set_description("Converts a bitmask to an integer.");
  docs.add_input("Bits", "Bitmask value.");
  docs.add_output("Int", "Integer value.");
  return docs;
}

Signature BitmaskMakeNode::signature(const Registry& registry) const {
  Signature s;
  s.inputs.assign(flags_->size(), pins::data(custom_detail::bool_type(registry)));
  s.outputs = {pins::data(own_type_)};
  return s;
}

Result<NodeInstance> BitmaskMakeNode::build(BuildContext&) const {
  return sync_instance(
      make_node_runner([flags = flags_](RunContext& ctx) { return run_bitmask_make(flags, ctx); }));
}

Signature BitmaskBreakNode::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {pins::data(own_type_)};
  s.outputs.assign(flags_->size(), pins::data(custom_detail::bool_type(registry)));
  return s;
}

Result<NodeInstance> BitmaskBreakNode::build(BuildContext&) const {
  return sync_instance(make_node_runner(
      [flags = flags_](RunContext& ctx) { return run_bitmask_break(flags, ctx); }));
}

Signature BitmaskFromIntNode::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {pins::data(custom_detail::i64_type(registry))};
  s.outputs = {pins::wildcard(0)};
  return exec_graph_toolbox::signature_require_trait(
      std::move(s), 0, custom_detail::marker_trait_name(registry, graph_trait_id<BitmaskMarker>()));
}

Result<NodeInstance> BitmaskFromIntNode::build(BuildContext& context) const {
  Result<GraphBuildContext*> graph = require_graph_build_context(context);
  if (!graph) return std::unexpected(std::move(graph.error()));
  const PinDataType& type = required_output_type(**graph, 0, "bitmask/from_int");
  Result<RegistryReadGuard> guard = context.registry().read();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (guard->get().get_impl<BitmaskMarker>(type) == nullptr) {
    return exec_graph_toolbox::fail(kMissingTraitRegistration);
  }
  const EnumVariants* flags = custom_detail::bitmask_of(guard->get(), type);
  if (flags == nullptr) return exec_graph_toolbox::fail("invalid bitmask");
  return sync_instance(make_node_runner(
      [flags = *flags](RunContext& ctx) { return run_bitmask_from_int(flags, ctx); }));
}

Signature BitmaskToIntNode::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {pins::wildcard(0)};
  s.outputs = {pins::data(custom_detail::i64_type(registry))};
  return exec_graph_toolbox::signature_require_trait(
      std::move(s), 0, custom_detail::marker_trait_name(registry, graph_trait_id<BitmaskMarker>()));
}

Result<NodeInstance> BitmaskToIntNode::build(BuildContext& context) const {
  const PinDataType& type = required_input_type(context, 0, "bitmask/to_int");
  Result<RegistryReadGuard> guard = context.registry().read();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (guard->get().get_impl<BitmaskMarker>(type) == nullptr) {
    return exec_graph_toolbox::fail(kMissingTraitRegistration);
  }
  return sync_instance(make_node_runner(&run_bitmask_to_int));
}

Result<void> run_bitmask_make(const EnumVariants& flags, RunContext& ctx) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < flags->size(); ++i) {
    Result<const bool*> set = ctx.input_as<bool>(i);
    if (!set) return std::unexpected(std::move(set.error()));
    if (**set) bits |= (*flags)[i].value;
  }
  return ctx.set_output_value<BitmaskValue>(0, BitmaskValue{flags, bits});
}

Result<void> run_bitmask_break(const EnumVariants& flags, RunContext& ctx) {
  Result<const Data*> input = ctx.input(0);
  if (!input) return std::unexpected(std::move(input.error()));
  const BitmaskValue* value = (*input)->downcast_ref<BitmaskValue>();
  if (value == nullptr) return exec_graph_toolbox::fail(kExpectedEnum);
  for (std::size_t i = 0; i < flags->size(); ++i) {
    const std::uint32_t pattern = (*flags)[i].value;
    const bool contained = (pattern & ~value->bits) == 0;
    if (auto stored = ctx.set_output_value<bool>(i, contained); !stored) return stored;
  }
  return {};
}

Result<void> run_bitmask_from_int(const EnumVariants& flags, RunContext& ctx) {
  Result<const std::int64_t*> number = ctx.input_as<std::int64_t>(0);
  if (!number) return std::unexpected(std::move(number.error()));
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(**number));
  return ctx.set_output_value<BitmaskValue>(0, BitmaskValue{flags, low});
}

Result<void> run_bitmask_to_int(RunContext& ctx) {
  Result<const Data*> input = ctx.input(0);
  if (!input) return std::unexpected(std::move(input.error()));
  const BitmaskValue* value = (*input)->downcast_ref<BitmaskValue>();
  if (value == nullptr) return exec_graph_toolbox::fail(kExpectedEnum);
  return ctx.set_output_value<std::int64_t>(0, static_cast<std::int64_t>(value->bits));
}

}  // namespace exec_graph_runner::builtin
