// The registry description of data types and node types, against a small registry.

#include <gtest/gtest.h>

#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/registry/registry_debug.hpp"
#include "registry_test_support.hpp"

namespace exec_graph_runner {
namespace {

using testing_support::declare;
using testing_support::fake_node;
namespace tb = exec_graph_toolbox;
namespace spec = exec_graph_toolbox::versions::node_spec_v0_6_0;

struct EqRecord {};

tb::SignaturePin pin(tb::SignaturePinType type, PinContainer container = PinContainer::Single,
                     tb::PinCount count = tb::PinCount::One, std::uint32_t default_count = 0,
                     bool is_const = false) {
  tb::SignaturePin out;
  out.type = type;
  out.container = container;
  out.count = count;
  out.default_count = default_count;
  out.is_const = is_const;
  return out;
}

class DescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::register_builtin_trait_names(registry);
    registry.register_trait_name<EqRecord>("Eq");
    f32 = declare(registry, "f32");
    f64 = declare(registry, "f64");
    boolean = declare(registry, "boolean");
    registry.register_core_categories();
    registry.register_unsorted_category();
  }
  Registry registry;
  ScalarDataTypeId f32 = 0, f64 = 0, boolean = 0;
};

TEST_F(DescriptionTest, StructureEntryFromADeclaredType) {
  auto id = registry.register_struct_type(
      std::nullopt, "pair", "",
      {StructField("a", concrete(f64)), StructField("b", concrete(f64, PinContainer::Option))},
      DataTypeCategory::Custom);
  ASSERT_TRUE(id);
  auto entry = registry.data_type_docs("pair", {"core"});
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->data_type, "pair");
  EXPECT_EQ(entry->label, std::nullopt);
  EXPECT_EQ(entry->description, "") << "help text present even when empty";
  EXPECT_EQ(entry->category, "Custom");
  EXPECT_EQ(entry->theme, Theme::Red);
  EXPECT_FALSE(entry->special);
  EXPECT_FALSE(entry->bitmask);
  ASSERT_EQ(entry->fields.size(), 2u);
  EXPECT_EQ(entry->fields[0].name, "a");
  EXPECT_EQ(entry->fields[0].data_type, "f64");
  EXPECT_EQ(entry->fields[1].data_type, "option<f64>");
  EXPECT_TRUE(entry->conv_into.empty());
  EXPECT_EQ(entry->agent_types, (std::vector<std::string>{"core"}));
  EXPECT_EQ(entry->ros_type, std::nullopt);
}

TEST_F(DescriptionTest, VariantsTraitsConversionsAndRosType) {
  auto id = registry.register_bitmask_type(std::nullopt, "mask", "Bits.",
                                           {enum_variant("two", 2), enum_variant("zero", 0)},
                                           DataTypeCategory::MAVLink);
  ASSERT_TRUE(id);
  // Traits come out sorted; a name that the trait table does not know is skipped.
  registry.insert_impl(concrete(*id), EqRecord{});
  tb::registry_add_type_trait(registry.types(), *id, "Unregistered");
  registry.insert_conversion(concrete(*id), concrete(f64), nullptr);
  registry.insert_conversion(concrete(*id), concrete(f32), nullptr);
  registry.insert_conversion(concrete(*id, PinContainer::Array), concrete(boolean), nullptr);
  registry.insert_conversion(concrete(f64), concrete(f32), nullptr);
  registry.insert_impl(concrete(*id), Ros2TypeImpl{"std_msgs/msg/UInt32"});

  auto entry = registry.data_type_docs("mask", {});
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_TRUE(entry->bitmask);
  EXPECT_EQ(entry->category, "MAVLink");
  EXPECT_EQ(entry->theme, Theme::Lime);
  EXPECT_EQ(entry->description, "Bits.");
  ASSERT_EQ(entry->variants.size(), 2u);
  EXPECT_EQ(entry->variants[0].value, 0u);
  EXPECT_EQ(entry->variants[0].name, "zero");
  EXPECT_EQ(entry->variants[1].value, 2u);
  EXPECT_EQ(entry->traits, (std::vector<std::string>{"Bitmask", "Eq", "ROS2Type"}));
  EXPECT_EQ(entry->conv_into, (std::vector<std::string>{"f32", "f64"}));
  EXPECT_EQ(entry->ros_type, "std_msgs/msg/UInt32");
}

