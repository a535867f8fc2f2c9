// Generated graphs with wide nodes and large fan-ins: the indexed lookups and the batched
// removals must give exactly what the one-by-one scans gave.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exec_graph_toolbox/connection_rules.hpp"
#include "exec_graph_toolbox/graph_queries.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/load_graph.hpp"
#include "exec_graph_toolbox/macro_expansion.hpp"
#include "exec_graph_toolbox/versions/ordered_map.hpp"
#include "graph_test_helpers.hpp"

namespace exec_graph_toolbox {
namespace {

using namespace testing_helpers;

std::vector<g6::Socket> numbered(const std::string& prefix, std::size_t count,
                                 const std::string& type) {
  std::vector<g6::Socket> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(sock(prefix + std::to_string(i), type));
  return out;
}

std::string operations_text(const CanonicalGraph& graph) {
  auto value = versions::graph_v0_6_0::graph_document_to_value(graph.document);
  return value ? value->dump() : value.error().message;
}

// Pins of wide (indexed) and narrow (scanned) nodes: a repeated pin id always names the first.
TEST(GraphRobustness, RepeatedPinIdsNameTheFirstPinOfWideAndNarrowNodes) {
  for (std::size_t width : {std::size_t{4}, std::size_t{40}}) {
    SCOPED_TRACE(width);
    auto inputs = numbered("p", width, "f64");
    inputs.push_back(sock("p1", "f64"));  // a second "p1", after the first
    auto outputs = numbered("q", width, "f64");
    outputs.push_back(sock("q1", "f64"));
    CanonicalGraph g;
    apply_ok(g, add(node("wide", "t", inputs, outputs)));
    apply_ok(g, add(node("src", "t", {}, {sock("v", "f64")})));
    apply_ok(g, add(node("dst", "t", {sock("x", "f64")}, {})));
    apply_ok(g, connect(edge("src", "v", "wide", "p1")));
    apply_ok(g, connect(edge("wide", "q1", "dst", "x")));
    apply_ok(g, g6::op::NodeSetInput{"wide", "p0", Json(2.5)});
    const CanonicalNode& wide = *find_node(g, "wide");
    EXPECT_EQ(wide.inputs[1].connections.size(), 1u);
    EXPECT_TRUE(wide.inputs.back().connections.empty());
    EXPECT_EQ(wide.outputs[1].connections.size(), 1u);
    EXPECT_TRUE(wide.outputs.back().connections.empty());
    EXPECT_EQ(find_input(wide, "p1"), &wide.inputs[1]);
    EXPECT_EQ(find_output(wide, "q1"), &wide.outputs[1]);
    EXPECT_EQ(find_input(wide, "p0")->value, Json(2.5));
    EXPECT_EQ(find_input(wide, "nope"), nullptr);
    EXPECT_EQ(list_connections(g).size(), 2u);
  }
}

// A hub with a flow fan-in and a data fan-out of a few hundred connections, emptied in a
// scrambled order: the batch leaves the same graph and records the same operations.
TEST(GraphRobustness, BatchedRemovalMatchesRemovingOneByOne) {
  constexpr int kFan = 200;
  CanonicalGraph g;
  apply_ok(g, add(node("hub", "t", {sock("in", "flow")}, {sock("out", "f64")})));
  std::vector<g6::Edge> edges;
  for (int i = 0; i < kFan; ++i) {
    const std::string s = std::to_string(i);
    apply_ok(g, add(node("src" + s, "t", {}, {sock("f", "flow")})));
    apply_ok(g, add(node("dst" + s, "t", {sock("x", "f64")}, {})));
    apply_ok(g, connect(edge("src" + s, "f", "hub", "in")));
    apply_ok(g, connect(edge("hub", "out", "dst" + s, "x")));
    edges.push_back(edge("src" + s, "f", "hub", "in"));
    edges.push_back(edge("hub", "out", "dst" + s, "x"));
  }
  // Every third edge, oldest first, then the rest from the back.
  std::vector<g6::Edge> order;
  for (std::size_t i = 0; i < edges.size(); i += 3) order.push_back(edges[i]);
  for (std::size_t i = edges.size(); i-- > 0;) {
    if (i % 3 != 0) order.push_back(edges[i]);
  }
  for (std::size_t count : {order.size() / 2, order.size()}) {
    SCOPED_TRACE(count);
    std::vector<g6::Edge> part(order.begin(), order.begin() + static_cast<long>(count));
    CanonicalGraph one_by_one = g;
    for (const auto& e : part) ASSERT_TRUE(connection_remove(one_by_one, e));
    CanonicalGraph batched = g;
    ASSERT_TRUE(connections_remove(batched, part));
    EXPECT_EQ(state_of(batched), state_of(one_by_one));
    EXPECT_EQ(operations_text(batched), operations_text(one_by_one));
    EXPECT_EQ(list_connections(batched), list_connections(one_by_one));
  }

  // An edge named twice fails the second time, as the single removal does, and the graph
  // keeps what the removals before it did.
  for (const auto& twice : {edges[7], edges[8]}) {
    std::vector<g6::Edge> part(edges.begin(), edges.begin() + 20);
    part.push_back(twice);
    part.push_back(edges[30]);
    CanonicalGraph one_by_one = g;
    std::optional<Error> first_error;
    for (const auto& e : part) {
      auto removed = connection_remove(one_by_one, e);
      if (!removed) {
        first_error = removed.error();
        break;
      }
    }
    ASSERT_TRUE(first_error);
    CanonicalGraph batched = g;
    auto failed = connections_remove(batched, part);
    ASSERT_FALSE(failed);
    EXPECT_EQ(error_fmt(failed.error()), error_fmt(*first_error));
    EXPECT_EQ(state_of(batched), state_of(one_by_one));
    EXPECT_EQ(operations_text(batched), operations_text(one_by_one));
  }
}

// A macro instance with a couple of thousand inputs, all fed from one output, expands to
// the same wiring as a narrow one: input k reaches what entry output k fed.
TEST(GraphRobustness, WideMacroInstanceExpandsInputByInput) {
  constexpr std::size_t kWidth = 2000;
  ToolboxRegistry types;
  ScalarDataTypeIdx f64 = *registry_declare_type(types, "f64");
  (void)f64;
  g6::JsonGraph body;
  body.metadata = g6::GraphMetadata{"test/wide", "Math", "Wide", "", std::nullopt};
  body.operations.push_back(add(node("entry", "macro/entry", {}, numbered("x", kWidth, "f64"))));
  body.operations.push_back(
      add(node("sum", "math/sum", numbered("y", kWidth, "f64"), {sock("r", "f64")})));
  body.operations.push_back(add(node("exit", "macro/exit", {sock("r", "f64")}, {})));
  // Wired in reverse, so entry output k is not the k-th edge.
  for (std::size_t i = kWidth; i-- > 0;) {
    const std::string s = std::to_string(i);
    body.operations.push_back(connect(edge("entry", "x" + s, "sum", "y" + s)));
  }
  body.operations.push_back(connect(edge("sum", "r", "exit", "r")));
  auto macro = graph_from_operations(std::move(body));
  ASSERT_TRUE(macro) << error_fmt(macro.error());
  auto spec = macro_node_spec(*macro);
  ASSERT_TRUE(spec);
  auto signature = signature_from_node_spec(*spec, types);
  ASSERT_TRUE(signature);

  CanonicalGraph host;
  apply_ok(host, add(node("src", "t", {}, {sock("v", "f64")})));
  apply_ok(host, add(node("inst", "test/wide", numbered("x", kWidth, "f64"), {sock("r", "f64")})));
  apply_ok(host, add(node("sink", "t", {sock("in", "f64")}, {})));
  for (std::size_t i = 0; i < kWidth; ++i) {
    apply_ok(host, connect(edge("src", "v", "inst", "x" + std::to_string(i))));
  }
  apply_ok(host, connect(edge("inst", "r", "sink", "in")));
  ASSERT_TRUE(expand_macro_node(host, "inst", types, *signature, *macro));

  EXPECT_EQ(find_node(host, "inst"), nullptr);
  const CanonicalNode& src = *find_node(host, "src");
  ASSERT_EQ(src.outputs[0].connections.size(), kWidth);
  // Added in the body's edge order (reversed).
  for (std::size_t i = 0; i < kWidth; ++i) {
    EXPECT_EQ(src.outputs[0].connections[i].pin, "y" + std::to_string(kWidth - 1 - i));
  }
  const CanonicalNode& sum = *find_node(host, "inst::sum");
  for (std::size_t i = 0; i < kWidth; ++i) ASSERT_EQ(sum.inputs[i].connections.size(), 1u);
  ASSERT_EQ(find_node(host, "sink")->inputs[0].connections.size(), 1u);
  EXPECT_EQ(list_connections(host).size(), kWidth + 1);
}

// The order-keeping map of legacy documents against a plain list: same entries, same order,
// through growth past the indexed size, reassignments and removals.
TEST(GraphRobustness, OrderedMapKeepsInsertionOrderAtAnySize) {
  versions::OrderedMap<int> map;
  std::vector<std::pair<std::string, int>> plain;
  auto plain_find = [&](const std::string& key) -> int* {
    for (auto& [k, v] : plain) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string key = "k" + std::to_string((round * 7919) % 1000);
    if (round % 97 == 0) {
      auto taken = map.take(key);
      auto it = std::find_if(plain.begin(), plain.end(), [&](auto& e) { return e.first == key; });
      ASSERT_EQ(taken.has_value(), it != plain.end());
      if (it != plain.end()) {
        EXPECT_EQ(*taken, it->second);
        plain.erase(it);
      }
      continue;
    }
    map.insert_or_assign(key, round);
    if (int* existing = plain_find(key)) {
      *existing = round;
    } else {
      plain.emplace_back(key, round);
    }
    const int* found = map.find(key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, round);
  }
  EXPECT_EQ(map.entries, plain);
  EXPECT_EQ(map.find("absent"), nullptr);
}

// A 0.3.0 file with thousands of parameters on one node, half of them links to a variable
// getter's missing socket (taken as its only output) or to a node that does not exist.
TEST(GraphRobustness, LegacyFileWithManyParametersAndMissingSocketsMigrates) {
  constexpr int kParameters = 2000;
  Json inputs = Json::array();
  Json parameters = Json::object();
  for (int i = 0; i < kParameters; ++i) {
    const std::string name = "e" + std::to_string(i);
    inputs.push_back(Json{{"name", name}, {"valueType", "float"}});
    if (i % 2 == 0) {
      parameters[name] = Json{{"value", i}};
    } else {
      const char* source = i % 4 == 1 ? "get" : "nowhere";
      parameters[name] = Json{{"link", Json{{"nodeId", source}, {"socket", "gone"}}}};
    }
  }
  Json nodes = Json::array();
  nodes.push_back(Json{
      {"id", "get"},
      {"type", "variable/get"},
      {"spec", Json{{"outputs", Json::array({Json{{"name", "Value"}, {"valueType", "float"}}})}}},
      {"metadata", Json{{"positionX", "0"}, {"positionY", "0"}}}});
  nodes.push_back(Json{{"id", "make"},
                       {"type", "array/make"},
                       {"spec", Json{{"inputs", inputs}}},
                       {"metadata", Json{{"positionX", "1"}, {"positionY", "2"}}},
                       {"parameters", parameters}});
  Json document{{"vastrelVersion", "0.3.0"}, {"nodes", nodes}};

  auto migrated = migrate_json_to_v0_6_0(document);
  ASSERT_TRUE(migrated) << error_fmt(migrated.error());
  std::vector<Json> added;
  std::vector<Json> connected;
  for (const Json& operation : (*migrated)["operations"]) {
    if (operation.contains("NodeAdd")) added.push_back(operation["NodeAdd"]);
    if (operation.contains("ConnectionAdd")) connected.push_back(operation["ConnectionAdd"]);
  }
  ASSERT_EQ(added.size(), 2u);
  const Json& make = added[1];
  ASSERT_EQ(make["inputs"].size(), static_cast<std::size_t>(kParameters));
  for (int i = 0; i < kParameters; ++i) {
    const Json& socket = make["inputs"][i];
    ASSERT_EQ(socket["id"], "in-" + std::to_string(i));
    if (i % 2 == 0) {
      ASSERT_EQ(socket["value"], Json(i));
    } else {
      ASSERT_FALSE(socket.contains("value"));
    }
  }
  // Only the links to the getter remain, in parameter order.
  ASSERT_EQ(connected.size(), static_cast<std::size_t>(kParameters / 4));
  for (std::size_t k = 0; k < connected.size(); ++k) {
    EXPECT_EQ(connected[k]["source"], "get");
    EXPECT_EQ(connected[k]["sourceHandle"], "out-0");
    EXPECT_EQ(connected[k]["targetHandle"], "in-" + std::to_string(4 * k + 1));
  }
  auto graph = load_graph_json(write_json(document));
  ASSERT_TRUE(graph) << error_fmt(graph.error());
  EXPECT_EQ(list_connections(*graph).size(), connected.size());
}

}  // namespace
}  // namespace exec_graph_toolbox
