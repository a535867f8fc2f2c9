// A flow step allocates nothing once the value and flow stacks have grown: counted with a
// replaced global allocator.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "graph_test_support.hpp"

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

namespace exec_graph_runner::graph_testing {
namespace {

using Json = nlohmann::ordered_json;

TEST(GraphRunAllocations, SteadyStepsAllocateNothing) {
  Fixture fx = make_fixture();
  // An endless loop whose body branches on a constant: flow nodes, constants, re-entry frames.
  Doc doc;
  doc.node("start", "event/on_start", {}, {sock("exec", "flow")});
  doc.node("loop", "flow/while_loop", {sock("exec", "flow"), sock("cond", "boolean", Json(true))},
           {sock("body", "flow"), sock("done", "flow")});
  doc.node("branch", "flow/branch", {sock("exec", "flow"), sock("cond", "boolean", Json(true))},
           {sock("yes", "flow"), sock("no", "flow")});
  doc.edge("start", "exec", "loop", "exec").edge("loop", "body", "branch", "exec");
  auto graph = load(fx, std::move(doc));
  ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
  GraphState state(*graph);
  ASSERT_TRUE(Runner::start_at_entry(*graph, state, key_of(*graph, "start"), {}));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(Runner::step(*graph, state));

  const long before = g_allocations.load();
  for (int i = 0; i < 1000; ++i) {
    StepResult step = Runner::step(*graph, state);
    if (!step || !std::holds_alternative<step_outcome::Ran>(*step)) {
      ADD_FAILURE() << "step " << i << " did not run a node";
      break;
    }
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(state.step_count, 1016u);
}

// Nodes with more inputs than a step keeps on the machine stack: a wide pure node pulled by
// another (nested) and a wide flow node reading them. Runs on a kept state allocate nothing
// once warm.
TEST(GraphRunAllocations, WideNodesAllocateNothingOnAKeptState) {
  constexpr int kWide = 13;
  Fixture fx = make_fixture();
  {
    auto registry = fx.registry.write();
    ASSERT_TRUE(registry);
    const PinDataType f64 = fx.f64();
    const PinDataType flow = exec_graph_runner::flow();
    auto sum_inputs = [](RunContext& ctx) -> Result<double> {
      double sum = 0;
      for (std::size_t i = 0; i < kWide; ++i) {
        auto v = ctx.input_as<double>(i);
        if (!v) return std::unexpected(v.error());
        sum += **v;
      }
      return sum;
    };
    (*registry)->register_node(
        "test/sum13",
        std::make_unique<TestNode>(sig(std::vector<PinDataType>(kWide, f64), {f64}),
                                   [sum_inputs](BuildContext&) -> Result<NodeInstance> {
                                     return sync_of([sum_inputs](RunContext& ctx) -> Result<void> {
                                       Result<double> sum = sum_inputs(ctx);
                                       if (!sum) return std::unexpected(sum.error());
                                       return ctx.set_output_value<double>(0, *sum);
                                     });
                                   }));
    std::vector<PinDataType> sink_inputs(kWide, f64);
    sink_inputs.insert(sink_inputs.begin(), flow);
    (*registry)->register_node(
        "test/expect_sum13",
        std::make_unique<TestNode>(sig(sink_inputs, {flow}),
                                   [sum_inputs](BuildContext&) -> Result<NodeInstance> {
                                     return sync_of([sum_inputs](RunContext& ctx) -> Result<void> {
                                       Result<double> sum = sum_inputs(ctx);
                                       if (!sum) return std::unexpected(sum.error());
                                       if (*sum != 25.0 * kWide) return tb::fail("wrong sum");
                                       return {};
                                     });
                                   }));
  }
  auto wide_sockets = [](std::optional<Json> value) {
    std::vector<g6::Socket> sockets;
    for (int i = 0; i < kWide; ++i) sockets.push_back(sock("v" + std::to_string(i), "f64", value));
    return sockets;
  };
  Doc doc;
  doc.node("start", "event/on_start", {}, {sock("exec", "flow")});
  doc.node("inner", "test/sum13", wide_sockets(Json(1.0)), {sock("out", "f64")});
  std::vector<g6::Socket> outer_inputs = wide_sockets(Json(1.0));
  outer_inputs[0] = sock("v0", "f64");
  doc.node("outer", "test/sum13", outer_inputs, {sock("out", "f64")});
  std::vector<g6::Socket> sink_inputs = wide_sockets(std::nullopt);
  sink_inputs.insert(sink_inputs.begin(), sock("exec", "flow"));
  doc.node("sink", "test/expect_sum13", sink_inputs, {sock("exec", "flow")});
  doc.edge("start", "exec", "sink", "exec").edge("inner", "out", "outer", "v0");
  for (int i = 0; i < kWide; ++i) doc.edge("outer", "out", "sink", "v" + std::to_string(i));
  auto graph = load(fx, std::move(doc));
  ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
  GraphState state(*graph);
  const NodeKey start = key_of(*graph, "start");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Runner::run_entry(*graph, state, start, {}));

  const long before = g_allocations.load();
  for (int i = 0; i < 100; ++i) {
    if (!Runner::run_entry(*graph, state, start, {})) {
      ADD_FAILURE() << "run " << i << " failed";
      break;
    }
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
}

}  // namespace
}  // namespace exec_graph_runner::graph_testing