TEST_F(DescriptionTest, DataTypeEntryErrors) {
  EXPECT_EQ(registry.data_type_docs("nothing", {}).error().message,
            "missing type registration: nothing");
  EXPECT_EQ(registry.data_type_docs("option<f64>", {}).error().message,
            "invalid data type: Concrete { scalar: ScalarDataTypeId(2), container: Option }");
  EXPECT_EQ(registry.data_type_docs("wildcard/1", {}).error().message,
            "invalid data type: Wildcard { idx: 1, container: Single }");
  EXPECT_EQ(registry.data_type_docs("flow", {}).error().message, "invalid data type: Flow");
  ASSERT_TRUE(registry.allocate_type_id("undocumented"));
  EXPECT_EQ(registry.data_type_docs("undocumented", {}).error().message,
            "missing docs for undocumented");
}

TEST_F(DescriptionTest, NodeEntryPairsPinsWithDocs) {
  Signature signature;
  signature.inputs = {pin(tb::SigFlow{}), pin(tb::SigScalar{f64}, PinContainer::Array),
                      pin(tb::SigAnyOrFlow{}),
                      pin(tb::SigWildcard{1}, PinContainer::Any, tb::PinCount::ZeroOrMore, 2)};
  signature.outputs = {pin(tb::SigFlow{}),
                       pin(tb::SigAny{}, PinContainer::Option, tb::PinCount::One, 0, true)};
  signature.trait_requirements = {{1, "Eq"}};
  registry.register_node("test/node", fake_node(signature))
      .add_inflow("exec", "")
      .add_input("x", "", Json(0))
      .add_input("any", "Anything")
      .add_input("more", "More", Json("m"))
      .add_outflow("then", "Next")
      .add_output("out", "")
      .set_category(CoreCategory::Utilities_Array)
      .set_description("Help.")
      .set_deprecated("Use `x` instead.");

  auto node = registry.node_docs("test/node", {"drone"});
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_EQ(node->node_type, "test/node");
  EXPECT_EQ(node->category, "Utilities/Array");
  EXPECT_EQ(node->theme, Theme::Green);
  EXPECT_EQ(node->label, "Node");
  EXPECT_EQ(node->description, "Help.");
  EXPECT_EQ(node->deprecated, "Use `x` instead.");
  EXPECT_EQ(node->agent_types, (std::vector<std::string>{"drone"}));
  ASSERT_EQ(node->traits.size(), 1u);
  EXPECT_EQ(node->traits[0].wildcard, 1);
  EXPECT_EQ(node->traits[0].trait, "Eq");

  ASSERT_EQ(node->inputs.size(), 4u);
  const auto& exec = node->inputs[0];
  EXPECT_EQ(exec.label, "exec");
  EXPECT_EQ(exec.pin_type, spec::PinType(spec::pin_type::Flow{}));
  EXPECT_EQ(exec.default_value, std::nullopt);
  const auto& x = node->inputs[1];
  EXPECT_EQ(x.pin_type, spec::PinType(spec::pin_type::Data{"f64"}));
  EXPECT_EQ(x.container, spec::PinContainer::Array);
  EXPECT_EQ(x.description, std::nullopt) << "empty help text is absent";
  EXPECT_EQ(x.default_value, Json(0));
  EXPECT_EQ(node->inputs[2].pin_type, spec::PinType(spec::pin_type::UserDefinedOrFlow{}));
  EXPECT_EQ(node->inputs[2].description, "Anything");
  const auto& more = node->inputs[3];
  EXPECT_EQ(more.pin_type, spec::PinType(spec::pin_type::Wildcard{1}));
  EXPECT_EQ(more.count, spec::PinCount::ZeroOrMore);
  EXPECT_EQ(more.default_count, 2u);
  EXPECT_EQ(x.count, spec::PinCount::One);
  EXPECT_EQ(x.default_count, std::nullopt);

  ASSERT_EQ(node->outputs.size(), 2u);
  EXPECT_EQ(node->outputs[0].label, "then");
  EXPECT_EQ(node->outputs[1].pin_type, spec::PinType(spec::pin_type::UserDefined{}));
  EXPECT_TRUE(node->outputs[1].is_const);
  EXPECT_EQ(node->outputs[1].default_value, std::nullopt);
}

