#include "exec_graph_connector/nodes/debug_emitter.hpp"

#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_connector::nodes {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::BuildContext;
using exec_graph_runner::Json;
using exec_graph_runner::NodeInstance;
using exec_graph_runner::NodeType;
using exec_graph_runner::Result;
using exec_graph_runner::Signature;
using exec_graph_toolbox::fail;

NodeType debug_emitter_docs() {
  NodeType docs;
  docs.set_label("Debug Emitter");
  docs.set_description(
      "Used for internal testing. Periodically emits a debug message. You should probably use On "
      "Timer instead.");
  docs.add_outflow("flow", "");
  docs.add_input("Hz", "Timer frequency (in Hz).", Json(1.0));
  docs.add_input("Error", "Send error instead");
  return docs;
}

Signature DebugEmitterNode::signature(const exec_graph_runner::Registry& registry) const {
  using exec_graph_runner::builtin::registered_type;
  Signature s;
  s.inputs = {pins::data(registered_type<double>(registry, "f64"), true),
              pins::data(registered_type<bool>(registry, "boolean"))};
  s.outputs = {pins::flow()};
  return s;
}

namespace {
const exec_graph_runner::Data* constant_of(const BuildContext& context, std::size_t index) {
  if (index >= context.input_count()) return nullptr;
  const exec_graph_runner::Data& constant = context.input_pin(index).constant;
  return constant.is_null() ? nullptr : &constant;
}
}  // namespace

Result<EmitterSettings> emitter_settings(const BuildContext& context) {
  const exec_graph_runner::Data* hz = constant_of(context, 0);
  if (hz == nullptr) return fail("`Frequency` missing");
  const double* frequency = hz->downcast_ref<double>();
  if (frequency == nullptr) return fail("`Frequency` is not a float");
  Result<Duration> period = duration_from_secs_f64(1.0 / *frequency);
  if (!period) return fail("invalid frequency, must be > 0");
  const exec_graph_runner::Data* error = constant_of(context, 1);
  if (error == nullptr) return fail("`Error` missing");
  const bool* flag = error->downcast_ref<bool>();
  if (flag == nullptr) return fail("`Error` is not a bool");
  return EmitterSettings{*period, *flag};
}

Result<NodeInstance> DebugEmitterNode::build(BuildContext& context) const {
  Result<exec_graph_runner::GraphBuildContext*> graph =
      exec_graph_runner::builtin::require_graph_build_context(context);
  if (!graph) return std::unexpected(std::move(graph.error()));
  if (!has_agent_channel((*graph)->resources)) return fail(kChannelNotAvailable);
  Result<EmitterSettings> settings = emitter_settings(context);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // The beat task runs on the agent's executor; only an agent has a task list for it.
  return fail(kTasksNotAvailable);
}

}  // namespace exec_graph_connector::nodes
