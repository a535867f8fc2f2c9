#include "exec_graph_toolbox/connection_rules.hpp"

#include <gtest/gtest.h>

#include "graph_test_helpers.hpp"

namespace exec_graph_toolbox {
namespace {

using namespace testing_helpers;
namespace op = g6::op;

// One node per pin flavour so every pairing can be tried.
CanonicalGraph pins_graph() {
  CanonicalGraph g;
  apply_ok(g, add(node("s", "t", {sock("in_f64", "f64")},
                       {sock("flow", "flow"), sock("flow2", "flow"), sock("f64", "f64"),
                        sock("i64", "i64"), sock("opt", "option<f64>"), sock("w0", "wildcard/0"),
                        sock("w0arr", "array<wildcard/0>")})));
  apply_ok(g,
           add(node("m::t", "t",
                    {sock("flow", "flow"), sock("f64", "f64"), sock("f64b", "f64"),
                     sock("opt", "option<f64>"), sock("w0", "wildcard/0"), sock("w1", "wildcard/1"),
                     sock("w0arr", "array<wildcard/0>"), sock("float", "float")},
                    {sock("out", "f64")})));
  return g;
}

struct Case {
  const char* name;
  std::vector<g6::Edge> before;  // made first, must succeed
  g6::Edge edge;
  std::string message;  // empty: must succeed
  StackTrace trace;
};

TEST(ConnectionAdd, Rules) {
  const Case cases[] = {
      {"flow to flow", {}, edge("s", "flow", "m::t", "flow"), "", {}},
      {"data to equal data", {}, edge("s", "f64", "m::t", "f64"), "", {}},
      {"alias is normalised", {}, edge("s", "f64", "m::t", "float"), "", {}},
      {"same wildcards", {}, edge("s", "w0", "m::t", "w0"), "", {}},
      {"same wildcard arrays", {}, edge("s", "w0arr", "m::t", "w0arr"), "", {}},
      {"data output feeds many",
       {edge("s", "f64", "m::t", "f64")},
       edge("s", "f64", "m::t", "f64b"),
       "",
       {}},
      {"flow input takes many",
       {edge("s", "flow", "m::t", "flow")},
       edge("s", "flow2", "m::t", "flow"),
       "",
       {}},
      {"self connection", {}, edge("m::t", "out", "m::t", "f64"), "", {}},
      {"missing source node",
       {},
       edge("x", "flow", "m::t", "flow"),
       "source node not found",
       split_path("x")},
      {"input named as source pin",
       {},
       edge("s", "in_f64", "m::t", "f64"),
       "source pin not found",
       split_path_with("s", "in_f64", false)},
      {"missing target node",
       {},
       edge("s", "flow", "m::x", "flow"),
       "target node not found",
       split_path("m::x")},
      {"output named as target pin",
       {},
       edge("s", "f64", "m::t", "out"),
       "target pin not found",
       split_path_with("m::t", "out", true)},
      {"second flow connection",
       {edge("s", "flow", "m::t", "flow")},
       edge("s", "flow", "m::t", "flow"),
       "output flow pin cannot have more than one connection",
       split_path_with("s", "flow", false)},
      {"flow to data",
       {},
       edge("s", "flow", "m::t", "f64"),
       "cannot connect flow pin to data pin",
       split_path_with("s", "flow", false)},
      {"data to flow",
       {},
       edge("s", "f64", "m::t", "flow"),
       "cannot connect flow pin to data pin",
       split_path_with("s", "f64", false)},
      {"second data connection, even of another type",
       {edge("s", "f64", "m::t", "f64")},
       edge("s", "i64", "m::t", "f64"),
       "input data pin cannot have more than one connection",
       split_path_with("m::t", "f64", true)},
      {"single to option",
       {},
       edge("s", "f64", "m::t", "opt"),
       "cannot connect pins with different data types (f64 != option<f64>)",
       split_path_with("m::t", "opt", true)},
      {"wildcard to data",
       {},
       edge("s", "w0", "m::t", "f64"),
       "cannot connect pins with different data types (wildcard/0 != f64)",
       split_path_with("m::t", "f64", true)},
      {"different wildcard numbers",
       {},
       edge("s", "w0", "m::t", "w1"),
       "cannot connect pins with different data types (wildcard/0 != wildcard/1)",
       split_path_with("m::t", "w1", true)},
      {"different containers",
       {},
       edge("s", "w0", "m::t", "w0arr"),
       "cannot connect pins with different data types (wildcard/0 != array<wildcard/0>)",
       split_path_with("m::t", "w0arr", true)},
      {"no conversion",
       {},
       edge("s", "i64", "m::t", "f64"),
       "cannot connect pins with different data types (i64 != f64)",
       split_path_with("m::t", "f64", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CanonicalGraph g = pins_graph();
    for (const auto& e : c.before) apply_ok(g, connect(e));
    const auto state = state_of(g);
    const auto operations = g.document.operations;
    auto outcome = connection_add(g, c.edge);
    if (c.message.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(*outcome, g6::Operation(op::ConnectionRemove{c.edge}));
      EXPECT_EQ(g.document.operations.back(), g6::Operation(op::ConnectionAdd{c.edge}));
      const auto& source = *find_pin(find_node(g, c.edge.source)->outputs, c.edge.source_handle);
      const auto& target = *find_pin(find_node(g, c.edge.target)->inputs, c.edge.target_handle);
      EXPECT_EQ(source.connections.back(),
                (ConnectionEnd{*find_node_key(g, c.edge.target), c.edge.target_handle}));
      EXPECT_EQ(target.connections.back(),
                (ConnectionEnd{*find_node_key(g, c.edge.source), c.edge.source_handle}));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message, c.message);
      EXPECT_EQ(outcome.error().backtrace, c.trace);
      EXPECT_EQ(state_of(g), state);
      EXPECT_EQ(g.document.operations, operations);
    }
  }
}

TEST(ConnectionRemove, FindsBothEndsOrFails) {
  CanonicalGraph g = pins_graph();
  auto missing = connection_remove(g, edge("s", "f64", "m::t", "f64"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "connection not found");
  EXPECT_EQ(missing.error().backtrace, split_path_with("s", "f64", false));
  auto no_target = connection_remove(g, edge("s", "f64", "m::t", "nope"));
  ASSERT_FALSE(no_target);
  EXPECT_EQ(no_target.error().message, "target pin not found");

  // Keeps the order of the remaining entries.
  apply_ok(g, connect(edge("s", "f64", "m::t", "f64")));
  apply_ok(g, connect(edge("s", "f64", "m::t", "f64b")));
  apply_ok(g, connect(edge("s", "flow", "m::t", "flow")));
  apply_ok(g, connect(edge("s", "flow2", "m::t", "flow")));
  auto removed = connection_remove(g, edge("s", "f64", "m::t", "f64"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, g6::Operation(op::ConnectionAdd{edge("s", "f64", "m::t", "f64")}));
  const NodeKey t = *find_node_key(g, "m::t");
  const NodeKey s = *find_node_key(g, "s");
  EXPECT_EQ(find_pin(find_node(g, "s")->outputs, "f64")->connections,
            (std::vector<ConnectionEnd>{{t, "f64b"}}));
  ASSERT_TRUE(connection_remove(g, edge("s", "flow", "m::t", "flow")));
  EXPECT_EQ(find_pin(find_node(g, "m::t")->inputs, "flow")->connections,
            (std::vector<ConnectionEnd>{{s, "flow2"}}));
}

TEST(ConnectionRemove, StaleTargetSideIsReported) {
  // A connection recorded on the source side only (as a broken record would be)
  // fails on the target side with the target pin in the trace.
  CanonicalGraph g = pins_graph();
  const NodeKey t = *find_node_key(g, "m::t");
  find_node(g, "s")->outputs[2].connections.push_back({t, "f64"});
  auto outcome = connection_remove(g, edge("s", "f64", "m::t", "f64"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "connection not found");
  EXPECT_EQ(outcome.error().backtrace, split_path_with("m::t", "f64", true));
  EXPECT_EQ(find_node(g, "s")->outputs[2].connections.size(), 1u);
}

TEST(ResolveWildcardSocket, ReplacesBoundWildcardsOnly) {
  const WildcardTypeNames names = {{1, "vec3"}};
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {{"array<wildcard/1>", "array<vec3>"},
                        {"wildcard/1", "vec3"},
                        {"option<wildcard/1>", "option<vec3>"},
                        {"wildcard/2", "wildcard/2"},
                        {"flow", "flow"},
                        {"float", "float"}};
  for (const auto& c : cases) {
    auto socket = sock("p", c.before);
    ASSERT_TRUE(resolve_wildcard_socket(socket, names));
    EXPECT_EQ(socket.value_type, c.after) << c.before;
  }
  auto unchanged = sock("p", "array<wildcard/1>");
  ASSERT_TRUE(resolve_wildcard_socket(unchanged, {}));
  EXPECT_EQ(unchanged.value_type, "array<wildcard/1>");

  auto bad = sock("p", "list<f64>");
  auto failed = resolve_wildcard_socket(bad, names);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "unable to parse data type: invalid data type: list<f64>");
  EXPECT_TRUE(failed.error().backtrace.empty());
}

}  // namespace
}  // namespace exec_graph_toolbox
