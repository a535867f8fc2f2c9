#include "exec_graph_connector/agent_task.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "exec_graph_connector/ffi_error.hpp"
#include "exec_graph_connector/log.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_runner/graph/runner.hpp"

namespace exec_graph_connector {

namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;
using tb::fail;

namespace {

// Ticks a listener takes in one wake-up.
constexpr std::size_t kTickBatch = 1024;

class HostTask {
 public:
  using Output = Result<void>;
  explicit HostTask(HostTaskCallbacks callbacks) : callbacks_(callbacks) {}
  HostTask(HostTask&& other) noexcept : callbacks_(std::exchange(other.callbacks_, {})) {}
  HostTask& operator=(HostTask&&) = delete;
  ~HostTask() { release(); }

  async::Poll<Output> poll(async::Context& cx) {
    if (callbacks_.poll == nullptr) return Output();
    const std::uint8_t status =
        callbacks_.poll(callbacks_.user_data, const_cast<async::Waker*>(&cx.waker()));
    if (status == 0) return async::Pending;
    release();  // the host's data goes as soon as the task has finished
    if (status == 1) return Output();
    return Output(std::unexpected(take_last_error_or_none()));
  }

 private:
  void release() {
    HostTaskCallbacks callbacks = std::exchange(callbacks_, {});
    if (callbacks.free != nullptr) callbacks.free(callbacks.user_data);
  }
  HostTaskCallbacks callbacks_;
};

}  // namespace

AgentTaskFuture host_task(HostTaskCallbacks callbacks) { return HostTask(callbacks); }

void TaskControl::request_stop() {
  stop_.store(true, std::memory_order_release);
  std::optional<async::Waker> waker;
  {
    std::lock_guard lock(mu_);
    waker = std::exchange(waker_, std::nullopt);
  }
  if (waker) std::move(*waker).wake();
}

void TaskControl::register_waker(const async::Context& cx) {
  std::lock_guard lock(mu_);
  async::register_waker(waker_, cx);
}

namespace {

class TaskLoop {
 public:
  using Output = Result<bool>;

  TaskLoop(AgentState* agent, std::shared_ptr<TimeDriver> driver, Duration step,
           std::shared_ptr<TaskControl> control)
      : agent_(agent), driver_(std::move(driver)), step_(step), control_(std::move(control)) {}

