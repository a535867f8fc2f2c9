// Loading and running small graphs through the runner: flow control, lazy data nodes,
// node errors, function results, entry starts and asynchronous completions.

#include <gtest/gtest.h>

#include <cmath>

#include "exec_graph_runner/graph/debug_log.hpp"
#include "graph_test_support.hpp"

namespace exec_graph_runner::graph_testing {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> texts(const std::vector<DebugMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (auto* t = std::get_if<debug_content::Text>(&m.content)) out.push_back(t->text);
  }
  return out;
}

Graph load_ok(const Fixture& fx, Doc doc) {
  Result<Graph> graph = load(fx, std::move(doc));
  if (!graph) {
    ADD_FAILURE() << tb::error_fmt(graph.error());
    std::abort();
  }
  return std::move(*graph);
}

Doc log_node(Doc doc, std::string id, double value) {
  return std::move(doc.node(std::move(id), "test/log",
                            {sock("exec", "flow"), sock("v", "f64", Json(value))},
                            {sock("next", "flow")}));
}

std::vector<std::string> run_event_graph(const Fixture& fx, Doc doc) {
  Graph graph = load_ok(fx, std::move(doc));
  GraphState state(graph);
  auto result = Runner::run_entry(graph, state, key_of(graph, "start"), {});
  EXPECT_TRUE(result.has_value()) << (result ? "" : tb::error_fmt(result.error()));
  return texts(drain_log(state));
}

Doc start_doc() {
  Doc doc;
  doc.node("start", "event/on_start", {}, {sock("exec", "flow")});
  return doc;
}

TEST(GraphRun, BranchFollowsTheCondition) {
  Fixture fx = make_fixture();
  for (bool condition : {true, false}) {
    Doc doc = start_doc();
    doc.node("branch", "flow/branch",
             {sock("exec", "flow"), sock("cond", "boolean", Json(condition))},
             {sock("yes", "flow"), sock("no", "flow")});
    doc = log_node(std::move(doc), "a", 1);
    doc = log_node(std::move(doc), "b", 2);
    doc.edge("start", "exec", "branch", "exec")
        .edge("branch", "yes", "a", "exec")
        .edge("branch", "no", "b", "exec");
    EXPECT_EQ(run_event_graph(fx, std::move(doc)), std::vector<std::string>{condition ? "1" : "2"});
  }
}

TEST(GraphRun, WhileLoopReentersUntilTheConditionFails) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  doc.node("below", "test/below", {sock("limit", "i64", Json(3))}, {sock("ok", "boolean")});
  doc.node("loop", "flow/while_loop", {sock("exec", "flow"), sock("cond", "boolean")},
           {sock("body", "flow"), sock("done", "flow")});
  doc.node("counter", "test/counter", {sock("exec", "flow")},
           {sock("next", "flow"), sock("count", "i64")});
  doc.node("log", "test/log_int", {sock("exec", "flow"), sock("v", "i64")}, {sock("next", "flow")});
  doc.edge("start", "exec", "loop", "exec")
      .edge("below", "ok", "loop", "cond")
      .edge("loop", "body", "counter", "exec")
      .edge("loop", "done", "log", "exec")
      .edge("counter", "count", "log", "v");
  EXPECT_EQ(run_event_graph(fx, std::move(doc)), std::vector<std::string>{"3"});
}

TEST(GraphRun, WhileLoopFalseOnEntryGoesStraightToCompleted) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  doc.node("loop", "flow/while_loop", {sock("exec", "flow"), sock("cond", "boolean", Json(false))},
           {sock("body", "flow"), sock("done", "flow")});
  doc = log_node(std::move(doc), "body", 1);
  doc = log_node(std::move(doc), "done", 2);
  doc.edge("start", "exec", "loop", "exec")
      .edge("loop", "body", "body", "exec")
      .edge("loop", "done", "done", "exec");
  Graph graph = load_ok(fx, std::move(doc));
  GraphState state(graph);
  ASSERT_TRUE(Runner::run_entry(graph, state, key_of(graph, "start"), {}));
  EXPECT_EQ(texts(drain_log(state)), std::vector<std::string>{"2"});
  EXPECT_TRUE(state.flow_stack.empty());
}

TEST(GraphRun, SequenceRunsEveryOutflowInOrder) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  doc.node("seq", "flow/sequence", {sock("exec", "flow")}, {sock("a", "flow"), sock("b", "flow")});
  doc = log_node(std::move(doc), "first", 1);
  doc = log_node(std::move(doc), "second", 2);
  doc.edge("start", "exec", "seq", "exec")
      .edge("seq", "a", "first", "exec")
      .edge("seq", "b", "second", "exec");
  EXPECT_EQ(run_event_graph(fx, std::move(doc)), (std::vector<std::string>{"1", "2"}));
}

