#include "exec_graph_runner/builtin/debug_log.hpp"

#include <string>
#include <vector>

#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/node/core_runners.hpp"

namespace exec_graph_runner::builtin {

namespace {
constexpr const char* kDescription =
    "Prints the input to the debug log, and visualizes it on the dashboard.";
}

NodeType debug_log_legacy_docs() {
  NodeType docs;
  docs.set_label("Debug Log (legacy)").set_description(kDescription);
  docs.add_inflow("flow", "").add_outflow("flow", "");
  docs.add_input("User Defined", "").add_input("User Defined..", "");
  return docs;
}

NodeType debug_log_docs() {
  NodeType docs;
  docs.set_label("Debug Log").set_description(kDescription);
  docs.add_inflow("flow", "").add_outflow("flow", "");
  docs.add_input("Log", "");
  return docs;
}

NodeType debug_telemetry_docs() {
  NodeType docs;
  docs.set_label("Telemetry").set_description("Visualizes data points in the dashboard.");
  docs.add_inflow("flow", "").add_outflow("flow", "");
  docs.add_input("A", "").add_input("@B", "");
  return docs;
}

Signature DebugLogLegacyNode::signature(const Registry&) const {
  Signature s;
  s.inputs = {pins::flow(), pins::user_defined(), pins::zero_or_more(pins::user_defined(), 1)};
  s.outputs = {pins::flow()};
  return s;
}

Result<NodeInstance> DebugLogLegacyNode::build(BuildContext& context) const {
  const std::size_t count = data_input_count(context);
  return sync_instance(
      make_node_runner([count](RunContext& ctx) { return run_debug_log_legacy(count, ctx); }));
}

Signature DebugLogNode::signature(const Registry&) const {
  Signature s;
  s.inputs = {pins::flow(), pins::wildcard(0, PinContainer::Any)};
  s.outputs = {pins::flow()};
  return s;
}

Result<NodeInstance> DebugLogNode::build(BuildContext&) const {
  return sync_instance(debug_log_runner());
}

Signature DebugTelemetryNode::signature(const Registry& registry) const {
  const PinDataType f64 = registered_type<double>(registry, "f64");
  Signature s;
  s.inputs = {pins::flow(), pins::data(f64), pins::zero_or_more(pins::data(f64), 0)};
  s.outputs = {pins::flow()};
  return s;
}

Result<NodeInstance> DebugTelemetryNode::build(BuildContext& context) const {
  const std::size_t count = data_input_count(context);
  return sync_instance(
      make_node_runner([count](RunContext& ctx) { return run_debug_telemetry(count, ctx); }));
}

Result<void> run_debug_log_legacy(std::size_t count, RunContext& ctx) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    Result<const Data*> value = ctx.input(i);
    if (!value) return std::unexpected(std::move(value.error()));
    if (i > 0) text += '\n';
    const Data& data = **value;
    data.table()->debug(data.value(), text, false);
  }
  return ctx.debug_message(std::move(text), 0);
}

Result<void> run_debug_telemetry(std::size_t count, RunContext& ctx) {
  Result<GraphRunContext*> graph = require_graph_run_context(ctx);
  if (!graph) return std::unexpected(std::move(graph.error()));
  std::vector<double> points;
  points.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Result<const double*> value = ctx.input_as<double>(i);
    if (!value) return std::unexpected(std::move(value.error()));
    points.push_back(**value);
  }
  (*graph)->debug_content(debug_content::Values{std::move(points)});
  return {};
}

}  // namespace exec_graph_runner::builtin
