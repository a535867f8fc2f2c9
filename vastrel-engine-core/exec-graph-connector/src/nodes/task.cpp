#include "exec_graph_connector/nodes/task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "exec_graph_connector/agent_task.hpp"
#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/graph/graph_loading.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_connector::nodes {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::AsyncRunContext;
using exec_graph_runner::GraphRunContext;
namespace async = exec_graph_runner::async;
using exec_graph_toolbox::fail;

std::optional<bool> halt_status(const exec_graph_runner::ResourceSet& resources,
                                std::uint64_t executor_key) {
  auto status = resources.read_typed<HaltStatus>(HaltStatus::kResourceKey);
  if (!status) return std::nullopt;
  auto found = (*status)->outcomes.find(executor_key);
  if (found == (*status)->outcomes.end()) return std::nullopt;
  return found->second;
}

std::optional<bool> halt_status(const exec_graph_runner::ResourceSet& resources) {
  auto status = resources.read_typed<HaltStatus>(HaltStatus::kResourceKey);
  if (!status || (*status)->outcomes.empty()) return std::nullopt;
  return (*status)->outcomes.begin()->second;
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

namespace {

// A task graph's executor key: generation 1 under a slot index derived from its identifier,
// never the main graph's slot 0.
std::uint64_t task_executor_key(std::string_view identifier) {
  std::uint32_t index = static_cast<std::uint32_t>(std::hash<std::string_view>{}(identifier));
  if (index == 0) index = 1;
  return exec_graph_runner::key_to_u64({index, 1});
}

// What a task node's runs share: the task graph's state, the control of the run in
// progress and the permit that admits one run at a time.
struct TaskShared {
  explicit TaskShared(AgentState state) : agent(std::move(state)) {}
  AgentState agent;
  std::atomic<bool> running{false};
  std::mutex mu;
  std::shared_ptr<TaskControl> control;  // of the run in progress
};

class TaskRun {
 public:
  using Output = Result<AsyncRunContext>;
  TaskRun(AsyncRunContext context, std::shared_ptr<TaskShared> shared)
      : context_(std::move(context)), shared_(std::move(shared)) {}
  TaskRun(TaskRun&& other) noexcept
      : context_(std::move(other.context_)),
        shared_(std::move(other.shared_)),
        loop_(std::move(other.loop_)),
        holds_permit_(std::exchange(other.holds_permit_, false)) {}
  TaskRun& operator=(TaskRun&&) = delete;
  ~TaskRun() { give_back(); }

  async::Poll<Output> poll(async::Context& cx) {
    if (!loop_) {
      if (shared_->running.exchange(true)) return Output(fail("task is already running"));
      holds_permit_ = true;
      AgentState& agent = shared_->agent;
      agent.state = std::make_unique<exec_graph_runner::GraphState>(*agent.graph);
      auto control = std::make_shared<TaskControl>();
      {
        std::lock_guard lock(shared_->mu);
        shared_->control = control;
      }
      Result<std::optional<bool>> decided = check_start(agent);
      if (!decided) return finish(std::unexpected(std::move(decided.error())));
      if (*decided) return finish(**decided);
      std::shared_ptr<TimeDriver> driver;
      if (auto time = agent.state->resource<TimeResource>()) {
        driver = std::dynamic_pointer_cast<TimeDriver>((*time)->driver);
      }
      if (!driver) return finish(fail(kTimestampNotFound));
      loop_.emplace(run_task_loop(&agent, std::move(driver), Duration{1, 0}, std::move(control)));
    }
    auto done = loop_->poll(cx);
    if (!done) return async::Pending;
    loop_.reset();
    return finish(std::move(*done));
  }

 private:
  // The checks of a start; a halt found earlier decides the outcome without a run.
  static Result<std::optional<bool>> check_start(AgentState& agent) {
    if (auto flag = halted(agent)) return flag;
    auto connector = agent.state->resource<ConnectorResource>();
    if (!connector) return fail(kConnectorNotFound);
    SharedConnector shared = (*connector)->connector;
    const std::int64_t id = (*connector)->agent_id;
    connector->release();
    shared->announce_telemetry_types(id);
    return std::optional<bool>();
  }

  Output finish(Result<bool> result) {
    give_back();
    if (!result) return Output(fail(exec_graph_toolbox::error_fmt(result.error())));
    if (Result<void> next = context_.continue_flow(*result ? 0 : 1); !next) {
      return Output(std::unexpected(std::move(next.error())));
    }
    return Output(std::move(context_));
  }

  void give_back() {
    if (!std::exchange(holds_permit_, false)) return;
    {
      std::lock_guard lock(shared_->mu);
      shared_->control.reset();
    }
    shared_->running.store(false);
  }

  AsyncRunContext context_;
  std::shared_ptr<TaskShared> shared_;
  std::optional<async::BoxFuture<Result<bool>>> loop_;
  bool holds_permit_ = false;
};

NodeInstance task_instance(std::shared_ptr<TaskShared> shared) {
  return NodeInstance{exec_graph_runner::node_instance::Async{
      exec_graph_runner::make_async_node_runner(
          [shared = std::move(shared)](exec_graph_runner::RunContext& ctx)
              -> std::unique_ptr<exec_graph_runner::AsyncNodeFuture> {
            Result<GraphRunContext*> graph = exec_graph_runner::require_graph_run_context(ctx);
            if (!graph) {
              Result<AsyncRunContext> failed = std::unexpected(std::move(graph.error()));
              return exec_graph_runner::make_async_node_work(
                  async::poll_fn([failed = std::move(failed)](async::Context&) mutable {
                    return async::Poll<Result<AsyncRunContext>>(std::move(failed));
                  }));
            }
            AsyncRunContext context(**graph);
            if (context.pin() == 0) {
              return exec_graph_runner::make_async_node_work(TaskRun(std::move(context), shared));
            }
            // "Abort": stop the run in progress, if any; this flow ends at the node (the
            // continuation preset to "On Success" goes).
            {
              std::lock_guard lock(shared->mu);
              if (shared->control) shared->control->request_stop();
            }
            context.next_flow().reset();
            return exec_graph_runner::make_async_node_work(
                async::ready(Result<AsyncRunContext>(std::move(context))));
          }),
      {}}};
}

}  // namespace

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
  if (auto first = std::find(tasks_in_build.begin(), tasks_in_build.end(), identifier);
      first != tasks_in_build.end()) {
    std::string cycle;
    for (auto it = first; it != tasks_in_build.end(); ++it) cycle += *it + " -> ";
    return fail("circular dependency detected: " + cycle + identifier);
  }
  tasks_in_build.push_back(identifier);
  // The task graph keeps executor entries and a halt outcome of its own.
  const std::uint64_t task_key = task_executor_key(identifier);
  Result<exec_graph_runner::Graph> graph = exec_graph_runner::load_graph(
      std::move(*document), context.registry(), graph_context->resources, task_key);
  tasks_in_build.pop_back();
  if (!graph) return fail(graph.error().message);
  Result<AgentState> agent = AgentState::create(std::move(*graph));
  if (!agent) return fail(exec_graph_toolbox::error_fmt(agent.error()));
  return task_instance(std::make_shared<TaskShared>(std::move(*agent)));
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
        {
          auto status = ctx.state().resource_or_default<HaltStatus>();
          status->outcomes.insert_or_assign(ctx.state().channel_key, success);
        }
        ctx.end_flow();
        return {};
      }));
}

}  // namespace

Result<NodeInstance> build_halt_success(BuildContext&) { return halt_instance(true); }

Result<NodeInstance> build_halt_failure(BuildContext&) { return halt_instance(false); }

}  // namespace exec_graph_connector::nodes