Doc try_doc(bool fail) {
  Doc doc = start_doc();
  doc.node("try", "flow/try", {sock("exec", "flow")},
           {sock("run", "flow"), sock("ok", "flow"), sock("caught", "flow")});
  if (fail) {
    doc.node("body", "test/fail", {sock("exec", "flow")}, {sock("next", "flow")});
    doc = log_node(std::move(doc), "after", 9);
    doc.edge("body", "next", "after", "exec");
  } else {
    doc = log_node(std::move(doc), "body", 5);
  }
  doc = log_node(std::move(doc), "success", 1);
  doc = log_node(std::move(doc), "failure", 2);
  doc.edge("start", "exec", "try", "exec")
      .edge("try", "run", "body", "exec")
      .edge("try", "ok", "success", "exec")
      .edge("try", "caught", "failure", "exec");
  return doc;
}

TEST(GraphRun, TryRunsSuccessOrFailureAndLogsTheError) {
  Fixture fx = make_fixture();
  EXPECT_EQ(run_event_graph(fx, try_doc(false)), (std::vector<std::string>{"5", "1"}));

  Graph graph = load_ok(fx, try_doc(true));
  GraphState state(graph);
  ASSERT_TRUE(Runner::run_entry(graph, state, key_of(graph, "start"), {}));
  std::vector<DebugMessage> log = drain_log(state);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].node, key_of(graph, "body"));
  EXPECT_EQ(log[0].content, (DebugContent{debug_content::Text{"boom", 1}}));
  EXPECT_EQ(texts({log[1]}), std::vector<std::string>{"2"});
  EXPECT_TRUE(state.flow_stack.empty());
}

TEST(GraphRun, TryWithoutBodyTakesSuccessAndNestedTryCatchesInnermost) {
  Fixture fx = make_fixture();
  {
    Doc doc = start_doc();
    doc.node("try", "flow/try", {sock("exec", "flow")},
             {sock("run", "flow"), sock("ok", "flow"), sock("caught", "flow")});
    doc = log_node(std::move(doc), "success", 1);
    doc.edge("start", "exec", "try", "exec").edge("try", "ok", "success", "exec");
    EXPECT_EQ(run_event_graph(fx, std::move(doc)), std::vector<std::string>{"1"});
  }
  {
    Doc doc = start_doc();
    for (std::string id : {"outer", "inner"}) {
      doc.node(id, "flow/try", {sock("exec", "flow")},
               {sock("run", "flow"), sock("ok", "flow"), sock("caught", "flow")});
    }
    doc.node("body", "test/fail", {sock("exec", "flow")}, {sock("next", "flow")});
    doc = log_node(std::move(doc), "inner_caught", 1);
    doc = log_node(std::move(doc), "outer_ok", 2);
    doc = log_node(std::move(doc), "outer_caught", 3);
    doc.edge("start", "exec", "outer", "exec")
        .edge("outer", "run", "inner", "exec")
        .edge("inner", "run", "body", "exec")
        .edge("inner", "caught", "inner_caught", "exec")
        .edge("outer", "ok", "outer_ok", "exec")
        .edge("outer", "caught", "outer_caught", "exec");
    EXPECT_EQ(run_event_graph(fx, std::move(doc)), (std::vector<std::string>{"boom", "1", "2"}));
  }
}

TEST(GraphRun, NodeErrorWithoutCatchEndsTheRunAndIsLoggedWithTheNodeKey) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  doc.node("oops", "test/fail", {sock("exec", "flow")}, {sock("next", "flow")});
  doc = log_node(std::move(doc), "after", 1);
  doc.edge("start", "exec", "oops", "exec").edge("oops", "next", "after", "exec");
  Graph graph = load_ok(fx, std::move(doc));
  GraphState state(graph);
  ASSERT_TRUE(Runner::start_at_entry(graph, state, key_of(graph, "start"), {}));
  StepResult step = Runner::step(graph, state);
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error().kind, StepError::Kind::Node);
  EXPECT_EQ(step.error().error, Error("boom", tb::split_path("oops")));
  EXPECT_TRUE(state.flow_stack.empty());
  // Another state of the same graph sees the same log.
  GraphState other(graph);
  auto taken = take_next_text_message(other.resources);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->node, key_to_u64(key_of(graph, "oops")));
  EXPECT_EQ(taken->text, "boom");
  EXPECT_FALSE(take_next_text_message(other.resources).has_value());
}

