// The core catalogue as a fresh registry describes it: data types with their traits and ROS 2
// types, aliases, categories, conversions, and the node types with labels, categories,
// pins, defaults and deprecation notes.

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <set>

#include "catalogue_test_support.hpp"
#include "exec_graph_runner/catalogue/builtin_macros.hpp"
#include "exec_graph_runner/node_kinds/pure_node.hpp"
#include "exec_graph_toolbox/load_graph.hpp"

namespace exec_graph_runner::catalogue {
namespace {

using namespace catalogue::testing;
namespace tb = exec_graph_toolbox;

struct DataTypeCase {
  std::string_view name;
  std::uint32_t index;
  std::string_view help;
  std::string_view theme;
  std::string_view category;
  std::optional<std::string_view> ros_type;
  std::vector<std::string> traits;  // sorted
};

const std::vector<std::string> kOrdered = {"Default",  "Deserialize", "Eq",      "Ord",
                                           "ROS2Type", "Serialize",   "ToString"};
const std::vector<std::string> kTextLike = {"Default", "Deserialize", "Eq", "Serialize",
                                            "ToString"};
const std::vector<std::string> kInteger = {"Default", "Deserialize", "Eq",        "Lerp",
                                           "Ord",     "ROS2Type",    "Serialize", "ToString"};
const std::vector<std::string> kWideInteger = {"Default", "Deserialize", "Eq",      "Lerp",
                                               "Ord",     "Serialize",   "ToString"};
const std::vector<std::string> kFloat = {"Default", "Deserialize", "Eq",        "Lerp",    "NaN",
                                         "Ord",     "ROS2Type",    "Serialize", "ToString"};

TEST(CatalogueCore, DataTypesHaveTheirIndicesTextsTraitsAndRosTypes) {
  const std::vector<DataTypeCase> cases = {
      {"boolean", 1, "Boolean (true or false).", "red", "Primitive", "std_msgs/msg/Bool", kOrdered},
      {"string", 2, "String (valid UTF-8).", "purple", "Primitive", "std_msgs/msg/String",
       kOrdered},
      {"text", 3, "Text (script source code).", "lime", "Primitive", std::nullopt, kTextLike},
      {"uuid",
       4,
       "Universally unique identifier (UUID).",
       "purple",
       "Primitive",
       std::nullopt,
       {"Default", "Deserialize", "Serialize"}},
      {"u8", 5, "Unsigned 8-bit integer (byte).", "lime", "Primitive", "std_msgs/msg/UInt8",
       kInteger},
      {"i8", 6, "Signed 8-bit integer.", "lime", "Primitive", "std_msgs/msg/Int8", kInteger},
      {"u16", 7, "Unsigned 16-bit integer.", "lime", "Primitive", "std_msgs/msg/UInt16", kInteger},
      {"i16", 8, "Signed 16-bit integer.", "lime", "Primitive", "std_msgs/msg/Int16", kInteger},
      {"u32", 9, "Unsigned 32-bit integer.", "lime", "Primitive", "std_msgs/msg/UInt32", kInteger},
      {"i32", 10, "Signed 32-bit integer.", "lime", "Primitive", "std_msgs/msg/Int32", kInteger},
      {"u64", 11, "Unsigned 64-bit integer.", "lime", "Primitive", "std_msgs/msg/UInt64", kInteger},
      {"i64", 12, "Integer (signed 64-bit).", "lime", "Primitive", "std_msgs/msg/Int64", kInteger},
      {"u128", 13, "Unsigned 128-bit integer.", "lime", "Primitive", std::nullopt, kWideInteger},
      {"i128", 14, "Signed 128-bit integer.", "lime", "Primitive", std::nullopt, kWideInteger},
      {"f32", 15, "Floating point (single-precision, 32-bit).", "green", "Primitive",
       "std_msgs/msg/Float32", kFloat},
      {"f64", 16, "Floating point (double-precision, 64-bit).", "green", "Primitive",
       "std_msgs/msg/Float64", kFloat},
      {"var_name", 17, "Variable name.", "purple", "Other", std::nullopt, kTextLike},
  };
  const SharedRegistry shared = core_registry();
  auto registry = shared.read();
  ASSERT_TRUE(registry);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::optional<PinDataType> type = (*registry)->get_type_id(c.name);
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, concrete(ScalarDataTypeId{c.index}));
    Result<DataTypeSpec> docs = (*registry)->data_type_docs(c.name, {});
    ASSERT_TRUE(docs) << docs.error().message;
    EXPECT_EQ(docs->description, std::optional<std::string>(c.help));
    EXPECT_EQ(spec::color_name(docs->theme), c.theme);
    EXPECT_EQ(docs->category, c.category);
    EXPECT_EQ(docs->ros_type,
              c.ros_type ? std::optional<std::string>(*c.ros_type) : std::optional<std::string>());
    EXPECT_EQ(docs->traits, c.traits);
  }
}

