#include "exec_graph_toolbox/versions/node_spec_v0_6_0.hpp"

#include <gtest/gtest.h>

#include <string>

#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/json_record.hpp"

namespace exec_graph_toolbox::versions::node_spec_v0_6_0 {
namespace {

template <class T>
Result<T> read_text(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  if (!value) return fail(value.error());
  return from_json_value<T>(std::move(*value));
}

template <class T>
std::string error_of(std::string_view text) {
  auto result = read_text<T>(text);
  EXPECT_FALSE(result.has_value()) << text;
  return result ? std::string() : result.error().message;
}

// Reads the text, writes it back compactly and expects `written`; reading that again must
// give an equal record.
template <class T>
void expect_round_trip(std::string_view text, std::string_view written) {
  auto first = read_text<T>(text);
  ASSERT_TRUE(first.has_value()) << text << ": " << first.error().message;
  std::string out = write_json(to_json_value(*first));
  EXPECT_EQ(out, written);
  auto second = read_text<T>(out);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(*second, *first);
}

constexpr const char* kFlowPin =
    R"({"label":"A","type":"flow","container":"single","count":"one"})";

TEST(NodeSpecV06, SmallestNodeReadsWithDefaultsAndWritesSixKeys) {
  auto spec = read_text<NodeSpec>(
      R"({"outputs":[],"label":"L","inputs":[],"theme":"blue","category":"c","type":"t"})");
  ASSERT_TRUE(spec.has_value()) << spec.error().message;
  EXPECT_EQ(spec->node_type, "t");
  EXPECT_EQ(spec->theme, Color::Blue);
  EXPECT_TRUE(spec->traits.empty());
  EXPECT_FALSE(spec->description.has_value());
  EXPECT_TRUE(spec->agent_types.empty());
  EXPECT_FALSE(spec->deprecated.has_value());
  EXPECT_EQ(write_json(to_json_value(*spec)),
            R"({"type":"t","category":"c","theme":"blue","label":"L","inputs":[],"outputs":[]})");
}

TEST(NodeSpecV06, FullNodeRoundTripsInDeclarationOrder) {
  expect_round_trip<NodeSpec>(
      R"({"deprecated":"use x","agentTypes":["core","drone"],"outputs":[],"inputs":[{"isConst":true,"default":{"b":1,"a":[]},"defaultCount":3,"count":"zero_or_more","container":"array","type":{"wildcard":2},"helpText":"h","label":"in"}],"helpText":"","label":"L","traits":[[0,"Ord"],[2,"Eq"]],"theme":"white","category":"c","type":"t","extra":5})",
      R"({"type":"t","category":"c","theme":"white","traits":[[0,"Ord"],[2,"Eq"]],"label":"L","helpText":"","inputs":[{"label":"in","helpText":"h","type":{"wildcard":2},"container":"array","count":"zero_or_more","defaultCount":3,"default":{"b":1,"a":[]},"isConst":true}],"outputs":[],"agentTypes":["core","drone"],"deprecated":"use x"})");
}

TEST(NodeSpecV06, PinOptionalFields) {
  // Only the four required keys: written back with exactly those.
  expect_round_trip<PinSpec>(kFlowPin, kFlowPin);
  // Null help text reads as none; an empty one is present.
  expect_round_trip<PinSpec>(
      R"({"label":"A","helpText":null,"type":"flow","container":"single","count":"one","isConst":false})",
      kFlowPin);
  expect_round_trip<PinSpec>(
      R"({"label":"A","helpText":"","type":"flow","container":"single","count":"one"})",
      R"({"label":"A","helpText":"","type":"flow","container":"single","count":"one"})");
  auto pin = read_text<PinSpec>(
      R"({"label":"A","type":"flow","container":"single","count":"one","default":null,"defaultCount":null})");
  ASSERT_TRUE(pin.has_value());
  EXPECT_FALSE(pin->default_value.has_value());
  EXPECT_FALSE(pin->default_count.has_value());
  EXPECT_EQ(error_of<PinSpec>(
                R"({"label":"A","type":"flow","container":"single","count":"one","isConst":null})"),
            "invalid type: null, expected a boolean");
}

TEST(NodeSpecV06, DefaultValuesAreHeldUnchanged) {
  for (const char* value : {"0", "false", R"("")", "[]", "{}", "1.5", R"({"z":1,"a":2})"}) {
    std::string text =
        std::string(R"({"label":"A","type":"flow","container":"single","count":"one","default":)") +
        value + "}";
    auto pin = read_text<PinSpec>(text);
    ASSERT_TRUE(pin.has_value()) << text;
    ASSERT_TRUE(pin->default_value.has_value()) << text;
    EXPECT_EQ(
        write_json(to_json_value(*pin)),
        std::string(R"({"label":"A","type":"flow","container":"single","count":"one","default":)") +
            value + "}");
  }
}

TEST(NodeSpecV06, PinTypes) {
  struct Case {
    const char* text;
    PinType expected;
    const char* written;
  };
  const Case cases[] = {
      {R"("flow")", pin_type::Flow{}, R"("flow")"},
      {R"({"flow":null})", pin_type::Flow{}, R"("flow")"},
      {R"({"data":"float"})", pin_type::Data{"float"}, R"({"data":"float"})"},
      {R"({"wildcard":0})", pin_type::Wildcard{0}, R"({"wildcard":0})"},
      {R"({"wildcard":255})", pin_type::Wildcard{255}, R"({"wildcard":255})"},
      {R"("user_defined")", pin_type::UserDefined{}, R"("user_defined")"},
      {R"({"user_defined_or_flow":null})", pin_type::UserDefinedOrFlow{},
       R"("user_defined_or_flow")"},
  };
  for (const auto& c : cases) {
    auto type = read_text<PinType>(c.text);
    ASSERT_TRUE(type.has_value()) << c.text << ": " << type.error().message;
    EXPECT_EQ(*type, c.expected) << c.text;
    EXPECT_EQ(write_json(to_json_value(*type)), c.written);
  }
}

TEST(NodeSpecV06, RejectedPinTypesAndEnumerations) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case pin_types[] = {
      {R"("wildcard")", "invalid type: unit variant, expected newtype variant"},
      {R"("data")", "invalid type: unit variant, expected newtype variant"},
      {R"({"wildcard":256})", "invalid value: integer `256`, expected u8"},
      {R"({"wildcard":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"wildcard":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"data":5})", "invalid type: integer `5`, expected a string"},
      {R"({"flow":1})", "invalid type: integer `1`, expected unit"},
      {R"({"flow":null,"data":"x"})", "invalid value: map, expected map with a single key"},
      {R"("Flow")",
       "unknown variant `Flow`, expected one of `flow`, `data`, `wildcard`, `user_defined`, "
       "`user_defined_or_flow`"},
  };
  for (const auto& c : pin_types) EXPECT_EQ(error_of<PinType>(c.text), c.message) << c.text;

