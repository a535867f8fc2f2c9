#include "exec_graph_toolbox/versions/data_type_spec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/json_record.hpp"

namespace exec_graph_toolbox::versions {
namespace {

DataTypeSpec only_type(std::string type) {
  DataTypeSpec spec;
  spec.data_type = std::move(type);
  return spec;
}

Result<DataTypeSpec> read_value(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  if (!value) return fail(value.error());
  return from_json_value<DataTypeSpec>(std::move(*value));
}

std::string value_error(std::string_view text) {
  auto result = read_value(text);
  EXPECT_FALSE(result.has_value()) << text;
  return result ? std::string() : result.error().message;
}

std::string table_error(std::string_view text) {
  auto result = decode_spec_meta(text);
  EXPECT_FALSE(result.has_value()) << text;
  return result ? std::string() : result.error().message;
}

TEST(DataTypeSpec, OnlyTypeReadsDefaultsAndWritesTypeAndTheme) {
  auto spec = read_value(R"({"type":"vec2","unknown":[1,2]})");
  ASSERT_TRUE(spec.has_value()) << spec.error().message;
  EXPECT_EQ(*spec, only_type("vec2"));
  EXPECT_EQ(write_json(to_json_value(*spec)), R"({"type":"vec2","theme":"red"})");
  // Empty and false values read back but are left out.
  auto empties = read_value(
      R"({"type":"t","label":null,"category":"","special":false,"bitmask":false,"fields":[],"variants":[],"traits":[],"convInto":[],"agentTypes":[],"rosType":null})");
  ASSERT_TRUE(empties.has_value()) << empties.error().message;
  EXPECT_EQ(write_json(to_json_value(*empties)), R"({"type":"t","theme":"red"})");
}

TEST(DataTypeSpec, FullRecordRoundTripsInDeclarationOrder) {
  const char* written =
      R"({"type":"mode","label":"Mode","helpText":"h","category":"cat","theme":"purple","special":true,"fields":[["x","float"],["y","float"]],"variants":[[0,"A"],[4294967295,"Z"]],"bitmask":true,"traits":["Eq"],"convInto":["string"],"agentTypes":["core","drone"],"rosType":"std_msgs/UInt8"})";
  auto spec = read_value(
      R"({"rosType":"std_msgs/UInt8","agentTypes":["core","drone"],"convInto":["string"],"traits":["Eq"],"bitmask":true,"variants":[[0,"A"],[4294967295,"Z"]],"fields":[["x","float"],["y","float"]],"special":true,"theme":"purple","category":"cat","helpText":"h","label":"Mode","type":"mode"})");
  ASSERT_TRUE(spec.has_value()) << spec.error().message;
  EXPECT_EQ(spec->variants.back().value, 4294967295u);
  EXPECT_EQ(write_json(to_json_value(*spec)), written);
  auto again = read_value(written);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *spec);
}

TEST(DataTypeSpec, Rejections) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"label":"x"})", "missing field `type`"},
      {R"({"type":"t","special":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"t","traits":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"t","category":null})", "invalid type: null, expected a string"},
      {R"({"type":"t","theme":"Blue"})",
       "unknown variant `Blue`, expected one of `red`, `green`, `lime`, `purple`, `blue`, `gray`, "
       "`white`"},
      {R"({"type":"t","variants":[[4294967296,"A"]]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"t","variants":[[-1,"A"]]})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"t","variants":[[1.5,"A"]]})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"t","variants":[[1]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"type":"t","fields":[["a","b","c"]]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"type":"t","fields":["a"]})", R"(invalid type: string "a", expected a tuple of size 2)"},
      {"[]", "invalid length 0, expected struct DataTypeSpec with 13 elements"},
      {"true", "invalid type: boolean `true`, expected struct DataTypeSpec"},
      {R"(["t",null,null,"",{"red":null},false,[],[],false,[],[],[],null,1])",
       "invalid length 14, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.message) << c.text;
}

