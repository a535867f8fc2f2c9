// Flow control, function return and debug nodes run through the graph runner.

#include <gtest/gtest.h>

#include "builtin_test_support.hpp"

namespace exec_graph_runner::builtin_testing {
namespace {

// The debug text of a string.
std::string q(std::string_view text) { return "\"" + std::string(text) + "\""; }

Doc& throw_node(Doc& doc, std::string id, std::string text) {
  return doc.node(std::move(id), "flow/throw",
                  {sock("exec", "flow"), sock("Error", "string", Json(std::move(text)))}, {});
}

Doc& flow_node(Doc& doc, std::string id, std::string type, int outflows) {
  std::vector<graph_testing::g6::Socket> outs;
  for (int i = 0; i < outflows; ++i) outs.push_back(sock("o" + std::to_string(i), "flow"));
  return doc.node(std::move(id), std::move(type), {sock("exec", "flow")}, std::move(outs));
}

TEST(BuiltinFlow, SequenceRunsEachOutflowAfterTheFlowBeforeItEnded) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  flow_node(doc, "seq", "flow/sequence", 4);
  log_node(doc, "a", "a");
  log_node(doc, "a2", "a2");
  log_node(doc, "c", "c");
  // Outflow 2 is left unconnected and passed over.
  doc.edge("start", "exec", "seq", "exec")
      .edge("seq", "o0", "a", "exec")
      .edge("a", "next", "a2", "exec")
      .edge("seq", "o1", "c", "exec");
  log_node(doc, "d", "d");
  doc.edge("seq", "o3", "d", "exec");
  EXPECT_EQ(run_from_start(fx, std::move(doc)),
            (std::vector<std::string>{q("a"), q("a2"), q("c"), q("d")}));
}

TEST(BuiltinFlow, SequenceStopsWhenAnOutflowThrows) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  flow_node(doc, "seq", "flow/sequence", 2);
  throw_node(doc, "oops", "first failed");
  log_node(doc, "b", "b");
  doc.edge("start", "exec", "seq", "exec")
      .edge("seq", "o0", "oops", "exec")
      .edge("seq", "o1", "b", "exec");
  EXPECT_EQ(run_from_start(fx, std::move(doc)), std::vector<std::string>{"!first failed"});
}

TEST(BuiltinFlow, SequenceWithoutConnectedOutflowsRunsNothing) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  flow_node(doc, "seq", "flow/sequence", 3);
  doc.edge("start", "exec", "seq", "exec");
  Graph graph = load_ok(fx, std::move(doc));
  GraphState state(graph);
  ASSERT_TRUE(Runner::start_at_entry(graph, state, graph_testing::key_of(graph, "start"), {}));
  int steps = 0;
  while (true) {
    StepResult step = Runner::step(graph, state);
    ASSERT_TRUE(step.has_value());
    if (std::holds_alternative<step_outcome::Done>(*step)) break;
    ++steps;
  }
  // The sequence's first entry and one re-entry per further outflow: the last one is started
  // without a frame to come back to.
  EXPECT_EQ(steps, 3);
  EXPECT_TRUE(log_texts(state).empty());
}

TEST(BuiltinFlow, SelectorStopsAtTheFirstOptionThatSucceeds) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  flow_node(doc, "sel", "flow/selector", 3);
  throw_node(doc, "first", "first failed");
  log_node(doc, "second", "second");
  log_node(doc, "third", "third");
  log_node(doc, "after", "after");
  doc.edge("start", "exec", "sel", "exec")
      .edge("sel", "o0", "first", "exec")
      .edge("sel", "o1", "second", "exec")
      .edge("second", "next", "after", "exec")
      .edge("sel", "o2", "third", "exec");
  EXPECT_EQ(run_from_start(fx, std::move(doc)),
            (std::vector<std::string>{"!first failed", q("second"), q("after")}));
}

TEST(BuiltinFlow, SelectorWhoseOptionsAllFailRaisesToTheEnclosingTry) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  flow_node(doc, "try", "flow/try", 3);
  flow_node(doc, "sel", "flow/selector", 2);
  throw_node(doc, "one", "one");
  throw_node(doc, "two", "two");
  log_node(doc, "ok", "ok");
  log_node(doc, "failed", "failed");
  doc.edge("start", "exec", "try", "exec")
      .edge("try", "o0", "sel", "exec")
      .edge("try", "o1", "ok", "exec")
      .edge("try", "o2", "failed", "exec")
      .edge("sel", "o0", "one", "exec")
      .edge("sel", "o1", "two", "exec");
  EXPECT_EQ(run_from_start(fx, std::move(doc)),
            (std::vector<std::string>{"!one", "!two", "!All branches have failed", q("failed")}));
}

TEST(BuiltinFlow, SelectorWithUnconnectedFirstOptionSucceedsAtOnce) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  flow_node(doc, "try", "flow/try", 3);
  flow_node(doc, "sel", "flow/selector", 2);
  log_node(doc, "second", "second");
  log_node(doc, "ok", "ok");
  doc.edge("start", "exec", "try", "exec")
      .edge("try", "o0", "sel", "exec")
      .edge("try", "o1", "ok", "exec")
      .edge("sel", "o1", "second", "exec");
  EXPECT_EQ(run_from_start(fx, std::move(doc)), std::vector<std::string>{q("ok")});
}

