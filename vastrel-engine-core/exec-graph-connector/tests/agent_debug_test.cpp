// The debugger's hold on an agent task loop: runs held before each node, stepped node by
// node, released and stopped, what is published about them, the paused time driver and the
// record of visited and active nodes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "exec_graph_connector/agent_task.hpp"
#include "exec_graph_connector/connector.hpp"
#include "exec_graph_connector/debug_control.hpp"
#include "exec_graph_connector/function_node.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_connector/time_driver.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/graph/run_budget.hpp"
#include "exec_graph_toolbox/load_graph.hpp"

namespace {

namespace ec = exec_graph_connector;
namespace er = exec_graph_runner;
namespace async = er::async;
namespace es = ec::execution_state;
using ec::ControlState;
using ec::Duration;
using testing::ElementsAre;
using testing::HasSubstr;

std::atomic<int> counted{0};
// Called by every counting node as it runs, on the loop's thread.
std::function<void()> on_count;

er::Signature flow_through(const er::Registry&) {
  er::Signature s;
  s.inputs = {er::builtin::pins::flow()};
  s.outputs = {er::builtin::pins::flow()};
  return s;
}

er::Result<er::NodeInstance> build_counter(er::BuildContext&) {
  return er::sync_instance(er::make_node_runner([](er::RunContext&) -> er::Result<void> {
    counted.fetch_add(1);
    if (on_count) on_count();
    return {};
  }));
}

// Asks for a value over the run's memory budget, as a node building one would.
er::Result<er::NodeInstance> build_huge(er::BuildContext&) {
  return er::sync_instance(er::make_node_runner([](er::RunContext&) -> er::Result<void> {
    return er::check_value_bytes(er::kValueBudgetBytes + 1, "string");
  }));
}

std::string node(const char* id, const char* type) {
  return std::string(R"({"NodeAdd":{"id":")") + id + R"(","type":")" + type +
         R"(","position":[0,0],"inputs":[{"id":"f","label":"flow","valueType":"flow"}],)" +
         R"("outputs":[{"id":"o","label":"flow","valueType":"flow"}]}})";
}

std::string link(const char* from, const char* from_pin, const char* to) {
  return std::string(R"({"ConnectionAdd":{"source":")") + from + R"(","sourceHandle":")" +
         from_pin + R"(","target":")" + to + R"(","targetHandle":"f"}})";
}

const std::string kStart =
    R"({"NodeAdd":{"id":"start","type":"event/on_start","position":[0,0],"inputs":[],)"
    R"("outputs":[{"id":"e","label":"e","valueType":"flow"}]}})";
const std::string kTimer = R"({"NodeAdd":{"id":"timer","type":"event/on_timer","position":[0,0],)"
                           R"("inputs":[{"id":"hz","label":"Hz","valueType":"float","value":1.0}],)"
                           R"("outputs":[{"id":"e","label":"e","valueType":"flow"}]}})";
const std::string kDelay = R"({"NodeAdd":{"id":"delay","type":"time/delay","position":[0,0],)"
                           R"("inputs":[{"id":"f","label":"flow","valueType":"flow"},)"
                           R"({"id":"d","label":"Delay","valueType":"float","value":1.0}],)"
                           R"("outputs":[{"id":"o","label":"flow","valueType":"flow"}]}})";