Doc function_doc(bool return_reached) {
  Doc doc;
  doc.node("entry", "function/entry", {}, {sock("exec", "flow"), sock("x", "f64")});
  doc.node("add", "test/add", {sock("a", "f64"), sock("b", "f64")}, {sock("sum", "f64")});
  doc.node("ret", "function/return", {sock("exec", "flow"), sock("value", "f64")}, {});
  doc.node("branch", "flow/branch",
           {sock("exec", "flow"), sock("cond", "boolean", Json(return_reached))},
           {sock("yes", "flow"), sock("no", "flow")});
  doc.edge("entry", "exec", "branch", "exec")
      .edge("branch", "yes", "ret", "exec")
      .edge("entry", "x", "add", "a")
      .edge("entry", "x", "add", "b")
      .edge("add", "sum", "ret", "value");
  return doc;
}

TEST(GraphRun, FunctionGraphReturnsItsValues) {
  Fixture fx = make_fixture();
  Graph graph = load_ok(fx, function_doc(true));
  ASSERT_TRUE(std::holds_alternative<graph_kind::Function>(graph.kind()));
  EXPECT_EQ(graph.entry_nodes(), std::vector<NodeKey>{key_of(graph, "entry")});
  GraphState state(graph);
  std::vector<Data> args;
  args.push_back(Data::make<double>(2.5));
  auto result = Runner::run_entry(graph, state, key_of(graph, "entry"), std::move(args));
  ASSERT_TRUE(result) << tb::error_fmt(result.error());
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(*(*result)[0].downcast_ref<double>(), 5.0);
  EXPECT_TRUE(state.return_values.empty());
}

TEST(GraphRun, ConstantInputQuery) {
  Fixture fx = make_fixture();
  Graph graph = load_ok(fx, function_doc(true));
  auto constant = graph.input_const_value(key_of(graph, "branch"), 0);
  ASSERT_TRUE(constant && constant->has_value());
  EXPECT_EQ(*(*constant)->downcast_ref<bool>(), true);
  auto linked = graph.input_const_value(key_of(graph, "ret"), 0);
  ASSERT_TRUE(linked);
  EXPECT_FALSE(linked->has_value());
  EXPECT_EQ(graph.input_const_value(key_of(graph, "ret"), 1).error().message,
            "invalid input index");
  EXPECT_EQ(graph.input_const_value(NodeKey{0, 0}, 0).error().message, "invalid node id");
}

TEST(GraphRun, FunctionThatDoesNotReachItsReturnFails) {
  Fixture fx = make_fixture();
  Graph graph = load_ok(fx, function_doc(false));
  GraphState state(graph);
  std::vector<Data> args;
  args.push_back(Data::make<double>(1.0));
  auto result = Runner::run_entry(graph, state, key_of(graph, "entry"), std::move(args));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error("function did not return, make sure flow ends at a return node"));
}

TEST(GraphRun, StartAtEntryChecksCountTypeAndKind) {
  Fixture fx = make_fixture();
  Graph graph = load_ok(fx, function_doc(true));
  GraphState state(graph);
  const NodeKey entry = key_of(graph, "entry");
  auto none = Runner::start_at_entry(graph, state, entry, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            Error("expected 1 inputs for function/entry, got 0", tb::split_path("entry")));

  std::vector<Data> wrong;
  wrong.push_back(Data::make<std::int64_t>(1));
  auto mismatch = Runner::start_at_entry(graph, state, entry, std::move(wrong));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), Error("expected input to be of type f64, got i64",
                                    tb::split_path_with("entry", "x", false)));
  EXPECT_TRUE(state.flow_stack.empty());

  auto not_entry = Runner::start_at_entry(graph, state, key_of(graph, "add"), {});
  ASSERT_FALSE(not_entry);
  EXPECT_EQ(not_entry.error().message, "can only start execution with entry nodes");
  auto dead = Runner::start_at_entry(graph, state, NodeKey{99, 1}, {});
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().message, "invalid node id");
}

