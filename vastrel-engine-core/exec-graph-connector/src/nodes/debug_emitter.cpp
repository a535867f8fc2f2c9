#include "exec_graph_connector/nodes/debug_emitter.hpp"

#include "exec_graph_connector/build_inputs.hpp"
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

Signature debug_emitter_signature(const exec_graph_runner::Registry& registry) {
  using exec_graph_runner::builtin::registered_type;
  Signature s;
  s.inputs = {pins::data(registered_type<double>(registry, "f64"), true),
              pins::data(registered_type<bool>(registry, "boolean"))};
  s.outputs = {pins::flow()};
  return s;
}

Result<EmitterSettings> emitter_settings(const BuildContext& context) {
  const exec_graph_runner::Data* hz = constant_input(context, 0);
  if (hz == nullptr) return fail("`Frequency` missing");
  const double* frequency = hz->downcast_ref<double>();
  if (frequency == nullptr) return fail("`Frequency` is not a float");
  Result<Duration> period = duration_from_secs_f64(1.0 / *frequency);
  if (!period) return fail("invalid frequency, must be > 0");
  const exec_graph_runner::Data* error = constant_input(context, 1);
  if (error == nullptr) return fail("`Error` missing");
  const bool* flag = error->downcast_ref<bool>();
  if (flag == nullptr) return fail("`Error` is not a bool");
  return EmitterSettings{*period, *flag};
}

Result<NodeInstance> build_debug_emitter(BuildContext& context) {
  Result<AgentChannelSender> channel = get_agent_channel(context);
  if (!channel) return std::unexpected(std::move(channel.error()));
  Result<EmitterSettings> settings = emitter_settings(context);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // The beat task runs on the agent's executor; only an agent has a task list for it.
  return fail(kTasksNotAvailable);
}

}  // namespace exec_graph_connector::nodes