TEST_F(DescriptionTest, NodeEntryCountMismatches) {
  Signature two_inputs;
  two_inputs.inputs = {pin(tb::SigFlow{}), pin(tb::SigScalar{f64})};
  registry.register_node("bad/in", fake_node(two_inputs))
      .add_inflow("exec", "")
      .add_input("a", "")
      .add_input("b", "");
  EXPECT_EQ(registry.node_docs("bad/in", {}).error().message,
            "input docs missing for bad/in: 2 != 3");

  Signature one_output;
  one_output.outputs = {pin(tb::SigScalar{f64})};
  registry.register_node("bad/out", fake_node(one_output));
  EXPECT_EQ(registry.node_docs("bad/out", {}).error().message,
            "output docs missing for bad/out: 1 != 0");

  // Same totals, but a flow pin paired with data docs.
  Signature split;
  split.inputs = {pin(tb::SigFlow{}), pin(tb::SigFlow{})};
  registry.register_node("bad/split", fake_node(split)).add_inflow("a", "").add_input("b", "");
  EXPECT_FALSE(registry.node_docs("bad/split", {}));

  EXPECT_EQ(registry.node_docs("none", {}).error().message, "node not found");
}

TEST_F(DescriptionTest, ThemeFromCategoryPath) {
  struct Case {
    NodeCategory category;
    Theme theme;
  };
  const Case cases[] = {
      {CoreCategory::Development, Theme::Purple},
      {CoreCategory::FlowControl, Theme::White},
      {CoreCategory::Utilities_Array, Theme::Green},
      {CoreCategory::Graph_Events, Theme::Red},
      {CoreCategory::Graph_Function, Theme::Lime},
      {CoreCategory::Graph_Macro, Theme::Blue},
      {CoreCategory::Graph_Variables, Theme::Purple},
      {ros2_category_constructor(), Theme::Blue},
      {NodeCategory(), Theme::Gray},
      {GeomCategory::Geom_Rotor2, Theme::Green},
      {CoreCategory::Math_Float_Trig, Theme::Green},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "theme/" + std::to_string(n++);
    registry.register_node(id, fake_node()).set_node_category(c.category);
    auto node = registry.node_docs(id, {});
    ASSERT_TRUE(node);
    EXPECT_EQ(node->theme, c.theme) << node->category;
    EXPECT_EQ(node->category, c.category.text());
  }
}

TEST_F(DescriptionTest, CheckNodeSignatureKeepsOnlyTheVerdict) {
  Signature signature;
  signature.inputs = {pin(tb::SigScalar{f64})};
  std::vector<ActualPin> good{{concrete(f64), "a"}};
  std::vector<ActualPin> bad{{concrete(boolean), "a"}};
  EXPECT_TRUE(registry.check_node_signature(signature, good, {}));
  auto failed = registry.check_node_signature(signature, bad, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "wrong type for input `a`: expected f64, got boolean");
}

// ---- debug forms and pin list equality ----

