#include "exec_graph_toolbox/edit_operations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "exec_graph_toolbox/connection_rules.hpp"
#include "graph_test_helpers.hpp"

namespace exec_graph_toolbox {
namespace {

using namespace testing_helpers;
namespace op = g6::op;

// a(flow out "next", f64 out "v")  ->  b(flow in "run", f64 in "x"), c unconnected.
CanonicalGraph sample_graph() {
  CanonicalGraph g;
  apply_ok(g, add(node("a", "test/a", {}, {sock("next", "flow"), sock("v", "f64")}, {1.0, 2.0})));
  apply_ok(g, add(node("b", "test/b", {sock("run", "flow"), sock("x", "f64", Json(1.5))},
                       {sock("done", "flow")})));
  apply_ok(g, add(node("c", "test/c", {sock("in", "i64")}, {sock("out", "i64")})));
  apply_ok(g, connect(edge("a", "next", "b", "run")));
  apply_ok(g, connect(edge("a", "v", "b", "x")));
  apply_ok(g, g6::op::CommentAdd{g6::Comment{"note", "hello", {"a"}, "red"}});
  return g;
}

TEST(EditOperations, NewGraphIsEmpty) {
  CanonicalGraph g;
  EXPECT_TRUE(node_ids(g).empty());
  EXPECT_EQ(g.document.vastrel_version, "0.6.0");
  EXPECT_FALSE(g.document.metadata);
  EXPECT_TRUE(g.document.operations.empty());
  EXPECT_EQ(g.graph_type, g6::GraphType::Generic);
}

TEST(EditOperations, EveryOperationRoundTripsThroughItsInverse) {
  const std::vector<g6::Operation> operations = {
      op::SetGraphType{g6::GraphType::Agent},
      add(node("d", "test/d", {sock("in", "option<f64>", Json({1, 2}))}, {sock("o", "flow")},
               {5.0, -1.0})),
      op::NodeMove{"a", {10.0, 20.0}},
      op::NodeSetInput{"b", "x", Json("text")},
      op::NodeSetInput{"b", "x", std::nullopt},
      op::NodeReplace{g6::NodeReplace{"c", "test/c2", {sock("in", "f64")}, {sock("out2", "flow")}}},
      // Same pins and types: the connections of b are carried over and come back.
      op::NodeReplace{g6::NodeReplace{
          "b", "test/b2", {sock("run", "flow"), sock("x", "f64")}, {sock("done", "flow")}}},
      op::NodeRemove{"c"},
      op::ConnectionAdd{edge("a", "v", "c", "in")},
      op::ConnectionRemove{edge("a", "next", "b", "run")},
      op::CommentAdd{g6::Comment{"other", "text", {"a", "b"}, "#fff"}},
      op::CommentEdit{g6::CommentEdit{"note", "changed", std::nullopt}},
      op::CommentEdit{g6::CommentEdit{"note", std::nullopt, "blue"}},
      op::CommentRemove{"note"},
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(g6::operation_name(operation));
    CanonicalGraph g = sample_graph();
    if (std::holds_alternative<op::ConnectionAdd>(operation)) {
      // c.in takes i64; make it f64 first so the connection is legal.
      apply_ok(g, op::NodeReplace{
                      g6::NodeReplace{"c", "test/c", {sock("in", "f64")}, {sock("out", "i64")}}});
    }
    const auto before = state_of(g);
    const auto recorded = g.document.operations.size();
    auto inverse = apply_ok(g, operation);
    ASSERT_TRUE(inverse);
    EXPECT_NE(state_of(g), before);
    ASSERT_EQ(g.document.operations.size(), recorded + 1);
    EXPECT_EQ(g.document.operations.back(), operation);
    const auto after = state_of(g);
    auto again = apply_ok(g, *inverse);
    ASSERT_TRUE(again);
    EXPECT_EQ(state_of(g), before);
    // The inverse of the inverse redoes the change.
    apply_ok(g, *again);
    EXPECT_EQ(state_of(g), after);
  }
}

TEST(EditOperations, UnchangingOperationsReturnNoInverseAndRecordNothing) {
  CanonicalGraph g = sample_graph();
  const auto recorded = g.document.operations.size();
  const std::vector<g6::Operation> operations = {
      op::SetGraphType{g6::GraphType::Generic},
      op::DefineType{},
      op::DefineNode{},
      op::UnDefineType{"x"},
      op::UnDefineNode{"y"},
      op::NodeMove{"a", {1.0, 2.0}},
  };
  for (const auto& operation : operations) {
    auto outcome = apply_operation(g, operation);
    ASSERT_TRUE(outcome) << g6::operation_name(operation);
    EXPECT_FALSE(*outcome) << g6::operation_name(operation);
  }
  EXPECT_EQ(g.document.operations.size(), recorded);

  auto world = apply_operation(g, op::SetGraphType{g6::GraphType::World});
  ASSERT_TRUE(world && *world);
  EXPECT_EQ(**world, g6::Operation(op::SetGraphType{g6::GraphType::Generic}));
  EXPECT_EQ(g.document.operations.size(), recorded + 1);
}

TEST(EditOperations, NanPositionAlwaysCountsAsAMove) {
  CanonicalGraph g = sample_graph();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 2; ++i) {
    auto outcome = apply_operation(g, op::NodeMove{"a", {nan, 2.0}});
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
  }
  EXPECT_TRUE(std::isnan(find_node(g, "a")->position.x));
}

struct FailureCase {
  const char* name;
  g6::Operation operation;
  std::string message;
  StackTrace trace;
};

TEST(EditOperations, FailuresLeaveTheGraphUntouched) {
  const FailureCase cases[] = {
      {"duplicate node", add(node("a", "other", {}, {})), "node with id `a` already exists",
       split_path("a")},
      {"bad output type",
       add(node("m::n", "t", {sock("i", "f64")}, {sock("o1", "f64"), sock("o2", "array<flow>")})),
       "invalid data type: array<flow>", split_path_with("m::n", "o2", false)},
      {"bad input type", add(node("n", "t", {sock("i", "")}, {})),
       "invalid data type: ", split_path_with("n", "i", true)},
      {"move missing", op::NodeMove{"zz", {0, 0}}, "node not found", split_path("zz")},
      {"set missing node", op::NodeSetInput{"zz", "x", Json(1)}, "node not found",
       split_path("zz")},
      {"set output pin", op::NodeSetInput{"a", "v", Json(1)}, "input not found",
       split_path_with("a", "v", true)},
      {"replace missing", op::NodeReplace{g6::NodeReplace{"zz", "t", {}, {}}}, "node not found",
       split_path("zz")},
      {"replace bad type",
       op::NodeReplace{g6::NodeReplace{"b", "t", {sock("run", "option<flow>")}, {}}},
       "invalid data type: option<flow>", split_path_with("b", "run", true)},
      {"remove missing", op::NodeRemove{"zz"}, "node not found", split_path("zz")},
      {"remove connected source", op::NodeRemove{"a"}, "cannot remove node with connections",
       split_path("a")},
      {"remove connected target", op::NodeRemove{"b"}, "cannot remove node with connections",
       split_path("b")},
      {"duplicate comment",
       op::CommentAdd{g6::Comment{"note", "", {}, ""}},
       "comment with id `note` already exists",
       {}},
      {"comment on missing node",
       op::CommentAdd{g6::Comment{"new", "", {"a", "ghost", "x"}, ""}},
       "node with id `ghost` not found",
       {}},
      {"edit missing comment",
       op::CommentEdit{g6::CommentEdit{"zz", "t", std::nullopt}},
       "comment with id `zz` not found",
       {}},
      {"remove missing comment", op::CommentRemove{"zz"}, "comment with id `zz` not found", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CanonicalGraph g = sample_graph();
    const auto before = state_of(g);
    const auto document = g.document;
    auto outcome = apply_operation(g, c.operation);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().backtrace, c.trace);
    EXPECT_EQ(state_of(g), before);
    EXPECT_EQ(g.document, document);
  }
}

TEST(EditOperations, SetInputWithoutValueStillRecords) {
  CanonicalGraph g = sample_graph();
  auto outcome = apply_operation(g, op::NodeSetInput{"c", "in", std::nullopt});
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, g6::Operation(op::NodeSetInput{"c", "in", std::nullopt}));
  EXPECT_EQ(g.document.operations.back(), g6::Operation(op::NodeSetInput{"c", "in", std::nullopt}));
}

