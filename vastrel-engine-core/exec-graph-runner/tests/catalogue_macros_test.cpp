// The built-in macros run end to end in graphs built from a default registry: loops, loops
// with break, and the assertions.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "catalogue_test_support.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "graph_test_support.hpp"

namespace exec_graph_runner::catalogue {
namespace {

using graph_testing::Doc;
using graph_testing::drain_log;
using graph_testing::key_of;
using graph_testing::sock;
using Json = nlohmann::ordered_json;

// Log lines as the debug text of the logged value (strings quoted), errors as "error: text".
std::vector<std::string> run_from_start(Doc doc) {
  Result<Graph> graph =
      load_graph(std::move(doc.graph), testing::default_registry(), ResourceSet(), 0);
  if (!graph) {
    ADD_FAILURE() << exec_graph_toolbox::error_fmt(graph.error());
    return {};
  }
  GraphState state(*graph);
  Result<std::vector<Data>> ran = Runner::run_entry(*graph, state, key_of(*graph, "start"), {});
  EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
  std::vector<std::string> lines;
  for (const DebugMessage& message : drain_log(state)) {
    if (const auto* text = std::get_if<debug_content::Text>(&message.content)) {
      lines.push_back(text->level == 1 ? "error: " + text->text : text->text);
    }
  }
  return lines;
}

Doc& start(Doc& doc) { return doc.node("start", "event/on_start", {}, {sock("flow", "flow")}); }

// A "debug/log/2" node `id` logging its "Log" input (a constant when given).
Doc& log_node(Doc& doc, std::string id, std::string type, std::optional<Json> value = {}) {
  return doc.node(std::move(id), "debug/log/2", {sock("flow", "flow"), sock("Log", type, value)},
                  {sock("flow", "flow")});
}

Doc for_loop(std::int64_t first, std::int64_t last) {
  Doc doc;
  start(doc);
  doc.node("loop", "flow/for_loop",
           {sock("flow", "flow"), sock("First Index", "integer", Json(first)),
            sock("Last Index", "integer", Json(last))},
           {sock("Loop Body", "flow"), sock("Index", "integer"), sock("Completed", "flow")});
  log_node(doc, "body", "integer");
  log_node(doc, "done", "string", Json("done"));
  doc.edge("start", "flow", "loop", "flow")
      .edge("loop", "Loop Body", "body", "flow")
      .edge("loop", "Index", "body", "Log")
      .edge("loop", "Completed", "done", "flow");
  return doc;
}

TEST(CatalogueMacros, ForLoopRunsTheBodyForEachIndexThenCompletes) {
  EXPECT_EQ(run_from_start(for_loop(1, 3)), (std::vector<std::string>{"1", "2", "3", "\"done\""}));
  EXPECT_EQ(run_from_start(for_loop(3, 1)), (std::vector<std::string>{"\"done\""}));
  EXPECT_EQ(run_from_start(for_loop(-1, -1)), (std::vector<std::string>{"-1", "\"done\""}));
}

Doc for_loop_break(std::int64_t last, std::optional<std::int64_t> break_at) {
  Doc doc;
  start(doc);
  doc.node("loop", "flow/for_loop_break",
           {sock("flow", "flow"), sock("First Index", "integer", Json(1)),
            sock("Last Index", "integer", Json(last)), sock("Break", "flow")},
           {sock("Loop Body", "flow"), sock("Index", "integer"), sock("Completed", "flow")});
  log_node(doc, "body", "integer");
  log_node(doc, "done", "string", Json("done"));
  doc.edge("start", "flow", "loop", "flow")
      .edge("loop", "Loop Body", "body", "flow")
      .edge("loop", "Index", "body", "Log")
      .edge("loop", "Completed", "done", "flow");
  if (break_at) {
    doc.node("is_at", "compare/equal",
             {sock("A", "integer"), sock("B", "integer", Json(*break_at))},
             {sock("Result", "boolean")});
    doc.node("check", "flow/branch", {sock("flow", "flow"), sock("Condition", "boolean")},
             {sock("True", "flow"), sock("False", "flow")});
    doc.edge("body", "flow", "check", "flow")
        .edge("loop", "Index", "is_at", "A")
        .edge("is_at", "Result", "check", "Condition")
        .edge("check", "True", "loop", "Break");
  }
  return doc;
}

TEST(CatalogueMacros, ForLoopWithBreakStopsAfterTheBreakingBody) {
  EXPECT_EQ(run_from_start(for_loop_break(5, 2)), (std::vector<std::string>{"1", "2", "\"done\""}));
  EXPECT_EQ(run_from_start(for_loop_break(2, std::nullopt)),
            (std::vector<std::string>{"1", "2", "\"done\""}));
  EXPECT_EQ(run_from_start(for_loop_break(0, std::nullopt)),
            (std::vector<std::string>{"\"done\""}));
}

Doc assert_compare(std::string type, Json actual, Json expected) {
  Doc doc;
  start(doc);
  doc.node("check", std::move(type),
           {sock("flow", "flow"), sock("Actual", "integer", std::move(actual)),
            sock("Expected", "integer", std::move(expected)), sock("Message", "string", Json("m"))},
           {sock("flow", "flow")});
  log_node(doc, "after", "string", Json("after"));
  doc.edge("start", "flow", "check", "flow").edge("check", "flow", "after", "flow");
  return doc;
}

TEST(CatalogueMacros, AssertEqualThrowsWithBothValuesOrContinues) {
  EXPECT_EQ(run_from_start(assert_compare("flow/assert/equal", Json(1), Json(2))),
            (std::vector<std::string>{"error: m: 1 == 2"}));
  EXPECT_EQ(run_from_start(assert_compare("flow/assert/equal", Json(7), Json(7))),
            (std::vector<std::string>{"\"after\""}));
}

TEST(CatalogueMacros, AssertNotEqualThrowsOnEqualValues) {
  EXPECT_EQ(run_from_start(assert_compare("flow/assert/not_equal", Json(7), Json(7))),
            (std::vector<std::string>{"error: m: 7 != 7"}));
  EXPECT_EQ(run_from_start(assert_compare("flow/assert/not_equal", Json(1), Json(2))),
            (std::vector<std::string>{"\"after\""}));
}

TEST(CatalogueMacros, AssertThrowsItsMessageWhenTheConditionIsFalse) {
  auto run = [](bool condition) {
    Doc doc;
    start(doc);
    doc.node("check", "flow/assert",
             {sock("flow", "flow"), sock("Condition", "boolean", Json(condition)),
              sock("Message", "string", Json("bad"))},
             {sock("flow", "flow")});
    log_node(doc, "after", "string", Json("after"));
    doc.edge("start", "flow", "check", "flow").edge("check", "flow", "after", "flow");
    return run_from_start(std::move(doc));
  };
  EXPECT_EQ(run(false), (std::vector<std::string>{"error: bad"}));
  EXPECT_EQ(run(true), (std::vector<std::string>{"\"after\""}));
}

// Each use of a loop macro has its own local "index": two loops one after the other do not
// share it.
TEST(CatalogueMacros, LoopInstancesKeepTheirOwnIndex) {
  Doc doc;
  start(doc);
  for (std::string id : {"first", "second"}) {
    doc.node(id, "flow/for_loop",
             {sock("flow", "flow"), sock("First Index", "integer", Json(1)),
              sock("Last Index", "integer", Json(2))},
             {sock("Loop Body", "flow"), sock("Index", "integer"), sock("Completed", "flow")});
    log_node(doc, id + "_body", "integer");
    doc.edge(id, "Loop Body", id + "_body", "flow").edge(id, "Index", id + "_body", "Log");
  }
  doc.edge("start", "flow", "first", "flow").edge("first", "Completed", "second", "flow");
  EXPECT_EQ(run_from_start(std::move(doc)), (std::vector<std::string>{"1", "2", "1", "2"}));
}

// What a host sees after a run: the log lines, the step count, the frames left and the
// global "acc".
struct Observed {
  std::vector<std::string> lines;
  std::uint64_t steps = 0;
  std::size_t frames = 0;
  std::optional<double> acc;
  bool operator==(const Observed&) const = default;
};

// Runs `state` from "start" `runs` times, to the end or one node at a time. A kept state
// runs again: the nodes' memory slots and the variables are there by then.
void run_kept(const Graph& graph, GraphState& state, bool stepped, int runs) {
  const NodeKey entry = key_of(graph, "start");
  for (int run = 0; run < runs; ++run) {
    if (stepped) {
      EXPECT_TRUE(Runner::start_at_entry(graph, state, entry, {}));
      for (;;) {
        StepResult step = Runner::step(graph, state);
        if (step && std::holds_alternative<step_outcome::Done>(*step)) break;
      }
    } else {
      EXPECT_TRUE(Runner::run_entry(graph, state, entry, {}));
    }
  }
}

Observed observe(Doc doc, bool stepped, int runs) {
  Observed seen;
  Result<Graph> graph =
      load_graph(std::move(doc.graph), testing::default_registry(), ResourceSet(), 0);
  if (!graph) {
    ADD_FAILURE() << exec_graph_toolbox::error_fmt(graph.error());
    return seen;
  }
  GraphState state(*graph);
  run_kept(*graph, state, stepped, runs);
  for (const DebugMessage& message : drain_log(state)) {
    if (const auto* text = std::get_if<debug_content::Text>(&message.content)) {
      seen.lines.push_back(text->level == 1 ? "error: " + text->text : text->text);
    }
  }
  seen.steps = state.step_count;
  seen.frames = state.flow_stack.size();
  if (auto globals = state.resource<GlobalVariables>()) {
    auto it = (*globals)->variables.find(std::string("acc"));
    if (it != (*globals)->variables.end()) {
      if (const double* acc = it->second.downcast_ref<double>()) seen.acc = *acc;
    }
  }
  return seen;
}

// A while loop that counts the local variable "count" down from `from` to 0, entered from
// the "flow" outflow of `after`; each pass ends at "count_set".
Doc& while_count_down(Doc& doc, const std::string& after, std::int64_t from) {
  doc.node("count_start", "variable/set/local/2",
           {sock("flow", "flow"), sock("Name", "var_name", Json("count")),
            sock("Value", "integer", Json(from))},
           {sock("flow", "flow")});
  doc.node("count_get", "variable/get/local/2", {sock("Name", "var_name", Json("count"))},
           {sock("Value", "integer")});
  doc.node("positive", "compare/less", {sock("A", "integer", Json(0)), sock("B", "integer")},
           {sock("Result", "boolean")});
  doc.node("while", "flow/while_loop", {sock("flow", "flow"), sock("Condition", "boolean")},
           {sock("Loop Body", "flow"), sock("Completed", "flow")});
  doc.node("one_less", "math/integer/sub", {sock("A", "integer"), sock("B", "integer", Json(1))},
           {sock("Result", "integer")});
  doc.node("count_set", "variable/set/local/2",
           {sock("flow", "flow"), sock("Name", "var_name", Json("count")),
            sock("Value", "integer")},
           {sock("flow", "flow")});
  return doc.edge(after, "flow", "count_start", "flow")
      .edge("count_start", "flow", "while", "flow")
      .edge("count_get", "Value", "positive", "B")
      .edge("positive", "Result", "while", "Condition")
      .edge("while", "Loop Body", "count_set", "flow")
      .edge("count_get", "Value", "one_less", "A")
      .edge("one_less", "Result", "count_set", "Value");
}

// A loop whose body sets the global "acc" to acc * 0.5 + Index, reading it first (unset at
// the first pass), then logs it; a while loop counts a local variable down after it.
Doc loops_and_variables() {
  Doc doc = for_loop(1, 3);
  doc.node("get", "variable/get/2", {sock("Name", "var_name", Json("acc"))},
           {sock("Value", "float")});
  doc.node("half", "math/float/mul", {sock("A", "float"), sock("B", "float", Json(0.5))},
           {sock("Result", "float")});
  doc.node("index", "convert/integer/float", {sock("Value", "integer")}, {sock("Result", "float")});
  doc.node("add", "math/float/add", {sock("A", "float"), sock("B", "float")},
           {sock("Result", "float")});
  doc.node("set", "variable/set/2",
           {sock("flow", "flow"), sock("Name", "var_name", Json("acc")), sock("Value", "float")},
           {sock("flow", "flow")});
  log_node(doc, "show", "float");
  doc.edge("get", "Value", "half", "A")
      .edge("loop", "Index", "index", "Value")
      .edge("half", "Result", "add", "A")
      .edge("index", "Result", "add", "B")
      .edge("add", "Result", "set", "Value")
      .edge("body", "flow", "set", "flow")
      .edge("set", "flow", "show", "flow")
      .edge("get", "Value", "show", "Log");
  while_count_down(doc, "done", 2);
  log_node(doc, "counted", "integer");
  doc.edge("count_set", "flow", "counted", "flow").edge("count_get", "Value", "counted", "Log");
  return doc;
}

// A run to the end takes the common cases of the flow and variable nodes its own short way;
// what it leaves must be what stepping one node at a time leaves.
TEST(CatalogueMacros, RunToEndMatchesSteppingThroughLoopsAndVariables) {
  for (int runs : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << runs << " runs");
    const Observed ran = observe(loops_and_variables(), false, runs);
    const Observed stepped = observe(loops_and_variables(), true, runs);
    EXPECT_EQ(ran, stepped);
    EXPECT_GT(ran.steps, 0u);
    EXPECT_EQ(ran.frames, 0u);
    ASSERT_TRUE(ran.acc.has_value());
  }
  const Observed once = observe(loops_and_variables(), false, 1);
  // Each pass logs its index, then acc as set (1, 2.5, 4.25); the count goes down from 2.
  EXPECT_EQ(once.lines, (std::vector<std::string>{"1", "1.0", "2", "2.5", "3", "4.25",
                                                  "\"done\"", "1", "0"}));
  EXPECT_EQ(once.acc, std::optional<double>(4.25));
  const Observed ran = observe(for_loop_break(5, 2), false, 1);
  EXPECT_EQ(ran, observe(for_loop_break(5, 2), true, 1));
  EXPECT_EQ(ran.lines, (std::vector<std::string>{"1", "2", "\"done\""}));
}

// Variables holding shared text: the local "mark" ("ab", set before the loop) is appended to
// the global "text" at each pass and the global is logged. Copies of such values count their
// block, unlike plain scalars copied in the handle.
Doc text_variables() {
  Doc doc;
  start(doc);
  // Made at run time, so that no constant of the graph shares its block.
  doc.node("mark_made", "string/concat",
           {sock("A", "string", Json("a")), sock("B", "string", Json("b"))},
           {sock("Result", "string")});
  doc.node("mark_set", "variable/set/local/2",
           {sock("flow", "flow"), sock("Name", "var_name", Json("mark")), sock("Value", "string")},
           {sock("flow", "flow")});
  doc.node("loop", "flow/for_loop",
           {sock("flow", "flow"), sock("First Index", "integer", Json(1)),
            sock("Last Index", "integer", Json(3))},
           {sock("Loop Body", "flow"), sock("Index", "integer"), sock("Completed", "flow")});
  doc.node("mark", "variable/get/local/2", {sock("Name", "var_name", Json("mark"))},
           {sock("Value", "string")});
  doc.node("text", "variable/get/2", {sock("Name", "var_name", Json("text"))},
           {sock("Value", "string")});
  doc.node("join", "string/concat", {sock("A", "string"), sock("B", "string")},
           {sock("Result", "string")});
  doc.node("text_set", "variable/set/2",
           {sock("flow", "flow"), sock("Name", "var_name", Json("text")),
            sock("Value", "string")},
           {sock("flow", "flow")});
  log_node(doc, "show", "string");
  log_node(doc, "done", "string", Json("done"));
  doc.edge("start", "flow", "mark_set", "flow")
      .edge("mark_made", "Result", "mark_set", "Value")
      .edge("mark_set", "flow", "loop", "flow")
      .edge("loop", "Loop Body", "text_set", "flow")
      .edge("loop", "Completed", "done", "flow")
      .edge("text", "Value", "join", "A")
      .edge("mark", "Value", "join", "B")
      .edge("join", "Result", "text_set", "Value")
      .edge("text_set", "flow", "show", "flow")
      .edge("text", "Value", "show", "Log");
  return doc;
}

TEST(CatalogueMacros, SharedTextVariablesKeepTheirCountsThroughALoop) {
  for (const bool stepped : {false, true}) {
    SCOPED_TRACE(stepped ? "stepped" : "run to end");
    Result<Graph> graph =
        load_graph(std::move(text_variables().graph), testing::default_registry(), ResourceSet(), 0);
    ASSERT_TRUE(graph) << exec_graph_toolbox::error_fmt(graph.error());
    GraphState state(*graph);
    run_kept(*graph, state, stepped, 2);
    std::vector<std::string> lines;
    for (const DebugMessage& message : drain_log(state)) {
      if (const auto* text = std::get_if<debug_content::Text>(&message.content)) {
        lines.push_back(text->text);
      }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"\"ab\"", "\"abab\"", "\"ababab\"", "\"done\"",
                                               "\"abababab\"", "\"ababababab\"",
                                               "\"abababababab\"", "\"done\""}));
    // Between runs nothing but the variables holds the texts: each block has one count.
    auto globals = state.resource<GlobalVariables>();
    ASSERT_TRUE(globals);
    const Data& text = (*globals)->variables.at("text");
    ASSERT_NE(text.downcast_ref<std::string>(), nullptr);
    EXPECT_EQ(*text.downcast_ref<std::string>(), "abababababab");
    EXPECT_EQ(text.strong_count(), 1u);
    std::size_t marks = 0;
    state.memory_slots.for_each([&](NodeKey, const Data& held) {
      if (const std::string* mark = held.downcast_ref<std::string>(); mark && *mark == "ab") {
        ++marks;
        EXPECT_EQ(held.strong_count(), 1u);
      }
    });
    EXPECT_EQ(marks, 1u);
  }
}

