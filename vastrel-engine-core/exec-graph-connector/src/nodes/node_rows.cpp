#include "exec_graph_connector/nodes/node_rows.hpp"

#include <fmt/format.h>

#include <memory>

#include "exec_graph_connector/nodes/agent_id.hpp"
#include "exec_graph_connector/nodes/debug_emitter.hpp"
#include "exec_graph_connector/nodes/delay.hpp"
#include "exec_graph_connector/nodes/events.hpp"
#include "exec_graph_connector/nodes/network.hpp"
#include "exec_graph_connector/nodes/rand.hpp"
#include "exec_graph_connector/nodes/task.hpp"
#include "exec_graph_connector/nodes/time.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_runner/registration/builtin_data_types.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_connector {

namespace nodes {

namespace {

using exec_graph_runner::CoreCategory;
using exec_graph_runner::NodeDef;
using exec_graph_runner::catalogue::NodeRow;

template <class Node>
std::unique_ptr<NodeDef> make() {
  return std::make_unique<Node>();
}

std::vector<NodeRow> build_rows() {
  const exec_graph_runner::NodeCategory network = exec_graph_runner::network_category_constructor();
  std::vector<NodeRow> rows;
  rows.reserve(kConnectorNodeCount);
  auto row = [&rows](std::string_view id, exec_graph_runner::catalogue::MakeNodeDef make_def,
                     exec_graph_runner::catalogue::MakeNodeDocs docs, std::string_view label,
                     exec_graph_runner::NodeCategory category, std::string_view deprecated = {}) {
    NodeRow r{.id = id, .make = make_def, .docs = docs, .label = label};
    r.category = category;
    r.deprecated = deprecated;
    rows.push_back(std::move(r));
  };
  // The emitter's label comes with its documentation; "event/on_action" keeps the label
  // made from its identifier.
  row("flow/debug_emitter", make<DebugEmitterNode>, debug_emitter_docs, {},
      CoreCategory::FlowControl, "internal testing only");
  row("flow/task", make<TaskNode>, task_docs, "Task", CoreCategory::FlowControl);
  row("flow/halt_success", make<HaltSuccessNode>, halt_success_docs, "Halt (success)",
      CoreCategory::FlowControl);
  row("flow/halt_failure", make<HaltFailureNode>, halt_failure_docs, "Halt (failure)",
      CoreCategory::FlowControl);
  row("robotics/agent_id", make<AgentIdNode>, agent_id_docs, "Agent ID", network);
  row("robotics/sensors/clock", make<ClockNode>, clock_docs, "Time Elapsed", network);
  row("robotics/network/send", make<SendNode>, send_docs, "Send", network);
  row("robotics/network/send_all", make<SendAllNode>, send_all_docs, "Send All", network);
  row("robotics/network/recv", make<RecvNode>, recv_docs, "Recv", network);
  row("robotics/telemetry", make<TelemetryNode>, telemetry_docs, "Telemetry", network,
      "use 'debug/telemetry' instead");
  row("random/boolean", make<RandomBooleanNode>, random_boolean_docs, "Random Boolean",
      CoreCategory::Math_Boolean);
  row("random/boolean/weighted", make<RandomBooleanWeightedNode>, random_boolean_weighted_docs,
      "Random Boolean with Weight", CoreCategory::Math_Boolean);
  row("random/float", make<RandomFloatNode>, random_float_docs, "Random Float",
      CoreCategory::Math_Float);
  row("random/float/range", make<RandomFloatRangeNode>, random_float_range_docs,
      "Random Float in Range", CoreCategory::Math_Float);
  row("random/integer", make<RandomIntegerNode>, random_integer_docs, "Random Integer in Range",
      CoreCategory::Math_Integer);
  row("time/delay", make<DelayNode>, delay_docs, "Delay", CoreCategory::FlowControl);
  row("event/on_action", make<OnActionNode>, on_action_docs, {}, CoreCategory::Graph_Events);
  return rows;
}

}  // namespace

const std::vector<NodeRow>& connector_node_rows() {
  static const std::vector<NodeRow> rows = build_rows();
  return rows;
}

}  // namespace nodes

void register_connector_nodes(const SharedRegistry& registry) {
  exec_graph_toolbox::Result<exec_graph_runner::RegistryWriteGuard> guard = registry.write();
  if (!guard) {
    exec_graph_toolbox::invariant_failed(
        fmt::format("called `Result::unwrap()` on an `Err` value: {}", guard.error().message));
  }
  Registry& target = guard->get();
  exec_graph_runner::registration::register_task_type(target);
  target.register_node_category(exec_graph_runner::network_category_constructor);
  for (const auto& row : nodes::connector_node_rows()) {
    exec_graph_runner::catalogue::register_node_row(target, row);
  }
}

}  // namespace exec_graph_connector