TEST(RegistryDebugTest, PinSpecPlainAndPretty) {
  spec::PinSpec pin;
  pin.label = "x";
  pin.pin_type = spec::pin_type::Data{"f64"};
  pin.default_value = Json(1);
  EXPECT_EQ(debug_pin_spec(pin),
            "PinSpec { label: \"x\", description: None, pin_type: Data(\"f64\"), container: "
            "Single, count: One, default_count: None, default: Some(1), is_const: false }");
  pin.description = "say \"hi\"";
  EXPECT_EQ(debug_pin_spec(pin, true),
            "PinSpec {\n"
            "    label: \"x\",\n"
            "    description: Some(\n"
            "        \"say \\\"hi\\\"\",\n"
            "    ),\n"
            "    pin_type: Data(\n"
            "        \"f64\",\n"
            "    ),\n"
            "    container: Single,\n"
            "    count: One,\n"
            "    default_count: None,\n"
            "    default: Some(\n"
            "        1,\n"
            "    ),\n"
            "    is_const: false,\n"
            "}");
}

TEST(RegistryDebugTest, SmallRecords) {
  EXPECT_EQ(debug_identifier_error(tb::IdentifierError::Empty), "Empty");
  Registry registry;
  ASSERT_TRUE(tb::registry_declare_type(registry.types(), "f64"));
  EXPECT_EQ(debug_registry_error(tb::registry_declare_type(registry.types(), "f64").error()),
            "DataAlreadyRegistered { id: ScalarDataTypeId(1), name: \"f64\" }");
  EXPECT_EQ(debug_registry_error(tb::registry_declare_type(registry.types(), "a b").error()),
            "InvalidName { name: \"a b\", err: InvalidCharacter }");
  EXPECT_EQ(debug_pin_type(spec::pin_type::Wildcard{3}), "Wildcard(3)");
  EXPECT_EQ(debug_pin_type(spec::pin_type::UserDefinedOrFlow{}), "UserDefinedOrFlow");
  EXPECT_EQ(debug_theme(spec::Color::White), "White");
  tb::StackTrace trace{{"macro", std::nullopt}, {"inner", tb::Pin(tb::PinIn{"x"})}};
  EXPECT_EQ(debug_stack_trace(trace),
            "StackTrace([(\"macro\", None), (\"inner\", Some(In(\"x\")))])");
  spec::NodeSpec node;
  node.node_type = "a/b";
  node.traits = {{0, "Eq"}};
  EXPECT_EQ(debug_node_spec(node),
            "NodeSpec { node_type: \"a/b\", category: \"\", theme: Red, traits: [(0, \"Eq\")], "
            "label: \"\", description: None, inputs: [], outputs: [], agent_types: [], "
            "deprecated: None }");
}

TEST(RegistryDebugTest, PinListEquality) {
  spec::PinSpec a;
  a.label = "a";
  spec::PinSpec with_default = a;
  with_default.default_value = Json(0);
  std::vector<spec::PinSpec> one{a};
  std::vector<spec::PinSpec> other{with_default};
  std::vector<spec::PinSpec> two{a, a};
  EXPECT_TRUE(pin_lists_equal(one, std::vector<spec::PinSpec>{a}));
  EXPECT_FALSE(pin_lists_equal(one, other));
  EXPECT_FALSE(pin_lists_equal(one, two));
}

TEST(RegistryDebugTest, InputSourceWords) {
  std::vector<InputSourceWords> sources{
      {InputSourceWords::Kind::Unset, 0, 0, std::nullopt},
      {InputSourceWords::Kind::Link, 7, 2, std::nullopt},
      {InputSourceWords::Kind::Constant, 0, 0, std::nullopt},
      {InputSourceWords::Kind::Constant, 0, 0, 0},
      {InputSourceWords::Kind::Constant, 0, 0, 42},
  };
  std::vector<std::uint64_t> words;
  feed_input_sources(std::span<const InputSourceWords>(sources),
                     [&words](std::uint64_t w) { words.push_back(w); });
  EXPECT_EQ(words, (std::vector<std::uint64_t>{0, 1, 7, 2, 2, 0, 2, 0, 2, 42}));
}

}  // namespace
}  // namespace exec_graph_runner