TEST(EditOperations, RemoveNeedsConnectionsGoneAndInverseIsUnconnected) {
  CanonicalGraph g = sample_graph();
  apply_ok(g, op::ConnectionRemove{edge("a", "next", "b", "run")});
  ASSERT_FALSE(apply_operation(g, op::NodeRemove{"a"}));
  apply_ok(g, op::ConnectionRemove{edge("a", "v", "b", "x")});
  auto inverse = apply_ok(g, op::NodeRemove{"a"});
  ASSERT_TRUE(inverse);
  EXPECT_EQ(*inverse,
            add(node("a", "test/a", {}, {sock("next", "flow"), sock("v", "f64")}, {1.0, 2.0})));
}

TEST(EditOperations, CommentEditWithNothingIsRecorded) {
  CanonicalGraph g = sample_graph();
  const auto before = state_of(g);
  auto outcome =
      apply_operation(g, op::CommentEdit{g6::CommentEdit{"note", std::nullopt, std::nullopt}});
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome,
            g6::Operation(op::CommentEdit{g6::CommentEdit{"note", std::nullopt, std::nullopt}}));
  EXPECT_EQ(state_of(g), before);
  EXPECT_TRUE(std::holds_alternative<op::CommentEdit>(g.document.operations.back()));
}

TEST(EditOperations, ReplaceDropsConnectionsThatNoLongerFit) {
  CanonicalGraph g;
  apply_ok(g, add(node("src", "t", {}, {sock("f", "flow"), sock("v", "f64"), sock("w", "f64")})));
  apply_ok(g, add(node("mid", "t", {sock("run", "flow"), sock("x", "f64"), sock("y", "f64")},
                       {sock("next", "flow"), sock("r", "f64")})));
  apply_ok(g, add(node("dst", "t", {sock("go", "flow"), sock("in", "f64")}, {})));
  apply_ok(g, connect(edge("src", "f", "mid", "run")));
  apply_ok(g, connect(edge("src", "v", "mid", "x")));
  apply_ok(g, connect(edge("src", "w", "mid", "y")));
  apply_ok(g, connect(edge("mid", "next", "dst", "go")));
  apply_ok(g, connect(edge("mid", "r", "dst", "in")));
  // Self-connection r -> y can't coexist with src.w -> y, so use a separate pin.
  const NodeKey old_key = *find_node_key(g, "mid");

  // run stays flow, x becomes i64 (dropped), y disappears (dropped), next stays,
  // r becomes flow (dropped).
  auto inverse =
      apply_ok(g, g6::op::NodeReplace{g6::NodeReplace{"mid",
                                                      "t2",
                                                      {sock("run", "flow"), sock("x", "i64")},
                                                      {sock("next", "flow"), sock("r", "flow")}}});
  ASSERT_TRUE(inverse);

  const NodeKey new_key = *find_node_key(g, "mid");
  EXPECT_EQ(new_key.index, old_key.index);
  EXPECT_NE(new_key.version, old_key.version);
  EXPECT_FALSE(g.nodes.contains(old_key));
  EXPECT_EQ(node_ids(g), (std::vector<std::string>{"src", "mid", "dst"}));
  EXPECT_EQ(find_node(g, "mid")->position.x, 0.0);

  const CanonicalNode& src = *find_node(g, "src");
  EXPECT_EQ(src.outputs[0].connections, (std::vector<ConnectionEnd>{{new_key, "run"}}));
  EXPECT_TRUE(src.outputs[1].connections.empty());
  EXPECT_TRUE(src.outputs[2].connections.empty());
  const CanonicalNode& dst = *find_node(g, "dst");
  EXPECT_EQ(dst.inputs[0].connections, (std::vector<ConnectionEnd>{{new_key, "next"}}));
  EXPECT_TRUE(dst.inputs[1].connections.empty());

  // Every end is recorded on both sides and names a live node.
  for (auto [key, n] : node_slots_iter(g)) {
    for (const auto& pin : n.outputs) {
      for (const auto& end : pin.connections) {
        const auto* target = find_pin(node_at(g, end.node).inputs, end.pin);
        ASSERT_NE(target, nullptr);
        EXPECT_NE(std::find(target->connections.begin(), target->connections.end(),
                            ConnectionEnd{key, pin.id}),
                  target->connections.end());
      }
    }
  }
  // With the kept connections gone, the node can be removed.
  apply_ok(g, op::ConnectionRemove{edge("src", "f", "mid", "run")});
  apply_ok(g, op::ConnectionRemove{edge("mid", "next", "dst", "go")});
  apply_ok(g, op::NodeRemove{"mid"});
}