std::string graph_of(const std::vector<std::string>& operations) {
  std::string text = R"({"vastrelVersion":"0.6.0","operations":[)";
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (i > 0) text += ",";
    text += operations[i];
  }
  return text + "]}";
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// An agent of a one-graph project, checked out for a loop of the test's own.
class DebugLoop : public testing::Test {
 protected:
  void load(const std::string& graph_text) {
    counted = 0;
    on_count = nullptr;
    auto registry = ec::new_connector_registry();
    ASSERT_TRUE(registry);
    registry->write()->get().register_node(
        "test/count", std::make_unique<ec::FunctionNodeDef<flow_through, build_counter>>());
    registry->write()->get().register_node(
        "test/huge", std::make_unique<ec::FunctionNodeDef<flow_through, build_huge>>());
    ec::ProjectInfo project;
    project.main_graph_id = "main";
    auto graph = exec_graph_toolbox::load_graph_json(graph_text);
    ASSERT_TRUE(graph) << graph.error().message;
    project.graphs.emplace("main", std::move(*graph));
    connector_ = std::make_shared<ec::Connector>(runtime_.handle(), std::move(project),
                                                 std::make_unique<ec::LocalBackend>());
    auto made =
        runtime_.block_on(ec::Agent::create(connector_, 1, std::nullopt, *registry, std::nullopt));
    ASSERT_TRUE(made && *made) << (made && !*made ? (*made).error().message : "");
    agent_ = std::move(**made);
    auto channel = agent_->event_channel();
    ASSERT_TRUE(channel);
    events_.emplace(std::move(*channel));
    auto state = agent_->check_out();
    ASSERT_TRUE(state);
    state_ = std::move(*state);
    auto time = state_->state->resource<ec::TimeResource>();
    ASSERT_TRUE(time);
    driver_ = std::dynamic_pointer_cast<ec::TimeDriver>((*time)->driver);
    ASSERT_TRUE(driver_);
  }

  // Debugger inputs with a control channel starting at `initial`.
  ec::TaskLoopDebug controlled(ControlState initial) {
    auto [control, receiver] = async::watch::channel(initial);
    auto [states, state_receiver] = async::watch::channel<ec::ExecutionState>(es::Running{});
    control_.emplace(control);
    states_.emplace(states);
    paused_ = ec::PausedFlag::create(true);
    ec::TaskLoopDebug debug;
    debug.control = std::move(control);
    debug.control_receiver = std::move(receiver);
    debug.state_publisher = std::move(states);
    debug.paused = *paused_;
    return debug;
  }

  // Runs the loop on a runtime thread of its own while the test plays the debugger.
  void start(ec::TaskLoopDebug debug) {
    finished_ = false;
    result_.reset();
    thread_ = std::thread([this, debug = std::move(debug)]() mutable {
      async::Runtime runtime = async::Runtime::current_thread();
      auto outcome = runtime.block_on(
          ec::run_task_loop(state_.get(), driver_, Duration{1, 0}, nullptr, std::move(debug)));
      if (outcome) {
        result_ = std::move(*outcome);
      } else {
        result_ = Result(std::unexpected(std::move(outcome.error())));
      }
      finished_ = true;
    });
  }

  er::Result<bool> join() {
    EXPECT_TRUE(eventually([&] { return finished_.load(); })) << "the loop did not finish";
    if (thread_.joinable()) thread_.join();
    return std::move(*result_);
  }

  void TearDown() override {
    if (control_) control_->send(ControlState::Stop);
    events_.reset();
    if (driver_) driver_->advance(Duration{1000, 0});  // delays still pending end
    if (thread_.joinable()) thread_.join();
    if (state_) agent_->check_in(std::move(state_));
    on_count = nullptr;
    agent_.reset();
    connector_.reset();
    control_.reset();
    states_.reset();
    paused_.reset();
  }

  ec::ExecutionState shown() const { return states_->borrow(); }
  // The node record last shown, when the last publication is one.
  template <class Record>
  std::optional<Record> shown_as() const {
    ec::ExecutionState state = shown();
    if (auto* record = std::get_if<Record>(&state)) return *record;
    return std::nullopt;
  }
  template <class Record>
  bool shows(const char* name) const {
    auto record = shown_as<Record>();
    return record && record->record.name == name;
  }
  std::uint64_t key(const char* name) const {
    return er::key_to_u64(*state_->graph->meta().key_of(name));
  }

  using Result = er::Result<bool>;
  async::Runtime runtime_ = async::Runtime::current_thread();
  std::shared_ptr<ec::Connector> connector_;
  std::unique_ptr<ec::Agent> agent_;
  std::unique_ptr<ec::AgentState> state_;
  std::shared_ptr<ec::TimeDriver> driver_;
  std::optional<ec::ExecutorSender> events_;
  std::optional<ec::ControlSender> control_;
  std::optional<ec::ExecutionStateSender> states_;
  std::optional<ec::PausedFlag> paused_;
  std::thread thread_;
  std::optional<Result> result_;
  std::atomic<bool> finished_{false};
};

