// Reusing a graph state after a run that failed inside a pure data node.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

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

// test/nothing: a pure node that leaves its output unset. test/pass: a flow node passing
// its input on. test/at_most_100: a flow node failing on a bigger input. test/push_once: a pure node that
// passes its input on, the first time it runs on a state after pushing its own frame (as a
// node that needs a flow step first).
void add_pull_stopping_nodes(Fixture& fx) {
  auto registry = fx.registry.write();
  ASSERT_TRUE(registry);
  const PinDataType f64 = fx.f64();
  (*registry)->register_node(
      "test/nothing",
      std::make_unique<TestNode>(sig({f64}, {f64}), [](BuildContext&) -> Result<NodeInstance> {
        return sync_of([](RunContext&) -> Result<void> { return {}; });
      }));
  const PinDataType flow = exec_graph_runner::flow();
  (*registry)->register_node(
      "test/pass", std::make_unique<TestNode>(
                       sig({flow, f64}, {flow, f64}), [](BuildContext&) -> Result<NodeInstance> {
                         return sync_of([](RunContext& ctx) -> Result<void> {
                           auto v = ctx.input_as<double>(0);
                           if (!v) return std::unexpected(v.error());
                           return ctx.set_output(0, Data::make<double>(**v));
                         });
                       }));
  (*registry)->register_node(
      "test/at_most_100",
      std::make_unique<TestNode>(sig({flow, f64}, {flow}), [](BuildContext&) -> Result<NodeInstance> {
        return sync_of([](RunContext& ctx) -> Result<void> {
          auto v = ctx.input_as<double>(0);
          if (!v) return std::unexpected(v.error());
          if (**v > 100) return tb::fail("too big");
          return {};
        });
      }));
  (*registry)->register_node(
      "test/push_once",
      std::make_unique<TestNode>(sig({f64}, {f64}), [](BuildContext&) -> Result<NodeInstance> {
        return sync_of(
            [](RunContext& ctx) -> Result<void> {
              GraphRunContext* g = as_graph_run_context(ctx);
              auto held = g->memory(0);
              if (!held) return std::unexpected(held.error());
              if (!*held) {
                if (auto set = g->set_memory_integer(0, 1); !set) return set;
                g->push_flow(kResumePin);
              }
              auto v = ctx.input_as<double>(0);
              if (!v) return std::unexpected(v.error());
              return ctx.set_output(0, Data::make<double>(**v));
            },
            MemoryRequests{std::string("pushed")});
      }));
}

struct Seen {
  std::optional<double> returned;
  std::uint64_t steps = 0;
  std::vector<std::string> log;
  int add_runs = 0;
  std::size_t values = 0;
  std::size_t live_pure_values = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  out << "returned " << (seen.returned ? std::to_string(*seen.returned) : "none") << ", steps "
      << seen.steps << ", add runs " << seen.add_runs << ", values " << seen.values
      << ", live pure values " << seen.live_pure_values << ", log [";
  for (const std::string& line : seen.log) out << line << "; ";
  return out << "]";
}

Seen seen_after(const Fixture& fx, GraphState& state, int add_runs_before,
                const std::vector<Data>& returned) {
  Seen seen;
  if (returned.size() == 1) seen.returned = *returned[0].downcast_ref<double>();
  seen.steps = state.step_count;
  for (const DebugMessage& m : drain_log(state)) {
    if (auto* t = std::get_if<debug_content::Text>(&m.content)) seen.log.push_back(t->text);
  }
  seen.add_runs = fx.counters->add_runs - add_runs_before;
  seen.values = state.values.size();
  for (const Data& value : state.pure_values) seen.live_pure_values += value.is_null() ? 0 : 1;
  return seen;
}

Seen run_whole(const Fixture& fx, const Graph& graph, GraphState& state, double x) {
  const int before = fx.counters->add_runs;
  auto result = Runner::run_entry(graph, state, key_of(graph, "entry"), one(x));
  std::vector<Data> returned;
  if (result) returned = std::move(*result);
  return seen_after(fx, state, before, returned);
}

Seen run_by_step(const Fixture& fx, const Graph& graph, GraphState& state, double x) {
  const int before = fx.counters->add_runs;
  if (!Runner::start_at_entry(graph, state, key_of(graph, "entry"), one(x))) return {};
  for (;;) {
    StepResult step = Runner::step(graph, state);
    if (step && std::holds_alternative<step_outcome::Done>(*step)) break;
  }
  std::vector<Data> returned = std::move(state.return_values);
  state.return_values.clear();
  return seen_after(fx, state, before, returned);
}