  async::Poll<Output> poll(async::Context& cx) {
    if (control_) {
      control_->register_waker(cx);
      if (control_->stop_requested()) return finish(fail(kTaskAborted));
    }
    if (!started_) {
      started_ = true;
      for (NodeKey node : agent_->on_start) {
        start_entry_run(node, {});
        if (auto flag = halted(*agent_)) return finish(*flag);
      }
      install_listeners();
    }
    for (;;) {
      if (listeners_.empty()) return finish(true);
      bool progress = false;
      for (std::size_t i = 0; i < listeners_.size();) {
        Step step = poll_listener(listeners_[i], cx);
        if (step.finished) return finish(std::move(*step.finished));
        if (step.progress) progress = true;
        if (step.remove) {
          listeners_.erase(listeners_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
        if (control_ && control_->stop_requested()) return finish(fail(kTaskAborted));
      }
      if (!progress) return async::Pending;
    }
  }

 private:
  struct HostListener {
    AgentTaskFuture task;
  };
  struct ChannelListener {
    ExecutorReceiver receiver;
  };
  struct TickListener {
    async::mpsc::Receiver<Duration> receiver;
    std::vector<Duration> batch;
    std::optional<NodeKey> timer_node;  // none: the step ticks
  };
  struct NodeListener {
    NodeKey node;
    async::BoxFuture<er::AsyncCompletion> operation;
  };
  using Listener = std::variant<HostListener, ChannelListener, TickListener, NodeListener>;

  struct Step {
    bool progress = false;
    bool remove = false;
    std::optional<Output> finished;
  };

  std::uint64_t now_us() const { return duration_as_micros(driver_->now()); }

  void install_listeners() {
    const er::ResourceSet& resources = agent_->state->resources;
    const std::uint64_t key = agent_->executor_key();
    std::vector<AgentTaskFuture> tasks;
    if (auto list = resources.write_typed<ExecutorTasks>(ExecutorTasks::kResourceKey)) {
      if (auto found = (*list)->entries.find(key); found != (*list)->entries.end()) {
        tasks.swap(found->second);
      }
    }
    for (auto& task : tasks) listeners_.emplace_back(HostListener{std::move(task)});
    std::optional<ExecutorReceiver> receiver;
    if (auto channels = resources.write_typed<ExecutorChannel>(ExecutorChannel::kResourceKey)) {
      if (auto found = (*channels)->entries.find(key); found != (*channels)->entries.end()) {
        // The stored sender goes: only the hosts' copies keep the channel open now.
        receiver.emplace(std::move(found->second.receiver));
        (*channels)->entries.erase(found);
      }
    }
    if (receiver) listeners_.emplace_back(ChannelListener{std::move(*receiver)});
    auto step_ticks = driver_->interval(step_);
    if (!agent_->on_tick.empty()) {
      listeners_.emplace_back(TickListener{std::move(step_ticks), {}, std::nullopt});
    } else {
      unread_step_ticks_.emplace(std::move(step_ticks));
    }
    for (const auto& [node, period] : agent_->on_timer) {
      listeners_.emplace_back(TickListener{driver_->interval(period), {}, node});
    }
  }

  Step poll_listener(Listener& listener, async::Context& cx) {
    Step step;
    if (auto* host = std::get_if<HostListener>(&listener)) {
      auto done = host->task.poll(cx);
      if (!done) return step;
      step.progress = step.remove = true;
      if (!*done) {
        std::string text = tb::error_fmt(done->error());
        if (log_enabled(spdlog::level::err)) {
          log_to(kAgentTaskTarget, spdlog::level::err, "user task errored: " + text);
        }
        step.finished = Output(std::unexpected(Error(std::move(text))));
      }
      return step;
    }
    if (auto* channel = std::get_if<ChannelListener>(&listener)) {
      auto message = channel->receiver.poll_recv(cx);
      if (!message) return step;
      step.progress = true;
      if (!*message) {
        step.remove = true;
        return step;
      }
      const NodeKey node = er::key_from_u64((*message)->node);
      if ((*message)->kind == ExecutorMessage::Kind::Run) {
        start_entry_run(node, std::move((*message)->values));
        if (auto flag = halted(*agent_)) step.finished = Output(*flag);
      } else {
        Error error(std::move((*message)->text), agent_->graph->node_trace(node));
        (void)send_error_message(*agent_, now_us(), error);
      }
      return step;
    }
    if (auto* ticks = std::get_if<TickListener>(&listener)) {
      ticks->batch.clear();
      auto taken = ticks->receiver.poll_recv_many(cx, ticks->batch, kTickBatch);
      if (!taken) return step;
      step.progress = true;
      if (*taken == 0) {
        step.remove = true;
        return step;
      }
      // Runs may add listeners and move this one: keep what the batch needs.
      const std::optional<NodeKey> timer_node = ticks->timer_node;
      if (timer_node) {
        for (std::size_t i = 0; i < *taken; ++i) {
          start_entry_run(*timer_node, {});
          if (auto flag = halted(*agent_)) {
            step.finished = Output(*flag);
            return step;
          }
        }
      } else {
        const double seconds = step_.as_secs_f64();
        for (NodeKey node : agent_->on_tick) {
          std::vector<Data> values;
          values.push_back(Data::make<double>(seconds));
          start_entry_run(node, std::move(values));
          if (auto flag = halted(*agent_)) {
            step.finished = Output(*flag);
            return step;
          }
        }
      }
      return step;
    }
    auto& pending = std::get<NodeListener>(listener);
    auto completion = pending.operation.poll(cx);
    if (!completion) return step;
    step.progress = step.remove = true;
    const NodeKey node = pending.node;
    Result<void> resumed =
        er::Runner::resume_with_event(*agent_->graph, *agent_->state, node, std::move(*completion));
    if (!resumed) (void)send_error_message(*agent_, now_us(), resumed.error());
    // `listener` may move when the run adds listeners.
    continue_run();
    if (auto flag = halted(*agent_)) step.finished = Output(*flag);
    return step;
  }

  void start_entry_run(NodeKey node, std::vector<Data> values) {
    Result<void> started =
        er::Runner::start_at_entry(*agent_->graph, *agent_->state, node, std::move(values));
    if (!started) (void)send_error_message(*agent_, now_us(), started.error());
    continue_run();
  }

  // Steps until the flow stack is empty (node failures are in the debug log), sends what
  // the run left behind, and listens to the asynchronous operations it started.
  void continue_run() {
    (void)er::Runner::run_to_end(*agent_->graph, *agent_->state);
    (void)flush_agent_outbox(*agent_, driver_->now());
    std::vector<er::PendingAsync> started = std::move(agent_->state->pending_async);
    agent_->state->pending_async.clear();
    for (auto& operation : started) {
      listeners_.emplace_back(NodeListener{operation.node, std::move(operation.future)});
    }
  }

  Output finish(Output result) {
    unread_step_ticks_.reset();
    listeners_.clear();  // pending host tasks are released here
    return result;
  }

  AgentState* agent_;
  std::shared_ptr<TimeDriver> driver_;
  Duration step_;
  std::shared_ptr<TaskControl> control_;
  bool started_ = false;
  std::vector<Listener> listeners_;
  std::optional<async::mpsc::Receiver<Duration>> unread_step_ticks_;
};

}  // namespace

async::BoxFuture<Result<bool>> run_task_loop(AgentState* agent, std::shared_ptr<TimeDriver> driver,
                                             Duration step, std::shared_ptr<TaskControl> control) {
  return TaskLoop(agent, std::move(driver), step, std::move(control));
}

namespace {

std::shared_ptr<TimeDriver> agent_driver(const AgentState& agent) {
  auto time = agent.state->resource<TimeResource>();
  if (!time || !(*time)->driver) return nullptr;
  return std::dynamic_pointer_cast<TimeDriver>((*time)->driver);
}

// The run-forever step: the checks of a start, then the loop beside the driver's task.
Result<bool> run_forever_step(AgentState& agent, Duration step) {
  if (auto flag = halted(agent)) return *flag;
  {
    auto connector = agent.state->resource<ConnectorResource>();
    if (!connector) return fail(nodes::kConnectorNotFound);
    SharedConnector shared = (*connector)->connector;
    const std::int64_t id = (*connector)->agent_id;
    connector->release();
    shared->announce_telemetry_types(id);
  }
  std::shared_ptr<TimeDriver> driver = agent_driver(agent);
  if (!driver) return fail(nodes::kTimestampNotFound);
  async::Runtime runtime = async::Runtime::current_thread();
  // The driver's task never completes; it only keeps the clock and timers moving.
  auto driver_task =
      async::poll_fn([run = driver->run()](async::Context& cx) mutable -> async::Poll<bool> {
        (void)run.poll(cx);
        return async::Pending;
      });
  auto outcome = runtime.block_on(
      async::select(run_task_loop(&agent, driver, step, nullptr), std::move(driver_task)));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (outcome->index() == 1) {
    return fail("internal error: entered unreachable code: time driver failure");
  }
  return std::move(std::get<0>(*outcome));
}

}  // namespace

Result<bool> execute_forever(Agent& agent, Duration step) {
  {
    Result<AgentState*> state = agent.state();
    if (!state) return std::unexpected(std::move(state.error()));
    if (!agent_driver(**state)) return fail("time driver not found");
  }
  Result<std::unique_ptr<AgentState>> state = agent.check_out();
  if (!state) return std::unexpected(std::move(state.error()));
  Result<bool> result;
  try {
    result = run_forever_step(**state, step);
  } catch (const std::exception& e) {
    // A node that throws must not leave the state checked out for good.
    result = fail(std::string("task panicked: ") + e.what());
  } catch (...) {
    result = fail("task panicked");
  }
  agent.check_in(std::move(*state));
  return result;
}

}  // namespace exec_graph_connector
