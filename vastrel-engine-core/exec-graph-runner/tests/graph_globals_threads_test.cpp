// Global variables shared by several states of one graph: runs on different threads take
// turns, lone steps and nested runs on one thread end or share their claim.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "exec_graph_runner/catalogue/catalogue.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/graph/graph_loading.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/graph/runner.hpp"

namespace exec_graph_runner {
namespace {

namespace tb = exec_graph_toolbox;

// on_start -> count = count + 1 (global integer).
constexpr const char* kCounter = R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"start","type":"event/on_start","position":[0,0],"inputs":[],
  "outputs":[{"id":"exec","label":"exec","valueType":"flow"}]}},
{"NodeAdd":{"id":"get","type":"variable/get/2","position":[0,0],
  "inputs":[{"id":"Name","label":"Name","valueType":"var_name","value":"count"}],
  "outputs":[{"id":"Value","label":"Value","valueType":"integer"}]}},
{"NodeAdd":{"id":"inc","type":"math/integer/add","position":[0,0],
  "inputs":[{"id":"A","label":"A","valueType":"integer"},
            {"id":"B","label":"B","valueType":"integer","value":1}],
  "outputs":[{"id":"Result","label":"Result","valueType":"integer"}]}},
{"NodeAdd":{"id":"set","type":"variable/set/2","position":[0,0],
  "inputs":[{"id":"flow","label":"flow","valueType":"flow"},
            {"id":"Name","label":"Name","valueType":"var_name","value":"count"},
            {"id":"Value","label":"Value","valueType":"integer"}],
  "outputs":[{"id":"flow","label":"flow","valueType":"flow"}]}},
{"ConnectionAdd":{"source":"start","sourceHandle":"exec","target":"set","targetHandle":"flow"}},
{"ConnectionAdd":{"source":"get","sourceHandle":"Value","target":"inc","targetHandle":"A"}},
{"ConnectionAdd":{"source":"inc","sourceHandle":"Result","target":"set","targetHandle":"Value"}}
]})";

Graph load_counter() {
  Result<SharedRegistry> registry = catalogue::default_shared_registry();
  if (!registry) ADD_FAILURE() << tb::error_fmt(registry.error());
  auto canonical = canonical_graph_from_text(kCounter);
  if (!canonical) ADD_FAILURE() << tb::error_fmt(canonical.error());
  auto graph = load_graph(std::move(*canonical), *registry, ResourceSet(), 0);
  if (!graph) {
    ADD_FAILURE() << tb::error_fmt(graph.error());
    std::abort();
  }
  return std::move(*graph);
}

std::int64_t count_of(const GraphState& state) {
  auto globals = state.resource<GlobalVariables>();
  if (!globals) return -1;
  auto it = (*globals)->variables.find("count");
  if (it == (*globals)->variables.end()) return -1;
  const std::int64_t* value = it->second.downcast_ref<std::int64_t>();
  return value ? *value : -1;
}

// Runs one state of `graph` to its end on a new thread; false when it did not finish in time
// (a claim left behind blocks it).
bool runs_elsewhere_in_time(const Graph& graph, NodeKey start) {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> finished = done->get_future();
  std::thread([&graph, start, done] {
    GraphState other(graph);
    done->set_value(Runner::run_entry(graph, other, start, {}).has_value());
  }).detach();
  if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return finished.get();
}

TEST(GraphGlobals, RunsOfOneGraphOnSeveralThreadsKeepEveryIncrement) {
  Graph graph = load_counter();
  const NodeKey start = *graph.meta().key_of("start");
  constexpr int kThreads = 4;
  constexpr int kRuns = 300;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      GraphState state(graph);
      for (int i = 0; i < kRuns; ++i) {
        if (!Runner::run_entry(graph, state, start, {})) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  GraphState reader(graph);
  // A run reads and writes the globals as one: no increment is lost between threads.
  EXPECT_EQ(count_of(reader), kThreads * kRuns);
}

TEST(GraphGlobals, LoneStepsAndRunsLeaveNoClaimBehind) {
  Graph graph = load_counter();
  const NodeKey start = *graph.meta().key_of("start");
  GraphState state(graph);
  ASSERT_TRUE(Runner::start_at_entry(graph, state, start, {}));
  for (int i = 0; i < 16; ++i) {
    StepResult step = Runner::step(graph, state);
    ASSERT_TRUE(step);
    if (std::holds_alternative<step_outcome::Done>(*step)) break;
  }
  EXPECT_EQ(count_of(state), 1);
  EXPECT_TRUE(runs_elsewhere_in_time(graph, start)) << "a lone step kept the globals";
  ASSERT_TRUE(Runner::run_entry(graph, state, start, {}));
  EXPECT_TRUE(runs_elsewhere_in_time(graph, start)) << "a run kept the globals";
  EXPECT_EQ(count_of(state), 4);
}

// Each run claims the globals the set holds when it starts: an entry replaced or taken out
// since the last run is not the one the next run counts in.
TEST(GraphGlobals, ARunCountsInTheGlobalsTheSetHoldsWhenItStarts) {
  Graph graph = load_counter();
  const NodeKey start = *graph.meta().key_of("start");
  GraphState state(graph);
  ASSERT_TRUE(Runner::run_entry(graph, state, start, {}));
  EXPECT_EQ(count_of(state), 1);
  GlobalVariables replaced;
  replaced.variables.emplace("count", Data::make_inline(std::int64_t{10}));
  state.resources.insert_typed(GlobalVariables::kResourceKey, std::move(replaced));
  ASSERT_TRUE(Runner::run_entry(graph, state, start, {}));
  EXPECT_EQ(count_of(state), 11);
  state.resources.remove(GlobalVariables::kResourceKey);
  ASSERT_TRUE(Runner::run_entry(graph, state, start, {}));
  EXPECT_EQ(count_of(state), 1);
}

TEST(GraphGlobals, ARunNestedInAnotherOnTheSameThreadSharesItsClaim) {
  Graph graph = load_counter();
  const NodeKey start = *graph.meta().key_of("start");
  GraphState outer(graph);
  outer.globals().variables.insert_or_assign("count", Data::make_inline(std::int64_t{10}));
  {
    GraphState inner(graph);
    ASSERT_TRUE(Runner::run_entry(graph, inner, start, {}));
    EXPECT_EQ(*outer.globals().variables.at("count").downcast_ref<std::int64_t>(), 11);
  }
  outer.release_globals();
  EXPECT_EQ(count_of(outer), 11);
  EXPECT_TRUE(runs_elsewhere_in_time(graph, start));
  EXPECT_EQ(count_of(outer), 12);
}

}  // namespace
}  // namespace exec_graph_runner
