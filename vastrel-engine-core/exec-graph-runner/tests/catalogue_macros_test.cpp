// The built-in macros run end to end in graphs built from a default registry: loops, loops
// with break, and the assertions.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace exec_graph_runner::catalogue
