#include "exec_graph_connector/agent_task.hpp"

#include <deque>
#include <utility>
#include <variant>
#include <vector>

#include "exec_graph_connector/ffi_error.hpp"
#include "exec_graph_connector/graph_run.hpp"
#include "exec_graph_connector/log.hpp"
#include "exec_graph_connector/utils.hpp"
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
           std::shared_ptr<TaskControl> control, TaskLoopDebug debug)
      : agent_(agent),
        driver_(std::move(driver)),
        step_(step),
        control_(std::move(control)),
        debug_(std::move(debug)) {
    if (!debug_.paused) debug_.paused = PausedFlag::create(debug_.control_receiver.has_value());
    if (!debug_.activity) debug_.report_publisher.reset();
  }
  TaskLoop(TaskLoop&&) noexcept = default;
  TaskLoop& operator=(TaskLoop&&) = delete;
  ~TaskLoop() { release_held_driver(); }

  async::Poll<Output> poll(async::Context& cx) {
    if (control_) {
      control_->register_waker(cx);
      if (control_->stop_requested()) return finish(fail(kTaskAborted));
    }
    if (!started_) {
      started_ = true;
      // A held agent's timers stay still.
      if (debug_.paused->is_set()) driver_->pause();
      for (NodeKey node : agent_->on_start) queue_.push_back(EntryRun{node, {}});
    }
    for (;;) {
      if (auto done = drive_runs(cx)) return std::move(*done);
      if (!installed_) {
        installed_ = true;
        install_listeners();
      }
      if (listeners_.empty()) return finish(true);
      if (auto applied = poll_control(cx)) {
        if (*applied) return finish(std::move(**applied));
        continue;
      }
      // Every other listener is gated: it makes no progress while the agent is held.
      bool progress = poll_report(cx);
      // Every listener gets its turn in each pass; what they deliver runs after the pass, in
      // the order it came.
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
      if (!progress && queue_.empty()) return async::Pending;
    }
  }

 private:
  // The next message of the event channel; the receiver comes back with it for the next wait.
  struct ChannelWait {
    using Output = ChannelWait;
    ExecutorReceiver receiver;
    std::optional<ExecutorMessage> message;  // none: the channel has ended
    async::Poll<ChannelWait> poll(async::Context& cx) {
      auto next = receiver.poll_recv(cx);
      if (!next) return async::Pending;
      message = std::move(*next);
      return async::Poll<ChannelWait>(std::move(*this));
    }
  };
  // Up to a batch of ticks; an empty batch: the tick channel has ended.
  struct TickWait {
    using Output = TickWait;
    async::mpsc::Receiver<Duration> receiver;
    std::vector<Duration> batch;
    async::Poll<TickWait> poll(async::Context& cx) {
      batch.clear();
      if (!receiver.poll_recv_many(cx, batch, kTickBatch)) return async::Pending;
      return async::Poll<TickWait>(std::move(*this));
    }
  };

  struct HostListener {
    PausedGate<AgentTaskFuture> gate;
  };
  struct ChannelListener {
    PausedGate<ChannelWait> gate;
  };
  struct TickListener {
    PausedGate<TickWait> gate;
    std::optional<NodeKey> timer_node;  // none: the step ticks
  };
  struct NodeListener {
    NodeKey node;
    PausedGate<async::BoxFuture<er::AsyncCompletion>> gate;
  };
  using Listener = std::variant<HostListener, ChannelListener, TickListener, NodeListener>;

  // Runs waiting their turn: one run at a time, each to its end, even while it is held.
  struct EntryRun {
    NodeKey node;
    std::vector<Data> values;
  };
  struct ResumeRun {
    NodeKey node;
    er::AsyncCompletion completion;
  };
  using QueuedRun = std::variant<EntryRun, ResumeRun>;

  struct Step {
    bool progress = false;
    bool remove = false;
    std::optional<Output> finished;
  };

  std::uint64_t now_us() const { return duration_as_micros(driver_->now()); }

  // Each listener waits behind a gate of its own on the paused flag.
  template <async::Future F>
  PausedGate<F> gated(F operation) const {
    return paused_gate(debug_.paused->receiver, std::move(operation));
  }

  AgentRunContext run_context() {
    return AgentRunContext{*agent_, *driver_, *debug_.paused, debug_, spawned_};
  }

  // Pending while a run is held; a result when the loop is to finish; none when every
  // queued run has ended.
  std::optional<async::Poll<Output>> drive_runs(async::Context& cx) {
    while (run_ || !queue_.empty()) {
      AgentRunContext ctx = run_context();
      if (!run_) {
        QueuedRun next = std::move(queue_.front());
        queue_.pop_front();
        if (auto* entry = std::get_if<EntryRun>(&next)) {
          run_.emplace(GraphRun::start_entry_run(ctx, entry->node, std::move(entry->values)));
        } else {
          auto& resume = std::get<ResumeRun>(next);
          run_.emplace(GraphRun::resume_node_run(ctx, resume.node, std::move(resume.completion)));
        }
      }
      async::Poll<bool> aborted = run_->poll(ctx, cx);
      for (auto& operation : spawned_) {
        listeners_.emplace_back(NodeListener{operation.node, gated(std::move(operation.future))});
      }
      spawned_.clear();
      if (!aborted) return async::Poll<Output>(async::Pending);
      run_.reset();
      if (*aborted) return finish(fail(kTaskAborted));
      if (auto flag = halted(*agent_)) return finish(*flag);
      if (control_ && control_->stop_requested()) return finish(fail(kTaskAborted));
    }
    return std::nullopt;
  }

  // The debugger's control while no run is in progress: applied at once the first time,
  // then at every change. A result when something was applied (with the loop's result
  // when it is to finish).
  std::optional<std::optional<Output>> poll_control(async::Context& cx) {
    if (!debug_.control_receiver || control_closed_) return std::nullopt;
    ControlReceiver& control = *debug_.control_receiver;
    if (control_applied_) {
      async::Poll<bool> changed = control.poll_changed(cx);
      if (!changed) return std::nullopt;
      if (!*changed) {
        control_closed_ = true;
        return std::optional<Output>();
      }
    }
    control_applied_ = true;
    switch (control.borrow_and_update()) {
      case ControlState::Paused:
        hold_agent(*debug_.paused, *driver_, debug_, true);
        break;
      case ControlState::Running:
      case ControlState::Step:
        release_agent(*debug_.paused, *driver_, debug_);
        break;
      case ControlState::Stop:
        return std::optional<Output>(fail(kTaskAborted));
    }
    return std::optional<Output>();
  }

  // The once-a-second activity report, on the runtime's own timer.
  bool poll_report(async::Context& cx) {
    if (!report_sleep_) return false;
    auto due = report_sleep_->poll(cx);
    if (!due) return false;
    if (!*due) {
      report_sleep_.reset();
      return false;
    }
    ActivityReport report;
    {
      std::unique_lock lock(debug_.activity->mu);
      report = debug_.activity->record.take_report();
    }
    debug_.report_publisher->send(std::move(report));
    report_sleep_.emplace(gated(async::sleep(std::chrono::seconds(1))));
    return true;
  }

  void install_listeners() {
    const er::ResourceSet& resources = agent_->state->resources;
    const std::uint64_t key = agent_->executor_key();
    std::vector<AgentTaskFuture> tasks;
    if (auto list = resources.write_typed<ExecutorTasks>(ExecutorTasks::kResourceKey)) {
      if (auto found = (*list)->entries.find(key); found != (*list)->entries.end()) {
        tasks.swap(found->second);
      }
    }
    for (auto& task : tasks) listeners_.emplace_back(HostListener{gated(std::move(task))});
    std::optional<ExecutorReceiver> receiver;
    if (auto channels = resources.write_typed<ExecutorChannel>(ExecutorChannel::kResourceKey)) {
      if (auto found = (*channels)->entries.find(key); found != (*channels)->entries.end()) {
        // The stored sender goes: only the hosts' copies keep the channel open now.
        receiver.emplace(std::move(found->second.receiver));
        (*channels)->entries.erase(found);
      }
    }
    if (receiver) {
      listeners_.emplace_back(ChannelListener{gated(ChannelWait{std::move(*receiver), {}})});
    }
    if (debug_.report_publisher) {
      report_sleep_.emplace(gated(async::sleep(std::chrono::seconds(1))));
    }
    auto step_ticks = driver_->interval(step_);
    if (!agent_->on_tick.empty()) {
      listeners_.emplace_back(
          TickListener{gated(TickWait{std::move(step_ticks), {}}), std::nullopt});
    } else {
      unread_step_ticks_.emplace(std::move(step_ticks));
    }
    for (const auto& [node, period] : agent_->on_timer) {
      listeners_.emplace_back(TickListener{gated(TickWait{driver_->interval(period), {}}), node});
    }
  }

  // Polls one listener; what it delivers is queued as runs. A gate that ends with nothing
  // (the paused flag's sender is gone) ends its listener.
  Step poll_listener(Listener& listener, async::Context& cx) {
    Step step;
    if (auto* host = std::get_if<HostListener>(&listener)) {
      auto done = host->gate.poll(cx);
      if (!done) return step;
      step.progress = step.remove = true;
      if (*done && !**done) {
        std::string text = tb::error_fmt((*done)->error());
        if (log_enabled(spdlog::level::err)) {
          log_to(kAgentTaskTarget, spdlog::level::err, "user task errored: " + text);
        }
        step.finished = Output(std::unexpected(Error(std::move(text))));
      }
      return step;
    }
    if (auto* channel = std::get_if<ChannelListener>(&listener)) {
      auto next = channel->gate.poll(cx);
      if (!next) return step;
      step.progress = true;
      if (!*next || !(*next)->message) {
        step.remove = true;
        return step;
      }
      ExecutorMessage& message = *(*next)->message;
      const NodeKey node = er::key_from_u64(message.node);
      if (message.kind == ExecutorMessage::Kind::Run) {
        queue_.push_back(EntryRun{node, std::move(message.values)});
      } else {
        Error error(std::move(message.text), agent_->graph->node_trace(node));
        (void)send_error_message(*agent_, now_us(), error);
      }
      channel->gate = gated(ChannelWait{std::move((*next)->receiver), {}});
      return step;
    }
    if (auto* ticks = std::get_if<TickListener>(&listener)) {
      auto next = ticks->gate.poll(cx);
      if (!next) return step;
      step.progress = true;
      if (!*next || (*next)->batch.empty()) {
        step.remove = true;
        return step;
      }
      const std::size_t taken = (*next)->batch.size();
      if (ticks->timer_node) {
        for (std::size_t i = 0; i < taken; ++i) queue_.push_back(EntryRun{*ticks->timer_node, {}});
      } else {
        // Ticks that arrived together count as one.
        const double seconds = step_.as_secs_f64();
        for (NodeKey node : agent_->on_tick) {
          std::vector<Data> values;
          values.push_back(Data::make<double>(seconds));
          queue_.push_back(EntryRun{node, std::move(values)});
        }
      }
      ticks->gate = gated(std::move(**next));
      return step;
    }
    auto& pending = std::get<NodeListener>(listener);
    auto completion = pending.gate.poll(cx);
    if (!completion) return step;
    step.progress = step.remove = true;
    if (*completion) queue_.push_back(ResumeRun{pending.node, std::move(**completion)});
    return step;
  }

  // The time driver outlives the loop (the agent's clock): it is not left paused.
  void release_held_driver() {
    if (!debug_.paused || !started_ || !debug_.paused->is_set()) return;
    driver_->resume();
    debug_.paused->sender.send(false);
  }

  Output finish(Output result) {
    release_held_driver();
    unread_step_ticks_.reset();
    run_.reset();
    queue_.clear();
    report_sleep_.reset();
    listeners_.clear();  // pending host tasks are released here
    return result;
  }

  AgentState* agent_;
  std::shared_ptr<TimeDriver> driver_;
  Duration step_;
  std::shared_ptr<TaskControl> control_;
  TaskLoopDebug debug_;
  bool started_ = false;
  bool installed_ = false;
  bool control_applied_ = false;
  bool control_closed_ = false;
  std::deque<QueuedRun> queue_;
  std::optional<GraphRun> run_;
  std::vector<er::PendingAsync> spawned_;
  std::vector<Listener> listeners_;
  std::optional<PausedGate<async::Sleep>> report_sleep_;
  std::optional<async::mpsc::Receiver<Duration>> unread_step_ticks_;
};

}  // namespace

async::BoxFuture<Result<bool>> run_task_loop(AgentState* agent, std::shared_ptr<TimeDriver> driver,
                                             Duration step, std::shared_ptr<TaskControl> control,
                                             TaskLoopDebug debug) {
  return TaskLoop(agent, std::move(driver), step, std::move(control), std::move(debug));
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
  if (step == Duration{}) return fail("step must be a positive duration, got 0");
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
