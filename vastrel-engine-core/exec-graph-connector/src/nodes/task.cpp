#include "exec_graph_connector/nodes/task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/graph/graph_loading.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_connector::nodes {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::GraphRunContext;
using exec_graph_toolbox::fail;

std::optional<bool> halt_status(const exec_graph_runner::ResourceSet& resources) {
  auto status = resources.read_typed<HaltStatus>(HaltStatus::kResourceKey);
  if (!status) return std::nullopt;
  return (*status)->success;
}

std::uint64_t task_number(std::string_view identifier) {
  if (!identifier.empty() && identifier.front() == '+') identifier.remove_prefix(1);
  if (identifier.empty()) return 0;
  std::uint64_t number = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : identifier) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (kMax - digit) / 10) return 0;
    number = number * 10 + digit;
  }
  return number;
}

namespace {

// Identifiers of the task graphs being built on this thread, outermost first.
thread_local std::vector<std::string> tasks_in_build;

}  // namespace

NodeType task_docs() {
  NodeType docs;
  docs.set_description("Subtask that'll be executed independently.");
  docs.add_inflow("flow", "").add_inflow("Abort", "Abort the task.");
  docs.add_input("task", "Task to be executed.");
  docs.add_outflow("On Success", "Triggered when the task is successful.");
  docs.add_outflow("On Failure", "Triggered when the task fails.");
  return docs;
}

NodeType halt_success_docs() {
  NodeType docs;
  docs.set_description("Stops the execution of the current task, reporting a success.");
  docs.add_inflow("flow", "");
  return docs;
}

NodeType halt_failure_docs() {
  NodeType docs;
  docs.set_description("Stops the execution of the current task, reporting a failure.");
  docs.add_inflow("flow", "");
  return docs;
}

Signature task_signature(const Registry& registry) {
  Signature s;
  s.inputs = {
      pins::flow(), pins::flow(),
      pins::data(exec_graph_runner::builtin::registered_type<TaskId>(registry, "task"), true)};
  s.outputs = {pins::flow(), pins::flow()};
  return s;
}

Result<NodeInstance> build_task(BuildContext& context) {
  if (context.input_count() == 0) return fail("task definition missing");
  const exec_graph_runner::Data& constant = context.input_pin(0).constant;
  if (constant.is_null()) return fail("task definition missing");
  const TaskId* task = constant.downcast_ref<TaskId>();
  if (task == nullptr) return fail("task definition is not valid");
  const std::string identifier = task->name.value_or("");

  auto* graph_context = exec_graph_runner::as_graph_build_context(context);
  std::optional<exec_graph_toolbox::CanonicalGraph> document;
  if (graph_context != nullptr) {
    if (auto graphs =
            graph_context->resources.read_typed<ProjectGraphs>(ProjectGraphs::kResourceKey)) {
      auto found = (*graphs)->graphs.find(identifier);
      if (found != (*graphs)->graphs.end()) document = found->second;
    }
  }
  if (!document) return fail(fmt::format("task `{}` is not loaded", identifier));

  // A graph that reaches itself through task nodes would be built without end.
  if (std::find(tasks_in_build.begin(), tasks_in_build.end(), identifier) != tasks_in_build.end()) {
    return fail("circular dependency detected");
  }
  tasks_in_build.push_back(identifier);
  // The referenced graph must load as a graph of its own (macros expanded, not a macro).
  Result<exec_graph_runner::Graph> graph =
      exec_graph_runner::load_graph(std::move(*document), context.registry(),
                                    graph_context->resources, graph_context->channel_key);
  tasks_in_build.pop_back();
  if (!graph) return fail(graph.error().message);
  // Running it as a sub-task needs the agent's event-graph task machinery; only an agent
  // provides it.
  return fail(kTasksNotAvailable);
}

Signature halt_signature(const Registry&) {
  Signature s;
  s.inputs = {pins::flow()};
  return s;
}

namespace {

// Records the outcome, then drops every pending flow frame (catch frames too), so nothing
// of the current task runs after the halt.
NodeInstance halt_instance(bool success) {
  return exec_graph_runner::sync_instance(
      exec_graph_runner::builtin::graph_runner([success](GraphRunContext& ctx) -> Result<void> {
        ctx.state().resources.insert_typed(HaltStatus::kResourceKey, HaltStatus{success});
        ctx.end_flow();
        return {};
      }));
}

}  // namespace

Result<NodeInstance> build_halt_success(BuildContext&) { return halt_instance(true); }

Result<NodeInstance> build_halt_failure(BuildContext&) { return halt_instance(false); }

}  // namespace exec_graph_connector::nodes