TEST(GraphRun, PureDataNodesAreEvaluatedLazilyAndOncePerFlowStep) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  doc.node("add", "test/add", {sock("a", "f64", Json(1.0)), sock("b", "f64", Json(2.0))},
           {sock("sum", "f64")});
  doc.node("log", "test/log2", {sock("exec", "flow"), sock("a", "f64"), sock("b", "f64")},
           {sock("next", "flow")});
  doc.edge("start", "exec", "log", "exec")
      .edge("add", "sum", "log", "a")
      .edge("add", "sum", "log", "b");
  Graph graph = load_ok(fx, std::move(doc));
  GraphState state(graph);
  ASSERT_TRUE(Runner::start_at_entry(graph, state, key_of(graph, "start"), {}));
  StepResult first = Runner::step(graph, state);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<step_outcome::WaitingForData>(*first));
  StepResult second = Runner::step_traced(graph, state);
  ASSERT_TRUE(second);
  auto* ran = std::get_if<step_outcome::Ran>(&*second);
  ASSERT_NE(ran, nullptr);
  EXPECT_EQ(ran->node, key_of(graph, "add"));
  ASSERT_EQ(ran->outputs.size(), 1u);
  EXPECT_EQ(*ran->outputs[0].downcast_ref<double>(), 3.0);
  StepResult third = Runner::step(graph, state);
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<step_outcome::Ran>(*third));
  EXPECT_EQ(state.step_count, 3u);
  EXPECT_EQ(fx.counters->add_runs, 1);
  EXPECT_EQ(texts(drain_log(state)), std::vector<std::string>{"6"});
  EXPECT_EQ(state.values.size(), state.static_value_count);
  auto done = Runner::step_task(graph, state);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
}

TEST(GraphRun, UnsetInputAndEmptySourceAreInputErrors) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  doc.node("counter", "test/counter", {sock("exec", "flow")},
           {sock("next", "flow"), sock("count", "i64")});
  doc.node("log", "test/log_int", {sock("exec", "flow"), sock("v", "i64")}, {sock("next", "flow")});
  doc.edge("start", "exec", "log", "exec").edge("counter", "count", "log", "v");
  Graph graph = load_ok(fx, std::move(doc));
  GraphState state(graph);
  ASSERT_TRUE(Runner::start_at_entry(graph, state, key_of(graph, "start"), {}));
  StepResult step = Runner::step_traced(graph, state);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().kind, StepError::Kind::Input);
  EXPECT_EQ(step.error().error,
            Error("unable to get input", tb::split_path_with("log", "v", true)));
  EXPECT_TRUE(state.flow_stack.empty());
  EXPECT_TRUE(drain_log(state).empty());
}

TEST(GraphRun, DeadFramesArePoppedAndTheRunEnds) {
  Fixture fx = make_fixture();
  Graph graph = load_ok(fx, start_doc());
  GraphState state(graph);
  state.flow_stack.push_back(FlowFrame{NodeKey{7, 1}, 0, {}, kNoIndex, 0});
  state.flow_stack.push_back(FlowFrame{NodeKey{1, 3}, 0, {}, kNoIndex, 0});
  StepResult step = Runner::step(graph, state);
  ASSERT_TRUE(step);
  EXPECT_TRUE(std::holds_alternative<step_outcome::Done>(*step));
  EXPECT_TRUE(state.flow_stack.empty());
  EXPECT_EQ(state.step_count, 0u);
}

Doc async_doc() {
  Doc doc = start_doc();
  doc.node("async", "test/async", {sock("exec", "flow"), sock("x", "f64", Json(3.0))},
           {sock("next", "flow"), sock("y", "f64")});
  doc.node("log", "test/log", {sock("exec", "flow"), sock("v", "f64")}, {sock("next", "flow")});
  doc.edge("start", "exec", "async", "exec")
      .edge("async", "next", "log", "exec")
      .edge("async", "y", "log", "v");
  return doc;
}

TEST(GraphRun, AsynchronousNodeCompletesThroughItsEvent) {
  Fixture fx = make_fixture();
  Graph graph = load_ok(fx, async_doc());
  GraphState state(graph);
  ASSERT_TRUE(Runner::run_entry(graph, state, key_of(graph, "start"), {}));
  ASSERT_EQ(state.pending_async.size(), 1u);
  PendingAsync pending = std::move(state.pending_async[0]);
  state.pending_async.clear();
  auto completion = async::poll_once(pending.future);
  ASSERT_TRUE(completion.has_value());
  ASSERT_TRUE(Runner::run_event(graph, state, pending.node, std::move(*completion)));
  EXPECT_EQ(texts(drain_log(state)), std::vector<std::string>{"6"});
}