// Loops whose passes leave nothing behind: a for loop and a for loop with break over 1 to n
// with nothing in the body, and a while loop counting a local variable down from n.
Doc bare_for_loop(std::string type, std::int64_t last) {
  Doc doc;
  start(doc);
  std::vector<graph_testing::g6::Socket> inputs = {sock("flow", "flow"),
                                                   sock("First Index", "integer", Json(1)),
                                                   sock("Last Index", "integer", Json(last))};
  if (type == "flow/for_loop_break") inputs.push_back(sock("Break", "flow"));
  doc.node("loop", std::move(type), std::move(inputs),
           {sock("Loop Body", "flow"), sock("Index", "integer"), sock("Completed", "flow")});
  log_node(doc, "done", "string", Json("done"));
  doc.edge("start", "flow", "loop", "flow").edge("loop", "Completed", "done", "flow");
  return doc;
}

Doc count_down(std::int64_t from) {
  Doc doc;
  start(doc);
  log_node(doc, "done", "string", Json("done"));
  while_count_down(doc, "start", from).edge("while", "Completed", "done", "flow");
  return doc;
}

// The deepest the flow stack gets while the graph is stepped from its start to the end.
std::size_t deepest_flow_stack(Doc doc) {
  Result<Graph> graph =
      load_graph(std::move(doc.graph), testing::default_registry(), ResourceSet(), 0);
  if (!graph) {
    ADD_FAILURE() << exec_graph_toolbox::error_fmt(graph.error());
    return 0;
  }
  GraphState state(*graph);
  EXPECT_TRUE(Runner::start_at_entry(*graph, state, key_of(*graph, "start"), {}));
  std::size_t deepest = state.flow_stack.size();
  for (;;) {
    StepResult step = Runner::step(*graph, state);
    deepest = std::max(deepest, state.flow_stack.size());
    if (!step || std::holds_alternative<step_outcome::Done>(*step)) break;
  }
  EXPECT_EQ(drain_log(state).size(), 1u);
  return deepest;
}

