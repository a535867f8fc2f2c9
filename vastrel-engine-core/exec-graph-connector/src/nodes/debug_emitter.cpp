#include "exec_graph_connector/nodes/debug_emitter.hpp"

#include <fmt/format.h>

#include <chrono>

#include "exec_graph_connector/build_inputs.hpp"
#include "exec_graph_connector/connector.hpp"
#include "exec_graph_connector/log.hpp"
#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_runner/async/coro.hpp"
#include "exec_graph_runner/async/runtime.hpp"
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
  // An infinite rate would beat in a busy loop.
  if (*period == Duration{}) {
    return fail(fmt::format("invalid frequency {}: too high for a period of at least 1 ns",
                            exec_graph_toolbox::format_f64(*frequency)));
  }
  const exec_graph_runner::Data* error = constant_input(context, 1);
  if (error == nullptr) return fail("`Error` missing");
  const bool* flag = error->downcast_ref<bool>();
  if (flag == nullptr) return fail("`Error` is not a bool");
  return EmitterSettings{*period, *flag};
}

namespace {

namespace async = exec_graph_runner::async;

async::Async<Result<void>> emit_beats(EmitterSettings settings, ExecutorSender events,
                                      std::uint64_t node, async::Clock::time_point start) {
  for (;;) {
    auto nap = async::sleep(duration_to_chrono(settings.period));
    co_await nap;
    const double seconds = std::chrono::duration<double>(async::Clock::now() - start).count();
    const std::string text = exec_graph_toolbox::format_f64(seconds);
    if (log_enabled(spdlog::level::debug)) {
      log_to("exec_graph_connector::nodes::debug_emitter", spdlog::level::debug,
             "DebugEmitter: " + text);
    }
    ExecutorMessage event;
    event.node = node;
    if (settings.error) {
      event.kind = ExecutorMessage::Kind::Fail;
      event.text = "Error at " + text;
    }
    // A full or closed channel loses the beat.
    (void)events.try_send(std::move(event));
  }
}

// The beats run on the agent's runtime (they need its timers); the agent's task list holds
// this handle, and dropping it stops them.
class RuntimeTask {
 public:
  using Output = Result<void>;
  explicit RuntimeTask(async::JoinHandle<Result<void>> task) : task_(std::move(task)) {}
  RuntimeTask(RuntimeTask&&) noexcept = default;
  RuntimeTask& operator=(RuntimeTask&&) = delete;
  ~RuntimeTask() {
    if (task_) task_.abort();
  }
  async::Poll<Output> poll(async::Context& cx) {
    auto done = task_.poll(cx);
    if (!done) return async::Pending;
    if (!*done) return Output(fail(done->error().message));
    return std::move(**done);
  }

 private:
  async::JoinHandle<Result<void>> task_;
};

}  // namespace

Result<NodeInstance> build_debug_emitter(BuildContext& context) {
  Result<AgentChannelSender> channel = get_agent_channel(context);
  if (!channel) return std::unexpected(std::move(channel.error()));
  Result<EmitterSettings> settings = emitter_settings(context);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto* graph = exec_graph_runner::as_graph_build_context(context);
  if (graph == nullptr) return fail(kTasksNotAvailable);
  Result<void> tasks = require_executor_tasks(graph->resources, graph->channel_key);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  std::optional<async::Handle> runtime;
  if (auto connector =
          graph->resources.read_typed<ConnectorResource>(ConnectorResource::kResourceKey)) {
    runtime = (*connector)->connector->runtime_handle();
  } else {
    runtime = async::Handle::try_current();
  }
  if (!runtime) return fail(kTasksNotAvailable);
  auto beats = runtime->spawn(
      emit_beats(*settings, std::move(channel->sender), channel->node, async::Clock::now()));
  Result<void> added =
      add_executor_task(graph->resources, graph->channel_key, RuntimeTask(std::move(beats)));
  if (!added) return std::unexpected(std::move(added.error()));
  return NodeInstance{exec_graph_runner::node_instance::EventEntry{}};
}

}  // namespace exec_graph_connector::nodes