TEST(CatalogueCore, AliasesNameExistingTypes) {
  const SharedRegistry shared = core_registry();
  auto registry = shared.read();
  ASSERT_TRUE(registry);
  EXPECT_EQ((*registry)->get_type_id("integer"), (*registry)->get_type_id("i64"));
  EXPECT_EQ((*registry)->get_type_id("float"), (*registry)->get_type_id("f64"));
  // After the core catalogue: 17 built-in types and "json".
  EXPECT_EQ((*registry)->get_type_id("json"), concrete(ScalarDataTypeId{18}));
  EXPECT_FALSE((*registry)->get_type_id("vec2"));
}

TEST(CatalogueCore, CategoryTableHoldsTheCorePathsAndUnsorted) {
  const SharedRegistry shared = core_registry();
  auto registry = shared.read();
  ASSERT_TRUE(registry);
  std::vector<std::string_view> texts = (*registry)->category_texts();
  std::set<std::string> got(texts.begin(), texts.end());
  const std::set<std::string> expected = {"Graph/Events",
                                          "Graph/Function",
                                          "Graph/Macro",
                                          "Math/Conversions",
                                          "Math/Boolean",
                                          "Math/Boolean/Compare",
                                          "Math/Float",
                                          "Math/Float/Compare",
                                          "Math/Float/Constants",
                                          "Math/Float/Trigonometry",
                                          "Math/Integer",
                                          "Math/Integer/Compare",
                                          "Utilities/Array",
                                          "Utilities/Bitmask",
                                          "Utilities/Enum",
                                          "Utilities/Select",
                                          "Utilities/Serialize",
                                          "Utilities/String",
                                          "Utilities/Struct",
                                          "Utilities/Operators",
                                          "Utilities/Option",
                                          "Graph/Variables",
                                          "Utilities/Flow Control",
                                          "Utilities/Development",
                                          "Unsorted"};
  EXPECT_EQ(got, expected);
  EXPECT_EQ((*registry)->category_count(), 25u);
}