// Pulls that stop before all sources ran (a failing source, an unset value, a source that
// needs a flow step first) must leave what a step-by-step run leaves: no later source run,
// the same step count and log, the same values kept; and a kept state runs the same again.
TEST(GraphRunState, RunToEndMatchesSteppingWhenAPullStopsEarly) {
  Fixture fx = make_fixture();
  add_positive_node(fx);
  add_pull_stopping_nodes(fx);
  auto function_doc = [] {
    Doc doc;
    doc.node("entry", "function/entry", {}, {sock("exec", "flow"), sock("x", "f64")});
    doc.node("ret", "function/return", {sock("exec", "flow"), sock("v", "f64")}, {});
    doc.node("sum", "test/add", {sock("a", "f64"), sock("b", "f64")}, {sock("out", "f64")});
    doc.node("later", "test/add", {sock("a", "f64"), sock("b", "f64")}, {sock("out", "f64")});
    doc.edge("entry", "exec", "ret", "exec")
        .edge("sum", "out", "ret", "v")
        .edge("entry", "x", "later", "a")
        .edge("entry", "x", "later", "b")
        .edge("later", "out", "sum", "b");
    return doc;
  };
  struct Case {
    const char* name;
    std::function<void(Doc&)> first_input;  // fills sum's input a
  };
  const Case cases[] = {
      {"a failing source",
       [](Doc& doc) {
         doc.node("pos", "test/positive", {sock("v", "f64")}, {sock("out", "f64")});
         doc.edge("entry", "x", "pos", "v").edge("pos", "out", "sum", "a");
       }},
      {"a source without an output",
       [](Doc& doc) {
         doc.node("none", "test/nothing", {sock("v", "f64")}, {sock("out", "f64")});
         doc.edge("entry", "x", "none", "v").edge("none", "out", "sum", "a");
       }},
      {"a source without an output, read by another source",
       [](Doc& doc) {
         doc.node("none", "test/nothing", {sock("v", "f64")}, {sock("out", "f64")});
         doc.node("pos", "test/positive", {sock("v", "f64")}, {sock("out", "f64")});
         doc.edge("entry", "x", "none", "v")
             .edge("none", "out", "pos", "v")
             .edge("pos", "out", "sum", "a");
       }},
      {"a flow node's output not written yet",
       [](Doc& doc) {
         doc.node("idle", "test/pass", {sock("exec", "flow"), sock("v", "f64")},
                  {sock("exec", "flow"), sock("out", "f64")});
         doc.edge("idle", "out", "sum", "a");
       }},
      {"a source that needs a flow step, under a failing one",
       [](Doc& doc) {
         doc.node("push", "test/push_once", {sock("v", "f64")}, {sock("out", "f64")});
         doc.node("pos", "test/positive", {sock("v", "f64")}, {sock("out", "f64")});
         doc.edge("entry", "x", "push", "v")
             .edge("push", "out", "pos", "v")
             .edge("pos", "out", "sum", "a");
       }},
      {"a source read twice",
       [](Doc& doc) {
         doc.node("pos", "test/positive", {sock("v", "f64")}, {sock("out", "f64")});
         doc.node("pos2", "test/positive", {sock("v", "f64")}, {sock("out", "f64")});
         doc.node("both", "test/add", {sock("a", "f64"), sock("b", "f64")}, {sock("out", "f64")});
         doc.edge("entry", "x", "pos", "v")
             .edge("pos", "out", "pos2", "v")
             .edge("pos", "out", "both", "a")
             .edge("pos2", "out", "both", "b")
             .edge("both", "out", "sum", "a");
       }},
  };
  for (const Case& c : cases) {
    Doc doc = function_doc();
    c.first_input(doc);
    Result<Graph> graph = load(fx, std::move(doc));
    ASSERT_TRUE(graph) << c.name << ": " << tb::error_fmt(graph.error());
    GraphState whole(*graph);
    GraphState stepped(*graph);
    for (double x : {2.0, -1.0, 3.0}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", x " << x);
      const Seen by_step = run_by_step(fx, *graph, stepped, x);
      EXPECT_EQ(run_whole(fx, *graph, whole, x), by_step);
      EXPECT_EQ(by_step.live_pure_values, 0u);
    }
  }
}