TEST(GraphRun, FailedOrMismatchedCompletionLeavesTheStateAlone) {
  Fixture fx = make_fixture();
  Graph graph = load_ok(fx, async_doc());
  GraphState state(graph);
  const NodeKey node = key_of(graph, "async");
  state.flow_stack.push_back(FlowFrame{key_of(graph, "log"), 0, {}, kNoIndex, 0});
  AsyncCompletion failed;
  failed.error = Error("link down");
  auto error = Runner::run_event(graph, state, node, std::move(failed));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), Error("link down", tb::split_path("async")));
  EXPECT_EQ(state.flow_stack.size(), 1u);

  AsyncCompletion short_one;
  auto mismatch = Runner::resume_with_event(graph, state, node, std::move(short_one));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "mismatched output count, 1 != 0");

  AsyncCompletion catching;
  catching.outputs.push_back(Data::make<double>(1.0));
  catching.next_flow = FlowFrame{key_of(graph, "log"), 0, node, kNoIndex, 1};
  ASSERT_TRUE(Runner::resume_with_event(graph, state, node, std::move(catching)));
  EXPECT_EQ(state.flow_stack.back().catch_frame, 1);
}

TEST(GraphRun, ASecondRunStartsFromWhatTheFirstLeft) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  doc.node("counter", "test/counter", {sock("exec", "flow")},
           {sock("next", "flow"), sock("count", "i64")});
  doc.node("log", "test/log_int", {sock("exec", "flow"), sock("v", "i64")}, {sock("next", "flow")});
  doc.edge("start", "exec", "counter", "exec")
      .edge("counter", "next", "log", "exec")
      .edge("counter", "count", "log", "v");
  Graph graph = load_ok(fx, std::move(doc));
  GraphState state(graph);
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(Runner::run_entry(graph, state, key_of(graph, "start"), {}));
  }
  EXPECT_EQ(texts(drain_log(state)), (std::vector<std::string>{"1", "2"}));
  // A fresh state has its own memory.
  GraphState fresh(graph);
  ASSERT_TRUE(Runner::run_entry(graph, fresh, key_of(graph, "start"), {}));
  EXPECT_EQ(texts(drain_log(fresh)), std::vector<std::string>{"1"});
}

TEST(Rotor3Slerp, EndpointsShortPathAndLinearBlend) {
  using geom::types::Rotor3;
  const Rotor3 a{1, 0, 0, 0};
  const Rotor3 b{0, 0, 0, 1};
  EXPECT_EQ(rotor3_slerp(a, b, 0.0), a);
  Rotor3 half = rotor3_slerp(a, b, 0.5);
  EXPECT_NEAR(half.s, std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(half.xy, std::sqrt(0.5), 1e-12);
  // A negative dot product runs towards -b.
  Rotor3 towards_minus = rotor3_slerp(a, Rotor3{-0.6, 0, 0, 0.8}, 1.0);
  EXPECT_NEAR(towards_minus.s, 0.6, 1e-12);
  EXPECT_NEAR(towards_minus.xy, -0.8, 1e-12);
  // Nearly equal rotors blend linearly, unnormalised.
  Rotor3 blended = rotor3_slerp(Rotor3{1, 0, 0, 0}, Rotor3{1, 0.01, 0, 0}, 0.5);
  EXPECT_DOUBLE_EQ(blended.s, 1.0);
  EXPECT_DOUBLE_EQ(blended.yz, 0.005);
}

TEST(GraphLoadingEdges, FlowToDataIsAnInvalidEdge) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  doc = log_node(std::move(doc), "log", 1);
  // Wired by hand: document edits never make such an edge.
  auto start = *tb::find_node_key(doc.graph, "start");
  auto log = *tb::find_node_key(doc.graph, "log");
  tb::node_at(doc.graph, start).outputs[0].connections.push_back(tb::ConnectionEnd{log, "v"});
  tb::node_at(doc.graph, log).inputs[1].connections.push_back(tb::ConnectionEnd{start, "exec"});
  auto graph = load(fx, std::move(doc));
  ASSERT_FALSE(graph);
  EXPECT_EQ(graph.error(), Error("invalid edge", tb::split_path_with("log", "v", true)));
}

TEST(GraphBuildContextText, NodeIdAndNodeErrors) {
  GraphBuildContext context;
  context.name = "pid";
  context.finish_setup();
  EXPECT_EQ(context.node_id(), "pid");
  context.extra_text = "outer";
  context.finish_setup();
  EXPECT_EQ(context.node_id(), "outer::pid");
  Error error = error_at_node("bad", "outer::inner::pid");
  ASSERT_EQ(error.backtrace.size(), 3u);
  EXPECT_EQ(error.backtrace[2], (tb::StackFrame{"pid", std::nullopt}));
}

}  // namespace
}  // namespace exec_graph_runner::graph_testing