TEST(CatalogueCore, ConversionsFollowTheBuiltInTable) {
  const SharedRegistry shared = core_registry();
  auto registry = shared.read();
  ASSERT_TRUE(registry);
  const Registry& r = registry->get();
  EXPECT_EQ(r.conversion_count(), 112u);
  auto type = [&](std::string_view name) { return *r.get_type_id(name); };
  auto has = [&](std::string_view from, std::string_view to) {
    return r.get_conversion(type(from), type(to)) != nullptr;
  };
  EXPECT_TRUE(has("boolean", "f64"));
  EXPECT_TRUE(has("u8", "i128"));
  EXPECT_TRUE(has("i16", "f32"));
  EXPECT_TRUE(has("f32", "f64"));
  EXPECT_TRUE(has("f64", "f32"));
  EXPECT_FALSE(has("i32", "f64"));
  EXPECT_FALSE(has("f64", "i64"));
  EXPECT_FALSE(has("i64", "boolean"));
  EXPECT_FALSE(has("string", "i64"));
  EXPECT_FALSE(has("u8", "u8"));

  // A narrowing converter range-checks.
  auto converter = r.get_conversion(type("u128"), type("i8"));
  ASSERT_TRUE(converter);
  Result<Data> refused = converter->convert(DataRef::of(u128{200}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "out of range integral type conversion attempted");
}

TEST(CatalogueCore, CountsOfNodeTypesAndMacros) {
  const SharedRegistry shared = core_registry();
  auto registry = shared.read();
  ASSERT_TRUE(registry);
  EXPECT_EQ(core_node_rows().size(), kCoreNodeCount);
  // The core node types, the two JSON node types and the five macros.
  EXPECT_EQ((*registry)->node_type_count(), kCoreNodeCount + 2 + kBuiltinMacroCount);
  EXPECT_EQ((*registry)->macro_count(), kBuiltinMacroCount);
  for (const NodeRow& row : core_node_rows()) {
    EXPECT_TRUE((*registry)->has_node_type(row.id)) << row.id;
  }
}

// Every core node type's documentation matches its signature, so the description of each
// can be written; none is left unsorted.
TEST(CatalogueCore, EveryNodeTypeDescribesItself) {
  const SharedRegistry shared = core_registry();
  auto registry = shared.read();
  ASSERT_TRUE(registry);
  std::set<std::string> ids;
  for (std::string_view id : (*registry)->node_type_ids()) {
    Result<NodeSpec> node = (*registry)->node_docs(id, {});
    ASSERT_TRUE(node) << id << ": " << node.error().message;
    EXPECT_NE(node->category, "Unsorted") << id;
    EXPECT_FALSE(node->label.empty()) << id;
    ids.insert(std::string(id));
  }
  EXPECT_EQ(ids.size(), kCoreNodeCount + 2 + kBuiltinMacroCount);
}

struct NodeCase {
  std::string_view id;
  std::string_view label;
  std::string_view category;
  std::string_view theme;
  std::string inputs;
  std::string outputs;
  std::optional<std::string_view> deprecated = std::nullopt;
  std::optional<std::string_view> help = std::nullopt;  // checked when given
};

TEST(CatalogueCore, NodeTypesAreDescribedAsTheTableSays) {
  const std::vector<NodeCase> cases = {
      {"function/entry", "Entry", "Graph/Function", "lime", "", ""},
      {"macro/entry", "Entry (macro)", "Graph/Macro", "blue", "",
       "User Defined:any<user_defined_or_flow>* \"Inputs for the macro.\""},
      {"macro/exit", "Exit (macro)", "Graph/Macro", "blue",
       "User Defined:any<user_defined_or_flow>* \"Outputs for the macro.\"", ""},
      {"event/on_tick", "On Tick", "Graph/Events", "red", "",
       "flow:flow, Delta:f64 \"Time elapsed since last tick (in seconds).\"",
       "Use `event/on_timer` instead."},
      {"debug/log", "Debug Log (legacy)", "Utilities/Development", "purple",
       "flow:flow, User Defined:any<user_defined>, User Defined..:any<user_defined>*", "flow:flow",
       "Use `debug/log/2` instead."},
      {"debug/log/2", "Debug Log", "Utilities/Development", "purple",
       "flow:flow, Log:any<wildcard/0>", "flow:flow"},
      {"flow/branch", "Branch", "Utilities/Flow Control", "white", "", ""},
      {"variable/set", "Set (legacy)", "Graph/Variables", "purple", "", "",
       "Use `variable/set/2` instead."},
      {"variable/get", "Get (legacy)", "Graph/Variables", "purple", "", "",
       "Use `variable/get/2` instead."},
      {"variable/set/local", "Set (local, legacy)", "Graph/Variables", "purple", "", "",
       "Use `variable/set/local/2` instead."},
      {"variable/get/local", "Get (local, legacy)", "Graph/Variables", "purple", "", "",
       "Use `variable/get/local/2` instead."},
      {"variable/set/2", "Set", "Graph/Variables", "purple", "", ""},
      {"variable/get/2", "Get", "Graph/Variables", "purple", "", ""},
      {"variable/set/local/2", "Set (local)", "Graph/Variables", "purple", "", ""},
      {"variable/get/local/2", "Get (local)", "Graph/Variables", "purple", "", ""},
      {"array/make", "Make Array", "Utilities/Array", "green", "", ""},
      {"array/for_each", "For Each Loop", "Utilities/Array", "green", "", ""},
      {"option/unwrap_or_error", "Unwrap Or Error", "Utilities/Option", "green", "", ""},
      {"enum/to_int", "Enum to Int", "Utilities/Operators", "green", "", ""},
      {"bitmask/from_int", "Bitmask from Int", "Utilities/Operators", "green", "", ""},
      {"convert/to_string", "ToString", "Utilities/Operators", "green", "Value:wildcard/0",
       "Result:string", std::nullopt, "Converts any value to a string."},
      {"compare/equal", "==", "Utilities/Operators", "green", "A:wildcard/0, B:wildcard/0",
       "Result:boolean", std::nullopt, "Returns true if the two values are equal (A == B)."},
      {"compare/less_equal", "<=", "Utilities/Operators", "green", "A:wildcard/0, B:wildcard/0",
       "Result:boolean", std::nullopt, "Returns true if A is less than or equal to B (A <= B)."},
      {"math/lerp", "Lerp", "Utilities/Operators", "green",
       "A:wildcard/0, B:wildcard/0, Alpha:f64=0.5", "Result:wildcard/0"},
      {"math/slerp", "Slerp", "Utilities/Operators", "green",
       "A:wildcard/0, B:wildcard/0, Alpha:f64=0.5", "Result:wildcard/0"},
      {"math/is_finite", "Is Finite", "Utilities/Operators", "green", "Value:wildcard/0",
       "Result:boolean"},
      {"literal/any", "Make Value", "Utilities/Operators", "green", "", ""},
      {"literal/boolean", "Make Boolean", "Math/Boolean", "green", "Value:boolean",
       "Result:boolean", "Use `literal/any` instead.", "Creates a literal boolean."},
      {"literal/float", "Make Float", "Math/Float", "green", "Value:f64", "Result:f64",
       "Use `literal/any` instead."},
      {"literal/integer", "Make Int", "Math/Integer", "green", "Value:i64", "Result:i64",
       "Use `literal/any` instead."},
      {"literal/string", "Make String", "Utilities/String", "green", "Value:string",
       "Result:string", "Use `literal/any` instead."},
      {"math/integer/add", "+ (Int)", "Math/Integer", "green", "A:i64, B:i64, @C:i64*",
       "Result:i64 \"Result of the addition, A + B + C + ...\"", std::nullopt,
       "Add all arguments together, returns an error if the result overflows."},
      {"math/integer/div", "/ (Int)", "Math/Integer", "green", "A:i64, B:i64, @C:i64*",
       "Result:i64 \"Result of the division, A / B / C / ...\""},
      {"math/integer/sign", "Sign (Int)", "Math/Integer", "green", "A:i64", "Result:i64"},
      {"math/float/max", "Max (Float)", "Math/Float", "green", "A:f64, B:f64, @C:f64*",
       "Result:f64 \"Maximum value among all inputs.\""},
      {"math/float/rem", "% (Float)", "Math/Float", "green", "A:f64, B:f64",
       "Result:f64 \"Remainder of A / B.\""},
      {"math/float/sign", "Sign (Float)", "Math/Float", "green", "A:f64", "Result:f64",
       std::nullopt,
       "Returns the sign of the argument. Result is 1.0 if number is positive, +0 or INF; -1.0 "
       "if number is negative, -0.0 or -INF; or NAN if number is NAN."},
      {"math/integer/min_of_array", "Min (Int Array)", "Math/Integer", "green",
       "Array:array<i64> \"Array of integers.\"",
       "Index:i64 \"Index of the minimum value in the array, or -1 if the array is empty.\", "
       "Result:i64 \"Minimum value in the array, or 0 if the array is empty.\""},
      {"math/float/sum_of_array", "Sum (Float Array)", "Math/Float", "green",
       "Array:array<f64> \"Array of floats.\"", "Result:f64 \"Sum of all values in the array.\""},
      {"math/float/consts/pi", "Get Pi", "Math/Float/Constants", "green", "", "π:f64", std::nullopt,
       "Returns the value of PI (π, ~3.14159)."},
      {"math/float/consts/ln_10", "Get Ln_10", "Math/Float/Constants", "green", "", "logₑ 10:f64"},
      {"math/float/consts/neg_inf", "Get -Inf", "Math/Float/Constants", "green", "", "-∞:f64"},
      {"math/integer/clamp", "Clamp (Int)", "Math/Integer", "green", "Value:i64, Min:i64, Max:i64",
       "Result:i64"},
      {"math/integer/pow", "Pow (Int)", "Math/Integer", "green", "Base:i64, Exp:i64", "Result:i64"},
      {"math/float/clamp", "Clamp (Float)", "Math/Float", "green", "Value:f64, Min:f64, Max:f64",
       "Result:f64"},
      {"math/float/floor", "Floor", "Math/Float", "green", "A:f64", "Result:f64", std::nullopt,
       "Rounds A down to the previous integer."},
      {"math/float/sin", "Sin", "Math/Float/Trigonometry", "green", "A:f64", "Result:f64",
       std::nullopt, "Returns the sine of A (expects radians)."},
      {"math/float/deg2rad", "Deg2rad", "Math/Float/Trigonometry", "green", "A:f64", "Result:f64"},
      {"math/float/pow", "Pow (Float)", "Math/Float", "green", "Base:f64, Exp:f64", "Result:f64"},
      {"math/float/log", "Log", "Math/Float", "green", "A:f64, Base:f64", "Result:f64"},
      {"math/float/hypot", "Hypot", "Math/Float/Trigonometry", "green", "A:f64, B:f64",
       "Result:f64"},
      {"string/byte_length", "Byte Length", "Utilities/String", "green", "S:string", "Result:i64"},
      {"string/contains", "Contains", "Utilities/String", "green",
       "Search In:string, Substring:string", "Result:boolean"},
      {"string/replace", "Replace", "Utilities/String", "green",
       "Source:string, From:string, To:string", "Result:string"},
      {"string/concat", "Concat", "Utilities/String", "green", "A:string, B:string, @C:string*",
       "Result:string", std::nullopt, "Concatenates all strings together."},
      {"string/concat_array", "Concat Array", "Utilities/String", "green",
       "Array:array<string>, Separator:string=\", \" \"The string used to separate each "
       "element.\"",
       "Result:string"},
      {"logic/boolean/or", "Or", "Math/Boolean", "green", "A:boolean, B:boolean, @C:boolean*",
       "Result:boolean \"Result, A | B | C | ...\""},
      {"logic/boolean/not", "Not", "Math/Boolean", "green", "A:boolean",
       "Result:boolean \"Result, !A\""},
      {"convert/any", "Convert (legacy)", "Math/Conversions", "green", "", "",
       "Use 'convert/any/2' instead."},
      {"convert/any/2", "Convert", "Math/Conversions", "green", "", ""},
      {"convert/integer/boolean", "Int to Bool", "Math/Conversions", "green", "Value:i64",
       "Result:boolean \"Result is false if value is 0, true otherwise.\""},
      {"convert/string/float", "Parse Float", "Utilities/String", "green", "Value:string",
       "Result:f64"},
      {"convert/float/integer", "Float to Int", "Math/Conversions", "green", "Value:f64",
       "Result:i64", std::nullopt, "Converts a float to an integer, truncating the decimal part."},
      {"convert/string/integer", "Parse Int", "Utilities/String", "green", "Value:string",
       "Result:i64"},
      {"json/encode", "JSON Encode", "Utilities/Serialize", "green", "", ""},
      {"flow/for_loop", "For Loop", "Utilities/Flow Control", "white",
       "flow:flow, First Index:i64, Last Index:i64",
       "Loop Body:flow \"Triggered for each iteration.\", Index:i64 \"Current index.\", "
       "Completed:flow \"Triggered when the loop is finished.\"",
       std::nullopt, "Executes Loop Body for each index from First to Last (inclusive)."},
      {"flow/assert/equal", "== (Assert)", "Utilities/Flow Control", "white",
       "flow:flow, Actual:wildcard/0 \"Actual value.\", Expected:wildcard/0 \"Expected value.\", "
       "Message:string \"Additional error context.\"",
       "flow:flow", std::nullopt,
       "Assert that two values are equal at runtime, throw an error if they aren't."},
  };
  const SharedRegistry shared = core_registry();
  auto registry = shared.read();
  ASSERT_TRUE(registry);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    Result<NodeSpec> node = (*registry)->node_docs(c.id, {});
    ASSERT_TRUE(node) << node.error().message;
    EXPECT_EQ(node->label, c.label);
    EXPECT_EQ(node->category, c.category);
    EXPECT_EQ(spec::color_name(node->theme), c.theme);
    // Pins are compared only where the case lists them.
    if (!c.inputs.empty()) {
      EXPECT_EQ(pins_text(node->inputs), c.inputs);
    }
    if (!c.outputs.empty()) {
      EXPECT_EQ(pins_text(node->outputs), c.outputs);
    }
    EXPECT_EQ(node->deprecated, c.deprecated ? std::optional<std::string>(*c.deprecated)
                                             : std::optional<std::string>());
    if (c.help) {
      EXPECT_EQ(node->description, std::optional<std::string>(*c.help));
    }
  }
}

