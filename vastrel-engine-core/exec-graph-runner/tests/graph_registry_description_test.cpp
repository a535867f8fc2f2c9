// The registry description: colour sets, category tree, merging, and the exact JSON text.

#include <gtest/gtest.h>

#include "exec_graph_runner/graph/registry_description_json.hpp"
#include "graph_test_support.hpp"

namespace exec_graph_runner::graph_testing {
namespace {

namespace spec = exec_graph_toolbox::versions::node_spec_v0_6_0;
using Json = nlohmann::ordered_json;

const char* const kColors =
    R"("colors":{"red":{"background":"#f56565","border":"#ed64a6","text":"#ffffff"},)"
    R"("green":{"background":"#48bb78","border":"#38a169","text":"#ffffff"},)"
    R"("lime":{"background":"#68d391","border":"#4fd1c5","text":"#ffffff"},)"
    R"("purple":{"background":"#805ad5","border":"#667eea","text":"#ffffff"},)"
    R"("blue":{"background":"#4299e1","border":"#63b3ed","text":"#ffffff"},)"
    R"("gray":{"background":"#718096","border":"#a0aec0","text":"#ffffff"},)"
    R"("white":{"background":"#ffffff","border":"#ffffff","text":"#2d3748"}})";

// One data type and one node type, both documented.
SharedRegistry small_registry() {
  Registry registry;
  registry.register_core_categories();
  registry.register_unsorted_category();
  auto f64 = registry.declare_data_type(std::nullopt, "f64", "A \"float\".\n\x01",
                                        DataTypeCategory::Primitive);
  EXPECT_TRUE(f64);
  NodeType& docs = registry.register_node(
      "flow/branch", std::make_unique<TestNode>(sig({flow(), concrete(*f64)}, {flow(), flow()}),
                                                [](BuildContext&) -> Result<NodeInstance> {
                                                  return sync_instance(branch_runner());
                                                }));
  docs.set_label("Branch")
      .set_description("Chooses a branch.")
      .set_category(CoreCategory::FlowControl)
      .add_inflow("flow", "")
      .add_input("Condition", "", Json(1.5))
      .add_outflow("True", "When true.")
      .add_outflow("False", "");
  return SharedRegistry(std::move(registry));
}

TEST(RegistryDescription, OneNodeAndOneDataTypeAsExactText) {
  SharedRegistry registry = small_registry();
  auto info = RegistryInfo::from_registry(registry, std::string("core"));
  ASSERT_TRUE(info) << tb::error_fmt(info.error());
  const std::string expected =
      std::string("{") + kColors +
      R"(,"types":[{"type":"f64","helpText":"A \"float\".\n\u0001","category":"Primitive",)"
      R"("theme":"red","agentTypes":["core"]}],)"
      R"("categories":[{"name":"Utilities","description":"Utility nodes for dealing with )"
      R"(arrays, strings, flow control, etc.","children":[{"name":"Flow Control",)"
      R"("description":"","children":[]}]}],)"
      R"("nodes":[{"type":"flow/branch","category":"Utilities/Flow Control","theme":"white",)"
      R"("label":"Branch","helpText":"Chooses a branch.","inputs":[{"label":"flow","type":"flow",)"
      R"("container":"single","count":"one"},{"label":"Condition","type":{"data":"f64"},)"
      R"("container":"single","count":"one","default":1.5}],"outputs":[{"label":"True",)"
      R"("helpText":"When true.","type":"flow","container":"single","count":"one"},)"
      R"({"label":"False","type":"flow","container":"single","count":"one"}],)"
      R"("agentTypes":["core"]}]})";
  EXPECT_EQ(info->to_json(), expected);
}

TEST(RegistryDescription, WriterOmitsUnsetMembersAndKeepsOrder) {
  RegistryInfo info;
  DataTypeSpec type;
  type.data_type = "mask";
  type.theme = spec::Color::Gray;
  type.special = true;
  type.bitmask = true;
  type.variants = {{4294967295u, "all"}};
  type.fields = {{"x", "f64"}};
  type.label = "Mask";
  type.ros_type = "std_msgs/UInt32";
  type.conv_into = {"i64"};
  info.types.push_back(type);
  NodeSpec node;
  node.node_type = "n";
  node.label = "N";
  node.theme = spec::Color::Blue;
  node.traits = {{255, "Eq"}};
  node.deprecated = "old";
  node.agent_types = {"a"};
  PinSpec pin;
  pin.label = "W";
  pin.pin_type = spec::pin_type::Wildcard{255};
  pin.container = PinContainer::Array;
  pin.count = spec::PinCount::ZeroOrMore;
  pin.default_count = 4294967295u;
  pin.is_const = true;
  node.inputs.push_back(pin);
  info.nodes.push_back(node);
  info.categories.push_back(CategoryEntry{"", "", {}});
  EXPECT_EQ(info.to_json(),
            R"({"colors":{},"types":[{"type":"mask","label":"Mask","theme":"gray","special":true,)"
            R"("fields":[["x","f64"]],"variants":[[4294967295,"all"]],"bitmask":true,)"
            R"("convInto":["i64"],"rosType":"std_msgs/UInt32"}],)"
            R"("categories":[{"name":"","description":"","children":[]}],)"
            R"("nodes":[{"type":"n","category":"","theme":"blue","traits":[[255,"Eq"]],)"
            R"("label":"N","inputs":[{"label":"W","type":{"wildcard":255},"container":"array",)"
            R"("count":"zero_or_more","defaultCount":4294967295,"isConst":true}],"outputs":[],)"
            R"("agentTypes":["a"],"deprecated":"old"}]})");
  EXPECT_EQ(RegistryInfo{}.to_json(), R"({"colors":{},"types":[],"categories":[],"nodes":[]})");
}

TEST(RegistryDescription, CategoryTree) {
  std::vector<CategoryEntry> tree;
  for (const char* c : {"Utilities/Flow Control", "Zeta", "alpha", "Graph/Events", "graph/events",
                        "Utilities/Array", "Zeta/", ""}) {
    insert_category_path(tree, c);
  }
  sort_category_tree(tree);
  std::vector<std::string> top;
  for (const auto& e : tree) top.push_back(e.name);
  EXPECT_EQ(top, (std::vector<std::string>{"", "Graph", "Utilities", "Zeta", "alpha", "graph"}));
  EXPECT_EQ(tree[1].description, "Entry and exit nodes for this graph.");
  EXPECT_EQ(tree[1].children[0].description,
            "Event nodes start execution in response to something happening.");
  EXPECT_EQ(tree[5].description, "");
  EXPECT_EQ(tree[5].children[0].description, "");
  ASSERT_EQ(tree[2].children.size(), 2u);
  EXPECT_EQ(tree[2].children[0].name, "Array");
  EXPECT_EQ(tree[3].children[0].name, "");
}

TEST(RegistryDescription, MergeJoinsAgentTypesAndRefusesConflicts) {
  SharedRegistry registry = small_registry();
  auto core = RegistryInfo::from_registry(registry, std::string("core"));
  auto drone = RegistryInfo::from_registry(registry, std::string("drone"));
  auto unnamed = RegistryInfo::from_registry(registry, std::nullopt);
  ASSERT_TRUE(core && drone && unnamed);
  EXPECT_TRUE(unnamed->nodes[0].agent_types.empty());
  drone->colors[0].second.text = "#000000";
  drone->categories.push_back(CategoryEntry{"Graph", "", {}});
  drone->categories[0].children.push_back(CategoryEntry{"Extra", "", {}});
  NodeSpec extra = drone->nodes[0];
  extra.node_type = "extra/node";
  drone->nodes.push_back(extra);
  auto merged = RegistryInfo::merge(*core, *drone);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->colors[0].first, "red");
  EXPECT_EQ(merged->colors[0].second.text, "#000000");
  EXPECT_EQ(merged->types[0].agent_types, (std::vector<std::string>{"core", "drone"}));
  EXPECT_EQ(merged->nodes[0].agent_types, (std::vector<std::string>{"core", "drone"}));
  ASSERT_EQ(merged->nodes.size(), 2u);
  EXPECT_EQ(merged->nodes[1].agent_types, std::vector<std::string>{"drone"});
  ASSERT_EQ(merged->categories.size(), 2u);
  EXPECT_EQ(merged->categories[1].name, "Graph");
  EXPECT_EQ(merged->categories[0].children.size(), 1u) << "sub-trees are not merged";

  RegistryInfo conflicting = *drone;
  conflicting.nodes[0].label = "Other";
  auto refused = RegistryInfo::merge(*core, std::move(conflicting));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "conflicting node type: flow/branch");
}

}  // namespace
}  // namespace exec_graph_runner::graph_testing