// A pass of a loop costs no flow frame: a robot's graph may loop for hours.
TEST(CatalogueMacros, LoopsKeepTheFlowStackBounded) {
  const std::vector<std::pair<std::string, std::function<Doc(std::int64_t)>>> loops = {
      {"flow/for_loop", [](std::int64_t n) { return bare_for_loop("flow/for_loop", n); }},
      {"flow/for_loop_break",
       [](std::int64_t n) { return bare_for_loop("flow/for_loop_break", n); }},
      {"flow/while_loop", count_down},
  };
  for (const auto& [name, make] : loops) {
    SCOPED_TRACE(name);
    const std::size_t short_loop = deepest_flow_stack(make(3));
    EXPECT_GT(short_loop, 0u);
    EXPECT_LE(short_loop, 4u);
    EXPECT_EQ(deepest_flow_stack(make(1000)), short_loop);
  }
  // A million passes run to the end: the stack never grew past a few frames.
  Result<Graph> graph = load_graph(bare_for_loop("flow/for_loop", 1'000'000).graph,
                                   testing::default_registry(), ResourceSet(), 0);
  ASSERT_TRUE(graph) << exec_graph_toolbox::error_fmt(graph.error());
  GraphState state(*graph);
  ASSERT_TRUE(Runner::run_entry(*graph, state, key_of(*graph, "start"), {}));
  EXPECT_EQ(drain_log(state).size(), 1u);
  EXPECT_TRUE(state.flow_stack.empty());
  EXPECT_LE(state.flow_stack.capacity(), 16u);
}

}  // namespace
}  // namespace exec_graph_runner::catalogue