// Failures in a try's body: a source's, and the flow node's own after its sources ran.
TEST(GraphRunState, RunToEndMatchesSteppingThroughACaughtFailure) {
  Fixture fx = make_fixture();
  add_positive_node(fx);
  add_pull_stopping_nodes(fx);
  Doc doc;
  doc.node("entry", "function/entry", {}, {sock("exec", "flow"), sock("x", "f64")});
  doc.node("try", "flow/try", {sock("exec", "flow")},
           {sock("body", "flow"), sock("done", "flow"), sock("caught", "flow")});
  doc.node("pos", "test/positive", {sock("v", "f64")}, {sock("out", "f64")});
  doc.node("sum", "test/add", {sock("a", "f64"), sock("b", "f64")}, {sock("out", "f64")});
  doc.node("check", "test/at_most_100", {sock("exec", "flow"), sock("v", "f64")},
           {sock("exec", "flow")});
  doc.node("ret", "function/return", {sock("exec", "flow"), sock("v", "f64")}, {});
  doc.node("ret_caught", "function/return", {sock("exec", "flow"), sock("v", "f64")}, {});
  doc.edge("entry", "exec", "try", "exec")
      .edge("try", "body", "check", "exec")
      .edge("try", "done", "ret", "exec")
      .edge("try", "caught", "ret_caught", "exec")
      .edge("entry", "x", "sum", "a")
      .edge("entry", "x", "pos", "v")
      .edge("pos", "out", "sum", "b")
      .edge("sum", "out", "check", "v")
      .edge("sum", "out", "ret", "v")
      .edge("entry", "x", "ret_caught", "v");
  Result<Graph> graph = load(fx, std::move(doc));
  ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
  GraphState whole(*graph);
  GraphState stepped(*graph);
  for (double x : {2.0, -1.0, 60.0, 3.0}) {
    SCOPED_TRACE(::testing::Message() << "x " << x);
    const Seen by_step = run_by_step(fx, *graph, stepped, x);
    EXPECT_EQ(run_whole(fx, *graph, whole, x), by_step);
    EXPECT_EQ(by_step.returned, std::optional<double>(x > 0 && x <= 50 ? 2 * x : x));
    EXPECT_EQ(by_step.live_pure_values, 0u);
  }
}

// A state kept across two builds of one graph (a host reloading it) runs the build it is
// given: its constants and its nodes, not those of the build it ran or was started with.
TEST(GraphRunState, AKeptStateRunsTheBuildItIsGiven) {
  Fixture fx = make_fixture();
  auto build = [&](double b) {
    Doc doc;
    doc.node("entry", "function/entry", {}, {sock("exec", "flow"), sock("x", "f64")});
    doc.node("add", "test/add", {sock("a", "f64"), sock("b", "f64", Json(b))},
             {sock("out", "f64")});
    doc.node("ret", "function/return", {sock("exec", "flow"), sock("v", "f64")}, {});
    doc.edge("entry", "exec", "ret", "exec")
        .edge("entry", "x", "add", "a")
        .edge("add", "out", "ret", "v");
    Result<Graph> graph = load(fx, std::move(doc));
    if (!graph) {
      ADD_FAILURE() << tb::error_fmt(graph.error());
      return std::unique_ptr<Graph>{};
    }
    return std::make_unique<Graph>(std::move(*graph));
  };
  auto returned = [](const Result<std::vector<Data>>& ran) -> std::optional<double> {
    if (!ran || ran->size() != 1) return std::nullopt;
    return *(*ran)[0].downcast_ref<double>();
  };
  std::unique_ptr<Graph> plus_one = build(1.0);
  std::unique_ptr<Graph> plus_ten = build(10.0);
  ASSERT_TRUE(plus_one && plus_ten);
  const NodeKey entry = key_of(*plus_one, "entry");
  ASSERT_EQ(key_of(*plus_ten, "entry"), entry);
  GraphState state(*plus_one);
  EXPECT_EQ(returned(Runner::run_entry(*plus_one, state, entry, one(2.0))), 3.0);
  EXPECT_EQ(returned(Runner::run_entry(*plus_ten, state, entry, one(2.0))), 12.0);
  // Started with one build, run to the end with the other.
  ASSERT_TRUE(Runner::start_at_entry(*plus_one, state, entry, one(2.0)));
  EXPECT_EQ(returned(Runner::run_to_end(*plus_ten, state)), 12.0);
  plus_one.reset();
  EXPECT_EQ(returned(Runner::run_entry(*plus_ten, state, entry, one(5.0))), 15.0);
  EXPECT_TRUE(drain_log(state).empty());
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