TEST(EditOperations, ReplaceKeepsFittingSelfConnections) {
  CanonicalGraph g;
  apply_ok(g, add(node("loop", "t", {sock("in", "flow"), sock("x", "f64")},
                       {sock("out", "flow"), sock("y", "f64")})));
  apply_ok(g, connect(edge("loop", "out", "loop", "in")));
  apply_ok(g, connect(edge("loop", "y", "loop", "x")));
  apply_ok(g, g6::op::NodeReplace{g6::NodeReplace{"loop",
                                                  "t2",
                                                  {sock("in", "flow"), sock("x", "i64")},
                                                  {sock("out", "flow"), sock("y", "f64")}}});
  const NodeKey key = *find_node_key(g, "loop");
  const CanonicalNode& n = *find_node(g, "loop");
  EXPECT_EQ(n.outputs[0].connections, (std::vector<ConnectionEnd>{{key, "in"}}));
  EXPECT_EQ(n.inputs[0].connections, (std::vector<ConnectionEnd>{{key, "out"}}));
  EXPECT_TRUE(n.inputs[1].connections.empty());
  EXPECT_TRUE(n.outputs[1].connections.empty());
}

TEST(GraphFromOperations, StopsAtTheFirstFailure) {
  g6::JsonGraph document;
  document.vastrel_version = "0.7.0";
  document.metadata = g6::GraphMetadata{"flow/thing", "Flow", "Thing", "", std::nullopt};
  document.operations = {add(node("A", "t", {}, {})), add(node("A", "t", {}, {})),
                         add(node("B", "t", {}, {}))};
  auto failed = graph_from_operations(document);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "node with id `A` already exists");

  document.operations = {op::DefineNode{}, op::UnDefineType{"x"}, add(node("A", "t", {}, {})),
                         op::SetGraphType{g6::GraphType::Generic}};
  auto built = graph_from_operations(document);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->document.vastrel_version, "0.6.0");
  EXPECT_EQ(built->document.metadata, document.metadata);
  EXPECT_EQ(built->document.operations, (std::vector<g6::Operation>{add(node("A", "t", {}, {}))}));
}