const std::string kChain = graph_of({kStart, node("a", "test/count"), node("b", "test/count"),
                                     link("start", "e", "a"), link("a", "o", "b")});

TEST_F(DebugLoop, WithoutControlRunsNeverHoldNorPublishButVisitsAreRecorded) {
  load(kChain);
  events_.reset();
  auto [states, receiver] = async::watch::channel<ec::ExecutionState>(es::Running{});
  ec::TaskLoopDebug debug;
  debug.state_publisher = states;
  debug.activity = std::make_shared<ec::SharedActivityRecord>();
  auto activity = debug.activity;
  auto result = runtime_.block_on(
      ec::run_task_loop(state_.get(), driver_, Duration{1, 0}, nullptr, std::move(debug)));
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(**result);
  EXPECT_EQ(counted, 2);
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_FALSE(driver_->is_paused());
  ec::ActivityReport report = activity->record.take_report();
  EXPECT_EQ(report.visited.size(), 2u);
  EXPECT_EQ(report.visited.count(key("a")), 1u);
  EXPECT_EQ(report.visited.count(key("b")), 1u);
  EXPECT_TRUE(report.active.empty());
}

TEST_F(DebugLoop, RunningFromTheStartStepsFreelyAndOnlyAnnouncesTheRelease) {
  load(kChain);
  events_.reset();
  ec::TaskLoopDebug debug = controlled(ControlState::Running);
  ec::ExecutionStateSender states = *debug.state_publisher;
  auto seen = states.subscribe();
  auto result = runtime_.block_on(
      ec::run_task_loop(state_.get(), driver_, Duration{1, 0}, nullptr, std::move(debug)));
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(**result);
  EXPECT_EQ(counted, 2);
  // The flag starts set: the one publication is the first run's release.
  EXPECT_TRUE(seen.has_changed());
  EXPECT_TRUE(std::holds_alternative<es::Running>(seen.borrow_and_update()));
  EXPECT_FALSE(paused_->is_set());
  EXPECT_FALSE(driver_->is_paused());
}

const std::string kChainAndTimer = graph_of(
    {kStart, node("a", "test/count"), node("b", "test/count"), kTimer, node("t", "test/count"),
     link("start", "e", "a"), link("a", "o", "b"), link("timer", "e", "t")});

// A debugger session: held at the entry, one node per step, released past the last node,
// the next run held at its entry, then stopped.
TEST_F(DebugLoop, StepsOneNodeAtATimeAndHoldsTheNextRunAtItsEntry) {
  load(kChainAndTimer);
  start(controlled(ControlState::Paused));
  ASSERT_TRUE(eventually([&] { return shows<es::NodeExecuted>("start"); }));
  EXPECT_TRUE(paused_->is_set());
  EXPECT_TRUE(driver_->is_paused());
  // Time passes while held: the timer does not fire.
  driver_->advance(Duration{5, 0});

  for (const char* name : {"a", "b"}) {
    control_->send(ControlState::Step);
    ASSERT_TRUE(eventually([&] { return shows<es::NodeExecuted>(name); })) << name;
    auto record = shown_as<es::NodeExecuted>();
    EXPECT_EQ(record->record.node, key(name));
    EXPECT_EQ(record->record.inflow, "f");  // the pin as the document names it
    EXPECT_EQ(counted, name[0] == 'a' ? 1 : 2);
    EXPECT_EQ(control_->borrow(), ControlState::Paused);
    EXPECT_TRUE(paused_->is_set());
  }

  // Past the last node: released; the step waits for the next run.
  control_->send(ControlState::Step);
  ASSERT_TRUE(eventually([&] { return !paused_->is_set(); }));
  EXPECT_TRUE(std::holds_alternative<es::Running>(shown()));
  EXPECT_EQ(control_->borrow(), ControlState::Step);
  EXPECT_FALSE(driver_->is_paused());
  EXPECT_EQ(counted, 2);

  driver_->advance(Duration{6, 0});
  ASSERT_TRUE(eventually([&] { return shows<es::NodeExecuted>("timer"); }));
  EXPECT_TRUE(paused_->is_set());
  EXPECT_TRUE(driver_->is_paused());
  EXPECT_EQ(counted, 2);  // the timer's node has not run

  control_->send(ControlState::Stop);
  Result result = join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, ec::kTaskAborted);
  EXPECT_EQ(counted, 2);
  // The agent's clock is not left paused by a loop stopped while holding it.
  EXPECT_FALSE(driver_->is_paused());
}

