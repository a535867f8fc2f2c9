// A steady agent tick allocates nothing and looks at an idle event channel without its lock,
// yet a message sent between ticks arrives at the next one; an idle tick that skips looking
// at its entries still sees what was written between ticks. Allocations are counted with a
// replaced global allocator.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "agent_test_support.hpp"
#include "exec_graph_connector/agent.hpp"
#include "exec_graph_connector/nodes/task.hpp"
#include "exec_graph_connector/nodes/time.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_toolbox/load_graph.hpp"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Out of line: inlined into a caller, g++ pairs the free with the replaced operator new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace ec = exec_graph_connector;
namespace er = exec_graph_runner;
using ec::Duration;

using agent_test_support::ms;

std::optional<double> global_t(ec::Agent& agent) {
  auto state = agent.state();
  if (!state) return std::nullopt;
  auto globals = (*state)->state->resource<er::GlobalVariables>();
  if (!globals) return std::nullopt;
  auto found = (*globals)->variables.find("t");
  if (found == (*globals)->variables.end()) return std::nullopt;
  const double* value = found->second.downcast_ref<double>();
  return value ? std::optional<double>(*value) : std::nullopt;
}

// The agent of a local project whose main graph is `json`, made on `runtime`; null, with the
// failure recorded, when it cannot be made.
std::unique_ptr<ec::Agent> local_agent(er::async::Runtime& runtime, const char* json) {
  auto registry = ec::new_connector_registry();
  if (!registry) {
    ADD_FAILURE() << registry.error().message;
    return nullptr;
  }
  ec::ProjectInfo project;
  project.main_graph_id = "main";
  auto graph = exec_graph_toolbox::load_graph_json(json);
  if (!graph) {
    ADD_FAILURE() << graph.error().message;
    return nullptr;
  }
  project.graphs.emplace("main", std::move(*graph));
  auto connector = std::make_shared<ec::Connector>(runtime.handle(), std::move(project),
                                                   std::make_unique<ec::LocalBackend>());
  auto made =
      runtime.block_on(ec::Agent::create(connector, 1, std::nullopt, *registry, std::nullopt));
  if (!made || !*made) {
    ADD_FAILURE() << (made ? (*made).error().message : "not made");
    return nullptr;
  }
  return std::move(**made);
}

TEST(AgentTick, SteadyTicksAllocateNothingAndAMessageSentBetweenTicksArrives) {
  er::async::Runtime runtime = er::async::Runtime::current_thread();
  std::unique_ptr<ec::Agent> agent = local_agent(runtime, agent_test_support::kClockTickGraph);
  ASSERT_TRUE(agent);

  std::uint64_t step = 0;
  auto tick = [&] {
    ASSERT_TRUE(agent->execute_tick(ms(step * 10), ms(10)));
    ++step;
  };
  for (int i = 0; i < 8; ++i) tick();  // first ticks resolve and grow what they keep
  const long before = g_allocations.load();
  for (int i = 0; i < 200; ++i) tick();
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_DOUBLE_EQ(global_t(*agent).value_or(0), 2.07);  // the clock at the last tick's start

  // A failure sent between ticks for the tick entry fails the next tick, which still runs.
  auto channel = agent->event_channel();
  ASSERT_TRUE(channel);
  auto entry = (*agent->state())->on_tick.at(0);
  ASSERT_TRUE(channel->try_send(
      ec::ExecutorMessage{ec::ExecutorMessage::Kind::Fail, er::key_to_u64(entry), {}, "poked"}));
  auto failed = agent->execute_tick(ms(step * 10), ms(10));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "poked");
  EXPECT_DOUBLE_EQ(global_t(*agent).value_or(0), 2.08);
}

// Ticked by turns, as a host ticks many agents (a tick asks for the lines of the agent ticked
// after it last time), steady ticks allocate nothing either, also once an agent of the turn
// has gone.
TEST(AgentTick, AgentsTickedByTurnsAllocateNothing) {
  er::async::Runtime runtime = er::async::Runtime::current_thread();
  std::vector<std::unique_ptr<ec::Agent>> agents;
  for (int i = 0; i < 3; ++i) {
    agents.push_back(local_agent(runtime, agent_test_support::kClockTickGraph));
    ASSERT_TRUE(agents.back());
  }
  std::uint64_t step = 0;
  auto round = [&] {
    for (auto& agent : agents) ASSERT_TRUE(agent->execute_tick(ms(step * 10), ms(10)));
    ++step;
  };
  for (int i = 0; i < 8; ++i) round();
  long before = g_allocations.load();
  for (int i = 0; i < 100; ++i) round();
  EXPECT_EQ(g_allocations.load() - before, 0);
  agents.erase(agents.begin() + 1);
  before = g_allocations.load();
  for (int i = 0; i < 100; ++i) round();
  EXPECT_EQ(g_allocations.load() - before, 0);
  for (auto& agent : agents) EXPECT_DOUBLE_EQ(global_t(*agent).value_or(0), 2.07);
}

// A tick graph that writes no resource: its ticks skip looking at the agent's entries while
// the set is not written, and must still see each thing written between two of them.
const char* kIdleGraph = R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"tick","type":"event/on_tick","position":[0,0],"inputs":[],
 "outputs":[{"id":"e","label":"e","valueType":"flow"},{"id":"d","label":"Delta","valueType":"float"}]}}]})";

// Notes that it was polled and is done.
struct Polled {
  using Output = ec::Result<void>;
  std::shared_ptr<bool> polled;
  er::async::Poll<Output> poll(er::async::Context&) {
    *polled = true;
    return Output{};
  }
};