TEST(BuiltinFlow, SelectorWithoutOutflowsFails) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  flow_node(doc, "sel", "flow/selector", 0);
  doc.edge("start", "exec", "sel", "exec");
  EXPECT_EQ(run_from_start(fx, std::move(doc)),
            std::vector<std::string>{"!All branches have failed"});
}

TEST(BuiltinFlow, SelectorChecksItsOwnFrames) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  flow_node(doc, "sel", "flow/selector", 2);
  doc.edge("start", "exec", "sel", "exec");
  Graph graph = load_ok(fx, std::move(doc));
  const NodeKey sel = graph_testing::key_of(graph, "sel");
  for (bool corrupt : {true, false}) {
    GraphState state(graph);
    ASSERT_TRUE(Runner::start_at_entry(graph, state, graph_testing::key_of(graph, "start"), {}));
    ASSERT_TRUE(Runner::step(graph, state).has_value());  // the selector's first entry
    // Its unconnected first option ended at once: catch frame, re-entry frame on top.
    ASSERT_EQ(state.flow_stack.size(), 2u);
    EXPECT_EQ(state.flow_stack[0], (FlowFrame{sel, kSelectorCatchPin, sel, kNoIndex, 1}));
    EXPECT_EQ(state.flow_stack[1], (FlowFrame{sel, kResumePin, sel, kNoIndex, 0}));
    if (corrupt) {
      state.flow_stack.erase(state.flow_stack.begin());
    } else {
      state.flow_stack.assign({FlowFrame{sel, 5, sel, kNoIndex, 0}});
    }
    EXPECT_FALSE(Runner::step(graph, state).has_value());
    EXPECT_EQ(log_texts(state),
              std::vector<std::string>{corrupt ? "!execution stack corrupted" : "!unreachable"});
  }
}

TEST(BuiltinFlow, BranchAndWhileLoop) {
  Fixture fx = make_fixture();
  for (std::optional<bool> condition :
       {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    Doc doc = start_doc();
    std::optional<Json> value;
    if (condition) value = Json(*condition);
    doc.node("branch", "flow/branch", {sock("exec", "flow"), sock("Condition", "boolean", value)},
             {sock("True", "flow"), sock("False", "flow")});
    log_node(doc, "yes", "yes");
    log_node(doc, "no", "no");
    doc.edge("start", "exec", "branch", "exec")
        .edge("branch", "True", "yes", "exec")
        .edge("branch", "False", "no", "exec");
    // An unset condition gets the boolean default, false.
    EXPECT_EQ(run_from_start(fx, std::move(doc)),
              std::vector<std::string>{q(condition.value_or(false) ? "yes" : "no")});
  }

  // go = true; while (go) { log "iter"; go = false } log "done"
  Doc doc = start_doc();
  auto set_go = [&](std::string id, bool value) {
    doc.node(id, "variable/set/2",
             {sock("exec", "flow"), sock("Name", "var_name", Json("go")),
              sock("Value", "boolean", Json(value))},
             {sock("next", "flow")});
  };
  set_go("init", true);
  set_go("stop", false);
  doc.node("get", "variable/get/2", {sock("Name", "var_name", Json("go"))},
           {sock("Value", "boolean")});
  doc.node("loop", "flow/while_loop", {sock("exec", "flow"), sock("Condition", "boolean")},
           {sock("body", "flow"), sock("done", "flow")});
  log_node(doc, "iter", "iter");
  log_node(doc, "done", "done");
  doc.edge("start", "exec", "init", "exec")
      .edge("init", "next", "loop", "exec")
      .edge("get", "Value", "loop", "Condition")
      .edge("loop", "body", "iter", "exec")
      .edge("iter", "next", "stop", "exec")
      .edge("loop", "done", "done", "exec");
  EXPECT_EQ(run_from_start(fx, std::move(doc)), (std::vector<std::string>{q("iter"), q("done")}));
}

TEST(BuiltinFlow, TryCatchesAThrowAndRunsFailure) {
  Fixture fx = make_fixture();
  for (bool fail : {true, false}) {
    Doc doc = start_doc();
    flow_node(doc, "try", "flow/try", 3);
    if (fail) {
      throw_node(doc, "body", "Assertion failed");
    } else {
      log_node(doc, "body", "body");
    }
    log_node(doc, "ok", "ok");
    log_node(doc, "failed", "failed");
    doc.edge("start", "exec", "try", "exec")
        .edge("try", "o0", "body", "exec")
        .edge("try", "o1", "ok", "exec")
        .edge("try", "o2", "failed", "exec");
    Graph graph = load_ok(fx, std::move(doc));
    GraphState state(graph);
    ASSERT_TRUE(Runner::run_entry(graph, state, graph_testing::key_of(graph, "start"), {}));
    std::vector<DebugMessage> log = graph_testing::drain_log(state);
    ASSERT_EQ(log.size(), 2u);
    if (fail) {
      EXPECT_EQ(log[0].node, graph_testing::key_of(graph, "body"));
      EXPECT_EQ(log[0].content, (DebugContent{debug_content::Text{"Assertion failed", 1}}));
      EXPECT_EQ(log[1].content, (DebugContent{debug_content::Text{q("failed"), 0}}));
    } else {
      EXPECT_EQ(log[1].content, (DebugContent{debug_content::Text{q("ok"), 0}}));
    }
    EXPECT_TRUE(state.flow_stack.empty());
  }
}

TEST(BuiltinFlow, ThrowOutsideAnyCatchEndsTheFlow) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  flow_node(doc, "seq", "flow/sequence", 2);
  // An unset `Error` gets the string default: the empty text.
  doc.node("oops", "flow/throw", {sock("exec", "flow"), sock("Error", "string")}, {});
  log_node(doc, "b", "b");
  doc.edge("start", "exec", "seq", "exec")
      .edge("seq", "o0", "oops", "exec")
      .edge("seq", "o1", "b", "exec");
  EXPECT_EQ(run_from_start(fx, std::move(doc)), std::vector<std::string>{"!"});
}