// A node stepped under the debugger that passes the run's budget stops the agent as a free
// run does: the failure is shown, the loop ends halted as a failure and its clock goes on.
TEST_F(DebugLoop, AStepOverTheRunBudgetStopsTheAgent) {
  load(graph_of({kStart, node("big", "test/huge"), node("a", "test/count"),
                 link("start", "e", "big"), link("big", "o", "a")}));
  start(controlled(ControlState::Paused));
  ASSERT_TRUE(eventually([&] { return shows<es::NodeExecuted>("start"); }));
  control_->send(ControlState::Step);
  Result result = join();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(*result);
  auto failed = shown_as<es::NodeFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->record.node, key("big"));
  EXPECT_THAT(failed->error, HasSubstr("run memory budget exceeded: a string of"));
  EXPECT_EQ(counted, 0);
  EXPECT_TRUE(state_->state->flow_stack.empty());
  EXPECT_FALSE(driver_->is_paused());
}

// Stop from the debugger's side while runs wait their turn, and the debugger going away
// while a run is held: both end the loop.
TEST_F(DebugLoop, StopSeenAtARunsEntryAndAClosedControlWhileHeldAbortTheLoop) {
  const std::string two_starts =
      graph_of({kStart, node("a", "test/count"), link("start", "e", "a"),
                R"({"NodeAdd":{"id":"start2","type":"event/on_start","position":[0,0],)"
                R"("inputs":[],"outputs":[{"id":"e","label":"e","valueType":"flow"}]}})",
                node("b", "test/count"), link("start2", "e", "b")});
  load(two_starts);
  ec::TaskLoopDebug debug = controlled(ControlState::Running);
  on_count = [this] { control_->send(ControlState::Stop); };
  start(std::move(debug));
  Result result = join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, ec::kTaskAborted);
  EXPECT_EQ(counted, 1);  // the second start never ran
  TearDown();

  load(two_starts);
  auto [control, receiver] = async::watch::channel(ControlState::Paused);
  debug = {};
  debug.control_receiver = std::move(receiver);
  auto [states, state_receiver] = async::watch::channel<ec::ExecutionState>(es::Running{});
  states_.emplace(states);
  debug.state_publisher = std::move(states);
  start(std::move(debug));
  ASSERT_TRUE(eventually([&] { return shown_as<es::NodeExecuted>().has_value(); }));
  { auto gone = std::move(control); }
  result = join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, ec::kTaskAborted);
  EXPECT_EQ(counted, 0);
}

TEST_F(DebugLoop, PauseAndRunWhileIdleHoldAndReleaseTheListeners) {
  load(graph_of({kTimer, node("t", "test/count"), link("timer", "e", "t")}));
  ec::TaskLoopDebug debug = controlled(ControlState::Running);
  start(std::move(debug));
  ASSERT_TRUE(eventually([&] { return !paused_->is_set(); }));
  control_->send(ControlState::Paused);
  ASSERT_TRUE(eventually([&] { return paused_->is_set(); }));
  EXPECT_TRUE(std::holds_alternative<es::Paused>(shown()));
  EXPECT_TRUE(driver_->is_paused());
  driver_->advance(Duration{3, 0});
  control_->send(ControlState::Running);
  ASSERT_TRUE(eventually([&] { return !paused_->is_set(); }));
  EXPECT_TRUE(std::holds_alternative<es::Running>(shown()));
  // Held timers fire at the next advance after the release.
  EXPECT_EQ(counted, 0);
  driver_->advance(Duration{3, 500'000'000});
  ASSERT_TRUE(eventually([&] { return counted.load() >= 1; }));
  control_->send(ControlState::Stop);
  Result result = join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, ec::kTaskAborted);
}