// A timer due on every tick: each tick starts a run from its request list.
const char* kTimerGraph = R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"timer","type":"event/on_timer","position":[0,0],
 "inputs":[{"id":"hz","label":"Hz","valueType":"float","value":100.0}],
 "outputs":[{"id":"e","label":"e","valueType":"flow"}]}}]})";

// The request list is taken only by a tick that has something to start; it must still come
// back with its capacity, so ticks that start a run allocate nothing either.
TEST(AgentTick, TicksThatStartRunsKeepTheirRequestListAndAllocateNothing) {
  er::async::Runtime runtime = er::async::Runtime::current_thread();
  std::unique_ptr<ec::Agent> agent = local_agent(runtime, kTimerGraph);
  ASSERT_TRUE(agent);
  std::uint64_t step = 0;
  auto tick = [&] {
    ASSERT_TRUE(agent->execute_tick(ms(step * 10), ms(10)));
    ++step;
  };
  for (int i = 0; i < 8; ++i) tick();
  const long before = g_allocations.load();
  for (int i = 0; i < 100; ++i) tick();
  EXPECT_EQ(g_allocations.load() - before, 0);
}

// Idle ticks of the graph `json` allocate nothing, and each sees a task, a failure message, a
// replaced time driver and a halt written before it.
void idle_ticks_see_what_is_written_between_them(const char* json) {
  er::async::Runtime runtime = er::async::Runtime::current_thread();
  std::unique_ptr<ec::Agent> agent = local_agent(runtime, json);
  ASSERT_TRUE(agent);
  std::uint64_t step = 0;
  auto tick = [&] {
    const Duration at = ms(step * 10);
    ++step;
    return agent->execute_tick(at, ms(10));
  };
  auto idle = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(tick());
  };
  idle(8);
  const long before = g_allocations.load();
  idle(100);
  EXPECT_EQ(g_allocations.load() - before, 0);

  er::ResourceSet resources = (*agent->state())->state->resources;
  // A task added between idle ticks is polled by the next one.
  auto polled = std::make_shared<bool>(false);
  ASSERT_TRUE(agent->add_task(Polled{polled}));
  ASSERT_TRUE(tick());
  EXPECT_TRUE(*polled);
  idle(3);
  // A failure sent for the tick entry fails the next tick.
  auto channel = agent->event_channel();
  ASSERT_TRUE(channel);
  auto entry = (*agent->state())->on_tick.at(0);
  ASSERT_TRUE(channel->try_send(
      ec::ExecutorMessage{ec::ExecutorMessage::Kind::Fail, er::key_to_u64(entry), {}, "poked"}));
  auto failed = tick();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "poked");
  idle(3);
  // A time driver put in place of the agent's is the one the next tick moves.
  auto driver = ec::TimeDriver::create();
  resources.insert_typed(ec::TimeResource::kResourceKey, ec::TimeResource{driver});
  const Duration end = ms(step * 10 + 10);
  ASSERT_TRUE(tick());
  EXPECT_EQ(driver->now(), end);
  idle(3);
  // A halt written for the agent ends the next tick as halted.
  resources
      .get_or_insert_typed<ec::nodes::HaltStatus>(ec::nodes::HaltStatus::kResourceKey,
                                                  [] { return ec::nodes::HaltStatus{}; })
      ->outcomes[(*agent->state())->executor_key()] = true;
  auto halted = tick();
  ASSERT_TRUE(halted);
  EXPECT_EQ(*halted, ec::TickOutcome(true));
}

TEST(AgentTick, IdleTicksAllocateNothingAndStillSeeWhatIsWrittenBetweenThem) {
  idle_ticks_see_what_is_written_between_them(kIdleGraph);
}

// Each run claims the global variables with a write lock, which the tick discounts: its other
// entries are still looked at again once something else wrote them.
TEST(AgentTick, TicksThatSetVariablesStillSeeWhatIsWrittenBetweenThem) {
  idle_ticks_see_what_is_written_between_them(agent_test_support::kClockTickGraph);
}

// A tick asks ahead for the lines the last one read, among them the global variables' store.
// A store put in place between ticks frees the old one: the next tick writes into the new
// store and asking for the old one's lines does no harm (ASan reports any read of them).
TEST(AgentTick, TicksAfterTheVariablesWereReplacedWriteIntoTheNewStore) {
  er::async::Runtime runtime = er::async::Runtime::current_thread();
  std::unique_ptr<ec::Agent> agent = local_agent(runtime, agent_test_support::kClockTickGraph);
  ASSERT_TRUE(agent);
  std::uint64_t step = 0;
  auto tick = [&] {
    ASSERT_TRUE(agent->execute_tick(ms(step * 10), ms(10)));
    ++step;
  };
  for (int i = 0; i < 8; ++i) tick();
  EXPECT_DOUBLE_EQ(global_t(*agent).value_or(0), 0.07);
  for (int round = 0; round < 3; ++round) {
    er::ResourceSet resources = (*agent->state())->state->resources;
    er::GlobalVariables fresh;
    fresh.variables.emplace("other", er::Data::make<double>(round));
    resources.insert_typed(er::GlobalVariables::kResourceKey, std::move(fresh));
    EXPECT_FALSE(global_t(*agent));
    tick();
    EXPECT_DOUBLE_EQ(global_t(*agent).value_or(0), 0.01 * static_cast<double>(step - 1));
    tick();
    EXPECT_DOUBLE_EQ(global_t(*agent).value_or(0), 0.01 * static_cast<double>(step - 1));
  }
}

}  // namespace
