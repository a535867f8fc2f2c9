#include "exec_graph_toolbox/graph_queries.hpp"

#include <gtest/gtest.h>

#include "graph_test_helpers.hpp"

namespace exec_graph_toolbox {
namespace {

using namespace testing_helpers;

TEST(ListConnections, FromSourceSideInStoredOrder) {
  CanonicalGraph g;
  EXPECT_TRUE(list_connections(g).empty());
  EXPECT_TRUE(graph_dependencies(g).empty());

  apply_ok(g, add(node("t1", "t", {sock("x", "f64")}, {})));
  apply_ok(g, add(node("src", "t", {}, {sock("v", "f64")})));
  apply_ok(g, add(node("t2", "t", {sock("x", "f64")}, {})));
  apply_ok(g, add(node("t3", "t", {sock("y", "f64"), sock("x", "f64")}, {})));
  apply_ok(g, connect(edge("src", "v", "t3", "x")));
  apply_ok(g, connect(edge("src", "v", "t1", "x")));
  apply_ok(g, connect(edge("src", "v", "t2", "x")));
  EXPECT_EQ(list_connections(g),
            (std::vector<ConnectionEntry>{
                {"src", "v", "t3", "x"}, {"src", "v", "t1", "x"}, {"src", "v", "t2", "x"}}));
}

TEST(GraphDependencies, CollectsTypesCustomNodesAgentsAndTasks) {
  CanonicalGraph g;
  apply_ok(g, add(node("a", "custom/my_node-2",
                       {sock("t7", "type7"), sock("o7", "option<type7>"), sock("z7", "type007"),
                        sock("bad1", "typeX"), sock("bad2", "type-7"),
                        sock("big", "type4294967296"), sock("max", "array<type4294967295>")},
                       {sock("o", "type12")})));
  apply_ok(g, add(node("b", "custom/", {}, {})));
  apply_ok(g, add(node("c", "custom/a.b", {}, {})));
  apply_ok(g, add(node("d", "custom/caf\xc3\xa9", {}, {})));
  apply_ok(g,
           add(node("e", "t",
                    {sock("r", "agent", Json("rover")), sock("d", "option<agent>", Json("drone")),
                     sock("dup", "agent", Json("rover")), sock("empty", "agent", Json("")),
                     sock("space", "agent", Json("a b")), sock("none", "agent"),
                     sock("num", "agent", Json(3)), sock("task_elsewhere", "task", Json("t0"))},
                    {})));
  apply_ok(g, add(node("f", "flow/task", {sock("task", "task", Json("patrol"))}, {})));

  auto deps = graph_dependencies(g);
  std::vector<uint32_t> numbers;
  std::vector<GraphDependency> rest;
  for (const auto& dep : deps) {
    if (const auto* t = std::get_if<TypeDependency>(&dep)) {
      // Types come first.
      EXPECT_TRUE(rest.empty());
      numbers.push_back(t->number);
    } else {
      rest.push_back(dep);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  // type7 and option<type7> are one name; type007 is another name for the same number.
  EXPECT_EQ(numbers, (std::vector<uint32_t>{7, 7, 12, 4294967295u}));
  EXPECT_EQ(rest, (std::vector<GraphDependency>{CustomNodeDependency{"my_node-2"},
                                                AgentDependency{"drone"}, AgentDependency{"rover"},
                                                TaskDependency{"patrol"}}));
}

TEST(GraphDependencies, TaskNeedsATaskPinInTheGraph) {
  CanonicalGraph g;
  // The constant is there but no pin has the data type "task".
  apply_ok(g, add(node("f", "flow/task", {sock("task", "string", Json("patrol"))}, {})));
  EXPECT_TRUE(graph_dependencies(g).empty());
}

}  // namespace
}  // namespace exec_graph_toolbox