TEST(CatalogueCore, DeprecatedNodeTypesAreExactlyTheLegacyOnes) {
  const SharedRegistry shared = core_registry();
  auto registry = shared.read();
  ASSERT_TRUE(registry);
  std::set<std::string> deprecated;
  for (std::string_view id : (*registry)->node_type_ids()) {
    const NodeType* docs = (*registry)->get_node_docs(id);
    ASSERT_NE(docs, nullptr);
    if (docs->deprecated) deprecated.insert(std::string(id));
  }
  const std::set<std::string> expected = {
      "event/on_tick",      "debug/log",          "variable/set",    "variable/get",
      "variable/set/local", "variable/get/local", "literal/boolean", "literal/float",
      "literal/integer",    "literal/string",     "convert/any"};
  EXPECT_EQ(deprecated, expected);
}

TEST(CatalogueCore, CategoriesGroupTheOperatorsAndLeaveEnumAndBitmaskEmpty) {
  const SharedRegistry shared = core_registry();
  auto registry = shared.read();
  ASSERT_TRUE(registry);
  std::map<std::string, int> per_category;
  for (const NodeRow& row : core_node_rows()) {
    ++per_category[(*registry)->get_node_docs(row.id)->category.text()];
  }
  EXPECT_EQ(per_category["Utilities/Operators"], 5 + 11);
  EXPECT_EQ(per_category["Utilities/Array"], 18);
  EXPECT_EQ(per_category["Utilities/Option"], 6);
  EXPECT_EQ(per_category["Math/Float/Constants"], 12);
  EXPECT_EQ(per_category.count("Utilities/Enum"), 0u);
  EXPECT_EQ(per_category.count("Utilities/Bitmask"), 0u);
  EXPECT_EQ(per_category.count("Unsorted"), 0u);
}

