// Reusing a graph state after a run that failed inside a pure data node.

#include <gtest/gtest.h>

#include "exec_graph_runner/graph/debug_log.hpp"
#include "graph_test_support.hpp"

namespace exec_graph_runner::graph_testing {
namespace {

using Json = nlohmann::ordered_json;

// test/positive: a pure node that passes its input on and fails on a negative one.
void add_positive_node(Fixture& fx) {
  auto registry = fx.registry.write();
  ASSERT_TRUE(registry);
  const PinDataType f64 = fx.f64();
  (*registry)->register_node(
      "test/positive",
      std::make_unique<TestNode>(sig({f64}, {f64}), [](BuildContext&) -> Result<NodeInstance> {
        return sync_of([](RunContext& ctx) -> Result<void> {
          auto v = ctx.input_as<double>(0);
          if (!v) return std::unexpected(v.error());
          if (**v < 0) return tb::fail("negative");
          return ctx.set_output(0, Data::make<double>(**v));
        });
      }));
}

std::vector<Data> one(double value) {
  std::vector<Data> values;
  values.push_back(Data::make<double>(value));
  return values;
}

TEST(GraphRunState, DataNodeErrorDoesNotLeakIntoTheNextRun) {
  Fixture fx = make_fixture();
  add_positive_node(fx);
  Doc doc;
  doc.node("entry", "function/entry", {}, {sock("exec", "flow"), sock("x", "f64")});
  doc.node("pos", "test/positive", {sock("v", "f64")}, {sock("out", "f64")});
  doc.node("ret", "function/return", {sock("exec", "flow"), sock("v", "f64")}, {});
  doc.edge("entry", "exec", "ret", "exec").edge("entry", "x", "pos", "v").edge("pos", "out", "ret",
                                                                              "v");
  Result<Graph> graph = load(fx, std::move(doc));
  ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
  GraphState state(*graph);
  const NodeKey entry = key_of(*graph, "entry");

  auto failed = Runner::run_entry(*graph, state, entry, one(-1.0));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(state.flow_stack.empty());
  EXPECT_EQ(state.values.size(), state.static_value_count);

  auto ran = Runner::run_entry(*graph, state, entry, one(2.0));
  ASSERT_TRUE(ran) << tb::error_fmt(ran.error());
  ASSERT_EQ(ran->size(), 1u);
  EXPECT_EQ(*(*ran)[0].downcast_ref<double>(), 2.0);
}

}  // namespace
}  // namespace exec_graph_runner::graph_testing