Doc function_doc(int outputs) {
  Doc doc;
  std::vector<graph_testing::g6::Socket> inputs{sock("exec", "flow")};
  for (int i = 0; i < outputs; ++i) {
    inputs.push_back(sock("v" + std::to_string(i), "i64", Json(i + 1)));
  }
  doc.node("entry", "function/entry", {}, {sock("exec", "flow")});
  doc.node("return", "function/return", std::move(inputs), {});
  return doc;
}

TEST(BuiltinFlow, FunctionReturnHandsBackItsInputsAndEndsTheRun) {
  Fixture fx = make_fixture();
  {
    Doc doc = function_doc(2);
    doc.edge("entry", "exec", "return", "exec");
    Graph graph = load_ok(fx, std::move(doc));
    GraphState state(graph);
    auto returned = Runner::run_entry(graph, state, graph_testing::key_of(graph, "entry"), {});
    ASSERT_TRUE(returned.has_value()) << tb::error_fmt(returned.error());
    ASSERT_EQ(returned->size(), 2u);
    EXPECT_EQ(*(*returned)[0].downcast_ref<std::int64_t>(), 1);
    EXPECT_EQ(*(*returned)[1].downcast_ref<std::int64_t>(), 2);
  }
  {
    // Inside a try's flow within a sequence: neither "Success" nor the next outflow runs.
    Doc doc = function_doc(0);
    flow_node(doc, "seq", "flow/sequence", 2);
    flow_node(doc, "try", "flow/try", 3);
    log_node(doc, "ok", "ok");
    log_node(doc, "next", "next");
    doc.edge("entry", "exec", "seq", "exec")
        .edge("seq", "o0", "try", "exec")
        .edge("try", "o0", "return", "exec")
        .edge("try", "o1", "ok", "exec")
        .edge("seq", "o1", "next", "exec");
    Graph graph = load_ok(fx, std::move(doc));
    GraphState state(graph);
    auto returned = Runner::run_entry(graph, state, graph_testing::key_of(graph, "entry"), {});
    ASSERT_TRUE(returned.has_value()) << tb::error_fmt(returned.error());
    EXPECT_TRUE(returned->empty());
    EXPECT_TRUE(log_texts(state).empty());
    EXPECT_TRUE(state.flow_stack.empty());
  }
}

TEST(BuiltinFlow, DebugLogNodes) {
  Fixture fx = make_fixture();
  Doc doc = start_doc();
  doc.node("legacy", "debug/log",
           {sock("exec", "flow"), sock("a", "i64", Json(1)), sock("b", "f64", Json(2.5)),
            sock("c", "string", Json("x"))},
           {sock("next", "flow")});
  doc.node("one", "debug/log", {sock("exec", "flow"), sock("a", "boolean", Json(true))},
           {sock("next", "flow")});
  doc.node("tele", "debug/telemetry",
           {sock("exec", "flow"), sock("A", "f64", Json(1.5)), sock("B", "f64", Json(2.5))},
           {sock("next", "flow")});
  doc.edge("start", "exec", "legacy", "exec")
      .edge("legacy", "next", "one", "exec")
      .edge("one", "next", "tele", "exec");
  Graph graph = load_ok(fx, std::move(doc));
  GraphState state(graph);
  ASSERT_TRUE(Runner::run_entry(graph, state, graph_testing::key_of(graph, "start"), {}));
  std::vector<DebugMessage> log = graph_testing::drain_log(state);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].content, (DebugContent{debug_content::Text{"1\n2.5\n\"x\"", 0}}));
  EXPECT_EQ(log[1].content, (DebugContent{debug_content::Text{"true", 0}}));
  EXPECT_EQ(log[2].content, (DebugContent{debug_content::Values{{1.5, 2.5}}}));
  EXPECT_EQ(log[2].node, graph_testing::key_of(graph, "tele"));
}

}  // namespace
}  // namespace exec_graph_runner::builtin_testing