  EXPECT_EQ(error_of<Color>(R"("Red")"),
            "unknown variant `Red`, expected one of `red`, `green`, `lime`, `purple`, `blue`, "
            "`gray`, `white`");
  auto red = read_text<Color>(R"({"red":null})");
  ASSERT_TRUE(red.has_value());
  EXPECT_EQ(*red, Color::Red);
  EXPECT_EQ(error_of<PinContainer>(R"("many")"),
            "unknown variant `many`, expected one of `single`, `option`, `array`, `any`");
  EXPECT_EQ(error_of<PinCount>(R"("two")"),
            "unknown variant `two`, expected `one` or `zero_or_more`");
}

TEST(NodeSpecV06, Traits) {
  std::string base =
      R"({"type":"t","category":"c","theme":"red","label":"L","inputs":[],"outputs":[],"traits":)";
  expect_round_trip<NodeSpec>(
      base + R"([[0,"Ord"]]})",
      R"({"type":"t","category":"c","theme":"red","traits":[[0,"Ord"]],"label":"L","inputs":[],"outputs":[]})");
  auto empty = read_text<NodeSpec>(base + "[]}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(write_json(to_json_value(*empty)),
            R"({"type":"t","category":"c","theme":"red","label":"L","inputs":[],"outputs":[]})");
  EXPECT_EQ(error_of<NodeSpec>(base + R"(["Ord"]})"),
            R"(invalid type: string "Ord", expected a tuple of size 2)");
  EXPECT_EQ(error_of<NodeSpec>(base + R"([[0,"Ord",1]]})"),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(error_of<NodeSpec>(base + R"([[300,"Ord"]]})"),
            "invalid value: integer `300`, expected u8");
  EXPECT_EQ(error_of<NodeSpec>(base + "null}"), "invalid type: null, expected a sequence");
}

TEST(NodeSpecV06, MissingFieldsNamedInDeclarationOrder) {
  EXPECT_EQ(error_of<NodeSpec>(R"({"label":"L","inputs":[],"outputs":[]})"),
            "missing field `type`");
  EXPECT_EQ(error_of<NodeSpec>(R"({"type":"t","category":"c","label":"L","outputs":[]})"),
            "missing field `theme`");
  EXPECT_EQ(
      error_of<NodeSpec>(R"({"type":"t","category":"c","theme":"red","label":"L","inputs":[]})"),
      "missing field `outputs`");
  EXPECT_EQ(error_of<PinSpec>(R"({"count":"one","container":"single"})"), "missing field `label`");
  EXPECT_EQ(error_of<PinSpec>(R"({"label":"A","type":"flow","container":"single"})"),
            "missing field `count`");
  EXPECT_EQ(error_of<NodeSpec>(R"("t")"), R"(invalid type: string "t", expected struct NodeSpec)");
  EXPECT_EQ(error_of<PinSpec>("3"), "invalid type: integer `3`, expected struct PinSpec");
  EXPECT_EQ(error_of<NodeSpec>(R"({"type":1})"), "invalid type: integer `1`, expected a string");
}

TEST(NodeSpecV06, ArrayForms) {
  expect_round_trip<PinSpec>(R"(["A",null,"flow","single","one"])", kFlowPin);
  EXPECT_EQ(error_of<PinSpec>(R"(["A",null,"flow","single"])"),
            "invalid length 4, expected struct PinSpec with 8 elements");
  EXPECT_EQ(error_of<PinSpec>(R"(["A",null,"flow","single","one",null,null,false,1])"),
            "invalid length 9, expected fewer elements in array");
  auto pin = read_text<PinSpec>(R"(["A","h",{"data":"f64"},"option","one",2,7,true])");
  ASSERT_TRUE(pin.has_value()) << pin.error().message;
  EXPECT_EQ(pin->default_count, 2u);
  EXPECT_EQ(pin->default_value, Json(7));
  EXPECT_TRUE(pin->is_const);

  const char* eight = R"(["t","c","red",[],"L",null,[],[]])";
  expect_round_trip<NodeSpec>(
      eight, R"({"type":"t","category":"c","theme":"red","label":"L","inputs":[],"outputs":[]})");
  expect_round_trip<NodeSpec>(
      R"(["t","c","red",[],"L",null,[],[],["core"],"old"])",
      R"({"type":"t","category":"c","theme":"red","label":"L","inputs":[],"outputs":[],"agentTypes":["core"],"deprecated":"old"})");
  EXPECT_EQ(error_of<NodeSpec>(R"(["t","c","red",[],"L",null,[]])"),
            "invalid length 7, expected struct NodeSpec with 10 elements");
  EXPECT_EQ(error_of<NodeSpec>(R"(["t","c","red",[],"L",null,[],[],[],null,1])"),
            "invalid length 11, expected fewer elements in array");
}

TEST(NodeSpecV06, RepeatedKeyInFileTextKeepsLaterValue) {
  auto spec = read_text<NodeSpec>(
      R"({"type":"a","category":"c","theme":"red","label":"L","type":"b","inputs":[],"outputs":[]})");
  ASSERT_TRUE(spec.has_value()) << spec.error().message;
  EXPECT_EQ(spec->node_type, "b");
}

TEST(NodeSpecV06, FailingPinFailsTheNode) {
  EXPECT_EQ(
      error_of<NodeSpec>(
          R"({"type":"t","category":"c","theme":"red","label":"L","inputs":[{"label":"A","type":"flow","container":"single","count":"one","defaultCount":-1}],"outputs":[]})"),
      "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(
      error_of<NodeSpec>(
          R"({"type":"t","category":"c","theme":"red","label":"L","inputs":[],"outputs":[{"label":"A","type":"flow","container":"single","count":"one","defaultCount":1e3}]})"),
      "invalid type: floating point `1000.0`, expected u32");
}

}  // namespace
}  // namespace exec_graph_toolbox::versions::node_spec_v0_6_0