TEST(DataTypeSpec, ArrayFormLeavesTheTailAtDefaults) {
  auto short_array = read_value(R"(["flow"])");
  ASSERT_TRUE(short_array.has_value()) << short_array.error().message;
  EXPECT_EQ(*short_array, only_type("flow"));
  auto some = read_value(R"(["flow",null,"Flow pin","",{"gray":null},true])");
  ASSERT_TRUE(some.has_value()) << some.error().message;
  EXPECT_EQ(some->description, "Flow pin");
  EXPECT_EQ(some->theme, Color::Gray);
  EXPECT_TRUE(some->special);
}

TEST(DataTypeSpec, RepeatedKeyInGraphValueKeepsLaterButTableTextFails) {
  auto spec = read_value(R"({"type":"a","type":"b"})");
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->data_type, "b");
  EXPECT_EQ(table_error(R"({"types":[{"type":"a","type":"b"}],"nodes":[]})"),
            "duplicate field `type`");
  EXPECT_EQ(table_error(R"({"types":[],"types":[],"nodes":[]})"), "duplicate field `types`");
}

TEST(GraphMeta, Tables) {
  auto table = decode_spec_meta(
      R"({"colors":{"red":"#f00"},"types":[{"type":"vec2","theme":"blue","fields":[["x","float"],["y","float"]]}],"categories":[],"nodes":[{"type":"n","category":"c","theme":"red","label":"N","inputs":[{"label":"a","helpText":"","type":"flow","container":"single","count":"one","isConst":false}],"outputs":[]}]} )"
      "\n");
  ASSERT_TRUE(table.has_value()) << table.error().message;
  ASSERT_EQ(table->types.size(), 1u);
  EXPECT_EQ(table->types[0].fields[1], (DataTypeField{"y", "float"}));
  ASSERT_EQ(table->nodes.size(), 1u);
  EXPECT_EQ(table->nodes[0].inputs[0].label, "a");

  auto array = decode_spec_meta(R"([[],[]])");
  ASSERT_TRUE(array.has_value()) << array.error().message;
  EXPECT_EQ(table_error(R"({"types":[]})"), "missing field `nodes`");
  EXPECT_EQ(table_error(R"({})"), "missing field `types`");
  EXPECT_EQ(table_error(R"({"types":null,"nodes":[]})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(table_error(R"([[]])"), "invalid length 1, expected struct GraphMeta with 2 elements");
  EXPECT_EQ(table_error(R"("x")"), R"(invalid type: string "x", expected struct GraphMeta)");
  EXPECT_NE(table_error(R"({"types":[],"nodes":[]} x)").find("trailing"), std::string::npos);
}

TEST(SpecErrors, DisplayTexts) {
  EXPECT_EQ(data_type_error_text(data_type_error::InvalidName{"a b"}), "invalid data type `a b`");
  EXPECT_EQ(data_type_error_text(data_type_error::NotFound{"f64"}), "data type `f64` not found");
  EXPECT_EQ(
      data_type_error_text(data_type_error::WrongKind{"flow", ScalarTypeError::UnexpectedFlow}),
      "unexpected flow while parsing `flow`");
  EXPECT_EQ(data_type_error_text(
                data_type_error::WrongKind{"wildcard/0", ScalarTypeError::UnexpectedWildcard}),
            "unexpected wildcard while parsing `wildcard/0`");
  EXPECT_EQ(data_type_error_text(
                data_type_error::WrongKind{"array<f64>", ScalarTypeError::InvalidContainer}),
            "invalid container while parsing `array<f64>`");

  EXPECT_EQ(spec_error_text(spec_error::Internal{}), "internal error");
  EXPECT_EQ(spec_error_text(spec_error::InvalidSpec{"expected 2 inputs, got 1"}),
            "invalid spec: expected 2 inputs, got 1");
  EXPECT_EQ(spec_error_text(spec_error::Message{"invalid spec: kept"}), "invalid spec: kept");

  EXPECT_EQ(invalid_data_type_text(InvalidDataType{"array<"}), "invalid data type: array<");
  EXPECT_EQ(invalid_data_type_debug(InvalidDataType{"a\"b\\c\n"}),
            R"(InvalidDataType("a\"b\\c\n"))");
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