TEST(CatalogueCore, ConstantNodesOutputTheirExactValues) {
  const std::vector<std::pair<std::string_view, std::uint64_t>> cases = {
      {"math/float/consts/pi", 0x400921FB54442D18},
      {"math/float/consts/tau", 0x401921FB54442D18},
      {"math/float/consts/e", 0x4005BF0A8B145769},
      {"math/float/consts/ln_10", 0x40026BB1BBB55516},
      {"math/float/consts/ln_2", 0x3FE62E42FEFA39EF},
      {"math/float/consts/log10_e", 0x3FDBCB7B1526E50E},
      {"math/float/consts/log2_e", 0x3FF71547652B82FE},
      {"math/float/consts/sqrt1_2", 0x3FE6A09E667F3BCD},
      {"math/float/consts/sqrt2", 0x3FF6A09E667F3BCD},
      {"math/float/consts/nan", 0x7FF8000000000000},
      {"math/float/consts/inf", 0x7FF0000000000000},
      {"math/float/consts/neg_inf", 0xFFF0000000000000},
  };
  const SharedRegistry shared = core_registry();
  auto registry = shared.read();
  ASSERT_TRUE(registry);
  for (const auto& [id, bits] : cases) {
    SCOPED_TRACE(std::string(id));
    const auto* node = dynamic_cast<const PureFnNode<double>*>((*registry)->get_node_type(id));
    ASSERT_NE(node, nullptr);
    Result<double> value = node->function()();
    ASSERT_TRUE(value);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*value), bits);
  }
}