TEST_F(DebugLoop, EventsSentWhilePausedWaitForTheRelease) {
  load(graph_of({kTimer, node("t", "test/count"), link("timer", "e", "t")}));
  start(controlled(ControlState::Running));
  ASSERT_TRUE(eventually([&] { return !paused_->is_set(); }));
  control_->send(ControlState::Paused);
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<es::Paused>(shown()); }));
  ec::ExecutorMessage message;
  message.node = er::key_to_u64({77, 5});
  ASSERT_TRUE(events_->try_send(std::move(message)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(std::holds_alternative<es::Paused>(shown()));
  // Stepping releases the listeners: the message's run starts and fails at its entry.
  control_->send(ControlState::Step);
  ASSERT_TRUE(eventually([&] { return shown_as<es::NodeFailed>().has_value(); }));
  EXPECT_EQ(shown_as<es::NodeFailed>()->record.node, er::key_to_u64({77, 5}));
  control_->send(ControlState::Stop);
  Result result = join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, ec::kTaskAborted);
}

TEST_F(DebugLoop, AStartAtAnInvalidNodeIsShownAsFailedBeforeTheRunHolds) {
  load(graph_of({kTimer, node("t", "test/count"), link("timer", "e", "t")}));
  // Step while idle releases the listeners; the next run holds at its entry.
  start(controlled(ControlState::Step));
  ASSERT_TRUE(eventually([&] { return !paused_->is_set(); }));
  er::Data value = er::Data::make<double>(2.5);
  ec::ExecutorMessage message;
  message.node = er::key_to_u64({77, 5});
  message.values.push_back(value.clone());
  ASSERT_TRUE(events_->try_send(std::move(message)));
  ASSERT_TRUE(eventually([&] { return shown_as<es::NodeFailed>().has_value(); }));
  auto failed = *shown_as<es::NodeFailed>();
  EXPECT_EQ(failed.record.node, er::key_to_u64({77, 5}));
  EXPECT_FALSE(failed.record.name);
  EXPECT_THAT(failed.error, HasSubstr("invalid node id"));
  ASSERT_EQ(failed.record.inputs.size(), 1u);
  EXPECT_EQ(failed.record.inputs[0].value, value.debug_text());
  EXPECT_TRUE(paused_->is_set());
  // Nothing to step: the run ends and the loop goes on with its timer.
  control_->send(ControlState::Running);
  ASSERT_TRUE(eventually([&] { return !paused_->is_set(); }));
  driver_->advance(Duration{1, 0});
  ASSERT_TRUE(eventually([&] { return counted.load() == 1; }));
  control_->send(ControlState::Stop);
  Result result = join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, ec::kTaskAborted);
}

TEST_F(DebugLoop, APendingAsynchronousNodeIsActiveInEveryReportUntilItCompletes) {
  load(graph_of({kStart, kDelay, node("a", "test/count"), link("start", "e", "delay"),
                 link("delay", "o", "a")}));
  events_.reset();
  auto activity = std::make_shared<ec::SharedActivityRecord>();
  auto [reports, report_receiver] = async::watch::channel(ec::ActivityReport{});
  ec::TaskLoopDebug debug;
  debug.activity = activity;
  debug.report_publisher = reports;
  start(std::move(debug));
  const std::uint64_t delay = key("delay");
  // The once-a-second report shows the outstanding delay.
  ASSERT_TRUE(eventually([&] {
    ec::ActivityReport report = report_receiver.borrow();
    return report.active.count(delay) == 1;
  }));
  {
    std::unique_lock lock(activity->mu);
    EXPECT_THAT(activity->record.pending, ElementsAre(delay));
    // Still outstanding: active in the next period too.
    EXPECT_THAT(activity->record.take_report().active, ElementsAre(delay));
    EXPECT_THAT(activity->record.active, ElementsAre(delay));
  }
  driver_->advance(Duration{1, 0});
  Result result = join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(counted, 1);
  std::unique_lock lock(activity->mu);
  EXPECT_TRUE(activity->record.pending.empty());
  ec::ActivityReport report = activity->record.take_report();
  EXPECT_THAT(report.active, ElementsAre(delay));
  EXPECT_EQ(report.visited.count(key("a")), 1u);
  EXPECT_TRUE(activity->record.take_report().active.empty());
}

}  // namespace
