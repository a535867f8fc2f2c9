#include <gtest/gtest.h>

#include <string>

#include "exec_graph_toolbox/edit_operations.hpp"
#include "exec_graph_toolbox/load_graph.hpp"

namespace exec_graph_toolbox {
namespace {

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A value nested as deep as the reader allows in an older file sits one level deeper in
// the current document: the load must either refuse it or save a text that loads again.
TEST(LoadGraphEdge, DeepSocketValueOfAnOlderFormatStaysLoadable) {
  // Value at depth 6 in a 0.4.0 file (root, nodes, node, inputs, socket).
  const std::string v4 =
      R"({"vastrelVersion": "0.4.0", "edges": [], "nodes": [{"id": "a",
          "spec": {"type": "t", "category": "c", "theme": "red", "label": "l",
                   "inputs": [], "outputs": []},
          "metadata": {"positionX": 0, "positionY": 0},
          "inputs": [{"id": "in-0", "label": "x", "valueType": "float", "value": )" +
      nested(kJsonMaxDepth - 5) + R"(}], "outputs": []}]})";
  ASSERT_TRUE(parse_json(v4));
  auto graph = load_graph_json(v4);
  if (!graph) {
    EXPECT_EQ(graph.error().message, "recursion limit exceeded");
    return;
  }
  auto saved = graph_to_json_text(*graph);
  ASSERT_TRUE(saved) << saved.error().message;
  auto again = load_graph_json(*saved);
  EXPECT_TRUE(again) << again.error().message;
}

// An edit may set an input value that a file could not hold at that depth: saving refuses
// instead of writing a text that does not load.
TEST(LoadGraphEdge, SavingRefusesADocumentTooDeepToLoad) {
  auto graph = load_graph_json(R"({"vastrelVersion": "0.6.0", "operations": [{"NodeAdd":
      {"id": "a", "type": "t", "position": [0, 0],
       "inputs": [{"id": "i", "label": "i", "valueType": "f64"}], "outputs": []}}]})");
  ASSERT_TRUE(graph) << graph.error().message;
  auto value = parse_json(nested(kJsonMaxDepth));
  ASSERT_TRUE(value);
  auto applied = apply_operation(*graph, graph_v6::op::NodeSetInput{"a", "i", std::move(*value)});
  ASSERT_TRUE(applied) << applied.error().message;
  auto saved = graph_to_json_text(*graph);
  if (saved) {
    EXPECT_TRUE(load_graph_json(*saved)) << "saved text does not load";
  } else {
    EXPECT_EQ(saved.error().message, "recursion limit exceeded");
  }
}

}  // namespace
}  // namespace exec_graph_toolbox