TEST(CatalogueCore, MacroDocumentsAreOfTheOldestFormat) {
  for (const BuiltinMacro& macro : builtin_macros()) {
    SCOPED_TRACE(std::string(macro.type));
    Json document = Json::parse(macro.document);
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"metadata", "nodes"}));
    EXPECT_EQ(document["metadata"]["type"], std::string(macro.type));
    EXPECT_EQ(document["metadata"]["category"], "Utilities/Flow Control");
    std::set<std::string> ids;
    for (const auto& node : document["nodes"]) ids.insert(node["id"].get<std::string>());
    EXPECT_EQ(ids.size(), document["nodes"].size());
  }
}

TEST(CatalogueCore, RegisteringABuiltInMacroAgainFails) {
  const SharedRegistry shared = core_registry();
  Result<tb::CanonicalGraph> graph = tb::load_graph_json(builtin_macros()[3].document);
  ASSERT_TRUE(graph);
  auto registry = shared.write();
  ASSERT_TRUE(registry);
  Result<void> again = registry->get().register_macro(std::move(*graph));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "macro with name `flow/for_loop` already registered");
}

TEST(CatalogueCoreDeathTest, RunningTheCatalogueTwiceStopsAtTheFirstDataType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SharedRegistry shared = core_registry();
        register_builtin_types_and_nodes(shared);
      },
      "boolean");
}

}  // namespace
}  // namespace exec_graph_runner::catalogue
