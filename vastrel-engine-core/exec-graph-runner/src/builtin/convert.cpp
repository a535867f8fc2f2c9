#include "exec_graph_runner/builtin/convert.hpp"

#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_runner::builtin {

namespace {
constexpr const char* kDescription =
    "Converts one data type to another, may fail if the conversion is not possible.";
}

NodeType convert_legacy_docs() {
  NodeType docs;
  docs.set_label("Convert (legacy)").set_description(kDescription);
  docs.add_input("", "Input data.");
  docs.add_output("", "Output data.");
  return docs;
}

NodeType convert_docs() {
  NodeType docs;
  docs.set_label("Convert").set_description(kDescription);
  docs.add_input("In", "Input data.");
  docs.add_output("Out", "Output data.");
  return docs;
}

Signature LegacyConvertNode::signature(const Registry&) const {
  Signature s;
  s.inputs = {pins::user_defined()};
  s.outputs = {pins::user_defined()};
  return s;
}

Result<NodeInstance> LegacyConvertNode::build(BuildContext& context) const {
  return build_convert(context);
}

Signature ConvertNode::signature(const Registry&) const {
  Signature s;
  s.inputs = {pins::wildcard(0)};
  s.outputs = {pins::wildcard(1)};
  return s;
}

Result<NodeInstance> ConvertNode::build(BuildContext& context) const {
  return build_convert(context);
}

Result<NodeInstance> build_convert(BuildContext& context) {
  Result<GraphBuildContext*> graph = require_graph_build_context(context);
  if (!graph) return std::unexpected(std::move(graph.error()));
  Result<RegistryReadGuard> guard = context.registry().read();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const PinDataType& from = required_input_type(context, 0, "convert node");
  const PinDataType& to = required_output_type(**graph, 0, "convert node");
  std::shared_ptr<const Converter> converter = guard->get().get_conversion(from, to);
  if (!converter) return exec_graph_toolbox::fail("conversion not implemented for those types");
  return sync_instance(make_node_runner([converter = std::move(converter)](RunContext& ctx) {
    return run_convert(*converter, ctx);
  }));
}

Result<void> run_convert(const Converter& converter, RunContext& ctx) {
  Result<const Data*> value = ctx.input(0);
  if (!value) return std::unexpected(std::move(value.error()));
  Result<Data> converted = converter.convert((*value)->ref());
  if (!converted) return std::unexpected(std::move(converted.error()));
  return ctx.set_output(0, std::move(*converted));
}

}  // namespace exec_graph_runner::builtin