TEST(GraphFromOperations, SavedOperationsRebuildTheSameGraph) {
  CanonicalGraph g = sample_graph();
  apply_ok(g, op::CommentAdd{g6::Comment{"second", "two", {"b", "c"}, "green"}});
  apply_ok(g, op::CommentRemove{"note"});
  apply_ok(g, op::NodeMove{"c", {3.0, 4.0}});
  apply_ok(g, op::ConnectionRemove{edge("a", "v", "b", "x")});
  apply_ok(g, op::NodeRemove{"c"});
  apply_ok(g, add(node("e", "t", {}, {})));
  EXPECT_TRUE(std::holds_alternative<op::NodeAdd>(g.document.operations.back()));
  auto rebuilt = graph_from_operations(g.document);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(state_of(*rebuilt), state_of(g));
  EXPECT_EQ(rebuilt->document, g.document);
}

// Saved removals of a flow fan-in replay in one pass per pin list; the result and the
// failures are those of applying the operations one at a time.
TEST(GraphFromOperations, RunsOfRemovalsReplayAsSingleOperations) {
  g6::JsonGraph document;
  document.operations.push_back(add(node("sink", "t", {sock("run", "flow")}, {})));
  for (int i = 0; i < 40; ++i) {
    const std::string id = "s" + std::to_string(i);
    document.operations.push_back(add(node(id, "t", {}, {sock("go", "flow")})));
    document.operations.push_back(connect(edge(id, "go", "sink", "run")));
  }
  // Insertion order, one kept, then one reversed run broken by a move.
  for (int i = 0; i < 20; ++i) {
    document.operations.push_back(
        op::ConnectionRemove{edge("s" + std::to_string(i), "go", "sink", "run")});
  }
  document.operations.push_back(op::NodeMove{"sink", {1.0, 1.0}});
  for (int i = 39; i > 21; --i) {
    document.operations.push_back(
        op::ConnectionRemove{edge("s" + std::to_string(i), "go", "sink", "run")});
  }
  CanonicalGraph one_by_one;
  for (const auto& operation : document.operations) apply_ok(one_by_one, operation);
  auto replayed = graph_from_operations(document);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(state_of(*replayed), state_of(one_by_one));
  EXPECT_EQ(replayed->document, one_by_one.document);
  const CanonicalNode* sink = find_node(*replayed, "sink");
  ASSERT_NE(sink, nullptr);
  ASSERT_EQ(sink->inputs[0].connections.size(), 2u);
  EXPECT_EQ(node_at(*replayed, sink->inputs[0].connections[0].node).id, "s20");
  EXPECT_EQ(node_at(*replayed, sink->inputs[0].connections[1].node).id, "s21");

  // A removal of a connection already gone fails inside the run as it does alone.
  document.operations.push_back(op::ConnectionRemove{edge("s21", "go", "sink", "run")});
  document.operations.push_back(op::ConnectionRemove{edge("s3", "go", "sink", "run")});
  auto failed = graph_from_operations(document);
  ASSERT_FALSE(failed);
  auto alone = apply_operation(one_by_one, op::ConnectionRemove{edge("s3", "go", "sink", "run")});
  ASSERT_FALSE(alone);
  EXPECT_EQ(failed.error(), alone.error());
}

}  // namespace
}  // namespace exec_graph_toolbox
