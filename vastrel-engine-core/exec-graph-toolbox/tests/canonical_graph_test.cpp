#include "exec_graph_toolbox/canonical_graph.hpp"

#include <gtest/gtest.h>

#include "graph_test_helpers.hpp"

namespace exec_graph_toolbox {
namespace {

using namespace testing_helpers;

TEST(CanonicalGraph, EnumerationFollowsSlotsAndReusesFreedOnes) {
  CanonicalGraph g;
  for (const char* id : {"A", "B", "C"}) apply_ok(g, add(node(id, "t", {}, {})));
  const NodeKey b = *find_node_key(g, "B");
  apply_ok(g, g6::op::NodeRemove{"B"});
  apply_ok(g, add(node("D", "t", {}, {})));
  EXPECT_EQ(node_ids(g), (std::vector<std::string>{"A", "D", "C"}));
  EXPECT_FALSE(g.nodes.contains(b));
  EXPECT_EQ(find_node_key(g, "D")->index, b.index);
  EXPECT_EQ(find_node(g, "B"), nullptr);
}

TEST(CanonicalGraph, SocketConversionNormalisesTheType) {
  auto socket = g6::Socket{"n", "Count", "how many", "integer", Json(3)};
  auto canonical = socket_from_json(socket);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->type, DataTypeRef(TypeRefData{"i64", PinContainer::Single}));
  EXPECT_TRUE(canonical->connections.empty());
  canonical->connections.push_back({NodeKey{1, 1}, "x"});
  auto back = socket_to_json(*canonical);
  EXPECT_EQ(back, (g6::Socket{"n", "Count", "how many", "i64", Json(3)}));

  auto bad = socket_from_json(g6::Socket{"n", "", std::nullopt, "array<flow>", std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid data type: array<flow>");
  EXPECT_TRUE(bad.error().backtrace.empty());
}

TEST(CanonicalGraph, PinLookupTakesTheFirstMatch) {
  CanonicalGraph g;
  // Pushed one by one: an initializer list of sockets trips a false g++ 12 warning.
  std::vector<g6::Socket> inputs;
  inputs.push_back(sock("x", "f64"));
  inputs.push_back(sock("x", "i64"));
  apply_ok(g, add(node("n", "t", std::move(inputs), {})));
  const auto* pin = find_pin(find_node(g, "n")->inputs, "x");
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(data_type_name(pin->type), "f64");
  EXPECT_EQ(find_pin(find_node(g, "n")->outputs, "x"), nullptr);
}

TEST(CanonicalGraphDeathTest, DeadKeyIsABrokenInvariant) {
  CanonicalGraph g;
  EXPECT_DEATH(node_at(g, NodeKey{1, 1}), "");
}

}  // namespace
}  // namespace exec_graph_toolbox
