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
  doc.edge("entry", "exec", "ret", "exec")
      .edge("entry", "x", "pos", "v")
      .edge("pos", "out", "ret", "v");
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

// entry -> ret, with ret's value pulled through `depth` pure nodes from the entry's x, and
// added to itself through a second path from the chain's end (one source, two readers).
Doc chain_document(int depth) {
  Doc doc;
  doc.node("entry", "function/entry", {}, {sock("exec", "flow"), sock("x", "f64")});
  std::string previous = "entry";
  std::string previous_pin = "x";
  for (int i = 0; i < depth; ++i) {
    const std::string name = "pos" + std::to_string(i);
    doc.node(name, "test/positive", {sock("v", "f64")}, {sock("out", "f64")});
    doc.edge(previous, previous_pin, name, "v");
    previous = name;
    previous_pin = "out";
  }
  doc.node("twice", "test/add", {sock("a", "f64"), sock("b", "f64")}, {sock("out", "f64")});
  doc.edge(previous, previous_pin, "twice", "a").edge(previous, previous_pin, "twice", "b");
  doc.node("ret", "function/return", {sock("exec", "flow"), sock("v", "f64")}, {});
  doc.edge("entry", "exec", "ret", "exec").edge("twice", "out", "ret", "v");
  return doc;
}

struct Observed {
  std::optional<double> returned;
  std::uint64_t steps = 0;
  std::size_t log_messages = 0;
  std::size_t values = 0;
};

// A run to the end and a step-by-step run of the same graph must not differ in anything a
// host can see: result, step count, logged failures, the value stack left behind.
TEST(GraphRunState, RunToEndMatchesSteppingOneNodeAtATime) {
  Fixture fx = make_fixture();
  add_positive_node(fx);
  // Chains below and far beyond the depth to which the runner nests pure sources.
  for (int depth : {1, 3, 200}) {
    Result<Graph> graph = load(fx, chain_document(depth));
    ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
    const NodeKey entry = key_of(*graph, "entry");
    for (double x : {2.0, -1.0}) {
      SCOPED_TRACE(::testing::Message() << "depth " << depth << ", x " << x);
      GraphState whole(*graph);
      Observed ran;
      auto result = Runner::run_entry(*graph, whole, entry, one(x));
      if (result && result->size() == 1) ran.returned = *(*result)[0].downcast_ref<double>();
      ran.steps = whole.step_count;
      ran.log_messages = drain_log(whole).size();
      ran.values = whole.values.size();

      GraphState stepped(*graph);
      Observed by_step;
      ASSERT_TRUE(Runner::start_at_entry(*graph, stepped, entry, one(x)));
      for (;;) {
        StepResult step = Runner::step(*graph, stepped);
        if (step && std::holds_alternative<step_outcome::Done>(*step)) break;
      }
      if (stepped.return_values.size() == 1) {
        by_step.returned = *stepped.return_values[0].downcast_ref<double>();
      }
      by_step.steps = stepped.step_count;
      by_step.log_messages = drain_log(stepped).size();
      by_step.values = stepped.values.size();

      EXPECT_EQ(ran.returned, by_step.returned);
      if (x > 0) {
        EXPECT_EQ(ran.returned, std::optional<double>(2 * x));
      }
      EXPECT_EQ(ran.steps, by_step.steps);
      EXPECT_EQ(ran.log_messages, by_step.log_messages);
      EXPECT_EQ(ran.log_messages, x > 0 ? 0u : 1u);
      EXPECT_EQ(ran.values, by_step.values);
    }
  }
}

}  // namespace
}  // namespace exec_graph_runner::graph_testing

namespace exec_graph_runner::graph_testing {
namespace {

// A node runner that runs its own state again, through each of the runner's ways in.
TEST(GraphRunState, RunningTheStateFromInsideOneOfItsNodesIsRefused) {
  enum class Way { RunEntry, RunToEnd, Step, StepTraced, StartAtEntry };
  for (Way way : {Way::RunEntry, Way::RunToEnd, Way::Step, Way::StepTraced, Way::StartAtEntry}) {
    SCOPED_TRACE(static_cast<int>(way));
    Fixture fx = make_fixture();
    static const Graph* running = nullptr;
    static NodeKey running_entry;
    static Way running_way;
    running_way = way;
    {
      auto registry = fx.registry.write();
      ASSERT_TRUE(registry);
      const PinDataType f64 = fx.f64();
      (*registry)->register_node(
          "test/reenter",
          std::make_unique<TestNode>(sig({f64}, {f64}), [](BuildContext&) -> Result<NodeInstance> {
            return sync_of([](RunContext& ctx) -> Result<void> {
              GraphState& state = ctx.graph_context()->state();
              std::string refused;
              switch (running_way) {
                case Way::RunEntry:
                  if (auto r = Runner::run_entry(*running, state, running_entry, one(1.0)); !r) {
                    refused = r.error().message;
                  }
                  break;
                case Way::RunToEnd:
                  if (auto r = Runner::run_to_end(*running, state); !r) {
                    refused = r.error().message;
                  }
                  break;
                case Way::Step:
                  if (auto r = Runner::step(*running, state); !r) {
                    refused = r.error().error.message;
                  }
                  break;
                case Way::StepTraced:
                  if (auto r = Runner::step_traced(*running, state); !r) {
                    refused = r.error().error.message;
                  }
                  break;
                case Way::StartAtEntry:
                  if (auto r = Runner::start_at_entry(*running, state, running_entry, one(1.0));
                      !r) {
                    refused = r.error().message;
                  }
                  break;
              }
              if (refused.empty()) return tb::fail("the nested run went ahead");
              return tb::fail(refused);
            });
          }));
    }
    Doc doc;
    doc.node("entry", "function/entry", {}, {sock("exec", "flow"), sock("x", "f64")});
    doc.node("again", "test/reenter", {sock("v", "f64")}, {sock("out", "f64")});
    doc.node("ret", "function/return", {sock("exec", "flow"), sock("v", "f64")}, {});
    doc.edge("entry", "exec", "ret", "exec")
        .edge("entry", "x", "again", "v")
        .edge("again", "out", "ret", "v");
    Result<Graph> graph = load(fx, std::move(doc));
    ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
    running = &*graph;
    running_entry = key_of(*graph, "entry");
    GraphState state(*graph);

    auto ran = Runner::run_entry(*graph, state, running_entry, one(2.0));
    ASSERT_FALSE(ran);
    std::vector<std::string> logged;
    for (const DebugMessage& m : drain_log(state)) {
      if (auto* t = std::get_if<debug_content::Text>(&m.content)) logged.push_back(t->text);
    }
    EXPECT_EQ(logged, std::vector<std::string>{"graph state is already running a node"});
    EXPECT_TRUE(state.flow_stack.empty());
    EXPECT_EQ(state.node_calls, 0u);
    // The state is whole afterwards.
    EXPECT_EQ(state.values.size(), state.static_value_count);
  }
}

}  // namespace
}  // namespace exec_graph_runner::graph_testing
