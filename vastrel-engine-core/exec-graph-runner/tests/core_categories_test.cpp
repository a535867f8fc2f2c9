// The core node categories as node types carry them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "exec_graph_runner/registry/node_category.hpp"
#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_runner {
namespace {

TEST(CoreCategories, PathsAndTexts) {
  struct Case {
    CoreCategory code;
    const char* debug;
    const char* text;
  };
  const std::vector<Case> cases = {
      {CoreCategory::Graph_Events, "Graph_Events", "Graph/Events"},
      {CoreCategory::Math_Boolean_Compare, "Math_Boolean_Compare", "Math/Boolean/Compare"},
      {CoreCategory::Math_Float_Consts, "Math_Float_Consts", "Math/Float/Constants"},
      {CoreCategory::Math_Float_Trig, "Math_Float_Trig", "Math/Float/Trigonometry"},
      {CoreCategory::Utilities_Option, "Utilities_Option", "Utilities/Option"},
      {CoreCategory::Graph_Variables, "Graph_Variables", "Graph/Variables"},
      {CoreCategory::FlowControl, "FlowControl", "Utilities/Flow Control"},
      {CoreCategory::Development, "Development", "Utilities/Development"},
  };
  for (const Case& c : cases) {
    const NodeCategory category(c.code);
    EXPECT_EQ(category.debug_name(), c.debug);
    EXPECT_EQ(category.text(), c.text);
  }
  EXPECT_EQ(NodeCategory(CoreCategory::Math_Float_Trig).path(),
            (std::vector<std::string_view>{"Math", "Float", "Trigonometry"}));
  EXPECT_EQ(static_cast<int>(CoreCategory::Graph_Variables), 21);
  EXPECT_EQ(static_cast<int>(CoreCategory::Development), 23);
}

TEST(CoreCategories, UnsortedAndDistinctTexts) {
  const NodeCategory unsorted;
  EXPECT_EQ(unsorted.debug_name(), "Unsorted");
  EXPECT_EQ(unsorted.path(), std::vector<std::string_view>{"Unsorted"});
  EXPECT_EQ(unsorted.text(), "Unsorted");
  // A node type that never gets a category reports "Unsorted".
  EXPECT_EQ(NodeType{}.category.text(), "Unsorted");

  std::set<std::string> texts;
  for (std::uint8_t code = 0; code < kCoreCategoryCount; ++code) {
    texts.insert(NodeCategory(static_cast<CoreCategory>(code)).text());
  }
  texts.insert(unsorted.text());
  EXPECT_EQ(texts.size(), 25u);

  Registry registry;
  registry.register_core_categories();
  registry.register_unsorted_category();
  EXPECT_EQ(registry.category_count(), 25u);
  EXPECT_EQ(registry.make_category("Utilities/Flow Control"),
            std::optional<NodeCategory>(NodeCategory(CoreCategory::FlowControl)));
}

}  // namespace
}  // namespace exec_graph_runner
