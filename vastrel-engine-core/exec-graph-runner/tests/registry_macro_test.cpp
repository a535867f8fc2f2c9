// Macro registration: a macro graph becomes a node type, or nothing changes.

#include <gtest/gtest.h>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_toolbox/edit_operations.hpp"
#include "registry_test_support.hpp"

namespace exec_graph_runner {
namespace {

namespace tb = exec_graph_toolbox;
namespace g6 = exec_graph_toolbox::versions::graph_v0_6_0;

g6::Socket socket(std::string id, std::string type, std::optional<std::string> help = {}) {
  g6::Socket s;
  s.id = id;
  s.label = id;
  s.description = std::move(help);
  s.value_type = std::move(type);
  return s;
}

struct MacroOptions {
  std::string name = "macros/twice";
  std::string category = "Math/Float";
  bool metadata = true;
  int entries = 1;
  std::string exit_type = "f64";
};

MacroGraph make_macro(const MacroOptions& options) {
  MacroGraph graph;
  if (options.metadata) {
    graph.document.metadata =
        g6::GraphMetadata{options.name, options.category, "Twice", "Doubles x.", "old"};
  }
  for (int i = 0; i < options.entries; ++i) {
    g6::Node entry;
    entry.id = "entry" + std::to_string(i);
    entry.node_type = "macro/entry";
    entry.outputs = {socket("exec", "flow"), socket("x", "float", "The input.")};
    EXPECT_TRUE(tb::node_add(graph, entry));
  }
  g6::Node exit;
  exit.id = "outer::exit";
  exit.node_type = "macro/exit";
  exit.inputs = {socket("then", "flow"), socket("y", options.exit_type)};
  EXPECT_TRUE(tb::node_add(graph, exit));
  return graph;
}

class MacroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f64 = testing_support::declare(registry, "f64");
    registry.register_core_categories();
    registry.register_unsorted_category();
  }
  Registry registry;
  ScalarDataTypeId f64 = 0;
};

TEST_F(MacroTest, RegistersNodeTypeDocsSignatureAndGraph) {
  ASSERT_TRUE(registry.register_macro(make_macro({})));
  const NodeType* docs = registry.get_node_docs("macros/twice");
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->label, "Twice");
  EXPECT_EQ(docs->description, "Doubles x.");
  EXPECT_EQ(docs->deprecated, std::nullopt) << "the metadata's note is not used";
  EXPECT_EQ(docs->category.path(), (std::vector<std::string_view>{"Math", "Float"}));
  ASSERT_EQ(docs->inflows.size(), 1u);
  EXPECT_EQ(docs->inflows[0].name, "exec");
  ASSERT_EQ(docs->inputs.size(), 1u);
  EXPECT_EQ(docs->inputs[0].name, "x");
  EXPECT_EQ(docs->inputs[0].description, "The input.");
  EXPECT_EQ(docs->inputs[0].default_value, std::nullopt);

  const NodeDef* def = registry.get_node_type("macros/twice");
  ASSERT_NE(def, nullptr);
  Signature signature = def->signature(registry);
  ASSERT_EQ(signature.inputs.size(), 2u);
  EXPECT_EQ(signature.inputs[0].type, tb::SignaturePinType(tb::SigFlow{}));
  EXPECT_EQ(signature.inputs[1].type, tb::SignaturePinType(tb::SigScalar{f64}));
  ASSERT_EQ(signature.outputs.size(), 2u);
  EXPECT_EQ(signature.outputs[1].type, tb::SignaturePinType(tb::SigScalar{f64}));

  const MacroGraph* stored = registry.get_macro("macros/twice");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->document.metadata->label, "Twice");
  // The description agrees with the signature.
  auto spec = registry.node_docs("macros/twice", {});
  ASSERT_TRUE(spec) << spec.error().message;
  EXPECT_EQ(spec->category, "Math/Float");
}

TEST_F(MacroTest, RefusalsLeaveTheRegistryUnchanged) {
  registry.register_node("plain/node", testing_support::fake_node());
  ASSERT_TRUE(registry.register_macro(make_macro({})));
  struct Case {
    MacroOptions options;
    std::string message;
  };
  const Case cases[] = {
      {{.metadata = false}, "graph metadata is missing"},
      {{}, "macro with name `macros/twice` already registered"},
      {{.name = "plain/node"}, "node with name `plain/node` already registered"},
      {{.name = "m/lower", .category = "math/float"}, "unknown category: math/float"},
      // The tunnel check comes before the category check.
      {{.name = "m/two", .category = "nope", .entries = 2},
       "failed to generate custom node spec: invalid number of entry/exit tunnels"},
      {{.name = "m/type", .exit_type = "vec9"}, "data type `vec9` not found"},
  };
  for (const auto& c : cases) {
    auto result = registry.register_macro(make_macro(c.options));
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(registry.node_type_count(), 2u);
    EXPECT_EQ(registry.macro_count(), 1u);
  }
  EXPECT_EQ(registry.get_node_docs("macros/twice")->label, "Twice");
}

TEST_F(MacroTest, PinTypeErrorNamesTheTunnelNode) {
  auto result = registry.register_macro(make_macro({.exit_type = "vec9"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().backtrace, tb::split_path("outer::exit"));
  auto other = registry.register_macro(make_macro({.category = "Math/Float"}));
  EXPECT_TRUE(other);
  auto plain = registry.register_macro(make_macro({.name = "m/ok", .category = "Unsorted"}));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(registry.get_node_docs("m/ok")->category.is_kind(kUnsortedKind));
}

TEST(MacroSharedTest, DocumentReaderRunsUnderTheWriteLock) {
  SharedRegistry shared;
  {
    auto writer = shared.write();
    testing_support::declare(**writer, "f64");
    (*writer)->register_core_categories();
  }
  auto reader = [](const Json&) -> Result<MacroGraph> { return make_macro({}); };
  ASSERT_TRUE(register_macro_document(shared, Json::object(), reader));
  auto again = register_macro_document(shared, Json::object(), reader);
  EXPECT_EQ(again.error().message, "macro with name `macros/twice` already registered");
  auto failing = register_macro_document(
      shared, Json::object(),
      [](const Json&) -> Result<MacroGraph> { return tb::fail("invalid graph"); });
  EXPECT_EQ(failing.error().message, "invalid graph");
  EXPECT_FALSE(shared.is_poisoned());
  EXPECT_NE((*shared.read())->get_macro("macros/twice"), nullptr);
}

}  // namespace
}  // namespace exec_graph_runner
