#include "exec_graph_runner/node_kinds/struct_node_docs.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace exec_graph_runner {
namespace {

const PinDataType kSomeType =
    exec_graph_toolbox::PinConcrete{1, exec_graph_toolbox::PinContainer::Single};

TEST(StructNodeDocs, LabelAndDescription) {
  struct Case {
    const char* name;
    const char* label;
  };
  for (const Case& c : {Case{"task", "Make Task"}, Case{"ros2_topic", "Make Ros2_topic"},
                        Case{"9lives", "Make 9lives"}, Case{"Point", "Make Point"},
                        Case{"\xc3\xa9t\xc3\xa9", "Make \xc3\xa9t\xc3\xa9"}}) {
    const NodeType docs = struct_constructor_docs(c.name, {});
    EXPECT_EQ(docs.label, c.label);
  }
  EXPECT_EQ(struct_constructor_docs("task", {}).description,
            std::optional<std::string>("Creates Task from its components."));
}

TEST(StructNodeDocs, PinsFollowFields) {
  const std::vector<StructField> fields = {
      StructField("x", kSomeType).with_description("The x coordinate"),
      StructField("label", kSomeType),
  };
  const NodeType docs = struct_constructor_docs("point", fields);
  ASSERT_EQ(docs.inputs.size(), 2u);
  EXPECT_EQ(docs.inputs[0].name, "x");
  EXPECT_EQ(docs.inputs[0].description, "The x coordinate");
  EXPECT_FALSE(docs.inputs[0].default_value.has_value());
  // A missing description stays empty; it never falls back to the field name.
  EXPECT_EQ(docs.inputs[1].name, "label");
  EXPECT_EQ(docs.inputs[1].description, "");
  ASSERT_EQ(docs.outputs.size(), 1u);
  EXPECT_EQ(docs.outputs[0].name, "Result");
  EXPECT_EQ(docs.outputs[0].description, "");
  EXPECT_TRUE(docs.inflows.empty());
  EXPECT_TRUE(docs.outflows.empty());
  EXPECT_FALSE(docs.deprecated.has_value());
  EXPECT_EQ(docs.category.text(), "Unsorted");
}

TEST(StructNodeDocs, NoFields) {
  const NodeType docs = struct_constructor_docs("empty", {});
  EXPECT_TRUE(docs.inputs.empty());
  ASSERT_EQ(docs.outputs.size(), 1u);
  EXPECT_EQ(docs.outputs[0].name, "Result");
}

}  // namespace
}  // namespace exec_graph_runner
