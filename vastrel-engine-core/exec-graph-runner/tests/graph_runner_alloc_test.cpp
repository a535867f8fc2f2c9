// A flow step allocates nothing once the value and flow stacks have grown: counted with a
// replaced global allocator.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "graph_test_support.hpp"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

}  // namespace
}  // namespace exec_graph_runner::graph_testing
