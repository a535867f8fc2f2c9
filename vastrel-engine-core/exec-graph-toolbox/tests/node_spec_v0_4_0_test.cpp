#include "exec_graph_toolbox/versions/node_spec_v0_4_0.hpp"

#include <gtest/gtest.h>

#include <string>

#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/json_record.hpp"

namespace exec_graph_toolbox::versions::node_spec_v0_4_0 {
namespace {

template <class T>
Result<T> read_value(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  if (!value) return fail(value.error());
  return from_json_value<T>(std::move(*value));
}

template <class T>
std::string value_error(std::string_view text) {
  auto result = read_value<T>(text);
  EXPECT_FALSE(result.has_value()) << text;
  return result ? std::string() : result.error().message;
}

std::string text_error(std::string_view text) {
  auto result = decode_node_specs(text);
  EXPECT_FALSE(result.has_value()) << text;
  return result ? std::string() : result.error().message;
}

constexpr const char* kPin =
    R"({"label":"A","helpText":"","type":"wildcard","container":"single","count":"one","isConst":false})";

TEST(NodeSpecV04, PinRoundTripWritesAllSixKeys) {
  auto pin = read_value<PinSpec>(
      R"({"isConst":false,"count":"one","container":"single","type":{"wildcard":null},"helpText":"","label":"A","defaultCount":3,"default":1})");
  ASSERT_TRUE(pin.has_value()) << pin.error().message;
  EXPECT_EQ(pin->pin_type, PinType(pin_type::Wildcard{}));
  EXPECT_EQ(write_json(to_json_value(*pin)), kPin);
  auto again = read_value<PinSpec>(kPin);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *pin);
}

TEST(NodeSpecV04, PinRejections) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"label":"A","type":"flow","container":"single","count":"one","isConst":false})",
       "missing field `helpText`"},
      {R"({"label":"A","helpText":null,"type":"flow","container":"single","count":"one","isConst":false})",
       "invalid type: null, expected a string"},
      {R"({"label":"A","helpText":"","type":"flow","container":"single","count":"one"})",
       "missing field `isConst`"},
      {R"({"label":"A","helpText":"","type":{"wildcard":0},"container":"single","count":"one","isConst":false})",
       "invalid type: integer `0`, expected unit"},
      {R"({"label":"A","helpText":"","type":"data","container":"single","count":"one","isConst":false})",
       "invalid type: unit variant, expected newtype variant"},
      {R"(["A","","flow","single","one"])",
       "invalid length 5, expected struct PinSpec with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<PinSpec>(c.text), c.message) << c.text;
  auto array = read_value<PinSpec>(R"(["A","h",{"data":"integer"},"array","zero_or_more",true])");
  ASSERT_TRUE(array.has_value()) << array.error().message;
  EXPECT_EQ(array->pin_type, PinType(pin_type::Data{"integer"}));
  EXPECT_EQ(array->container, PinContainer::Array);
  EXPECT_EQ(array->count, PinCount::ZeroOrMore);
  EXPECT_TRUE(array->is_const);
}

TEST(NodeSpecV04, NodeTraitsAreBareNames) {
  std::string base =
      R"({"type":"t","category":"c","theme":"gray","label":"L","inputs":[],"outputs":[],"traits":)";
  auto node = read_value<NodeSpec>(base + R"(["Ord"]})");
  ASSERT_TRUE(node.has_value()) << node.error().message;
  EXPECT_EQ(node->traits, std::vector<std::string>{"Ord"});
  EXPECT_FALSE(node->deprecated.has_value());
  EXPECT_EQ(
      write_json(to_json_value(*node)),
      R"({"type":"t","category":"c","theme":"gray","traits":["Ord"],"label":"L","inputs":[],"outputs":[]})");
  EXPECT_EQ(value_error<NodeSpec>(base + R"([[0,"Ord"]]})"),
            "invalid type: sequence, expected a string");
}

TEST(NodeSpecV04, TableFromText) {
  auto table = decode_node_specs(
      std::string(
          " [ {\"type\":\"a\",\"category\":\"c\",\"theme\":\"lime\",\"label\":\"A\",\"inputs\":[") +
      kPin + R"(],"outputs":[]}, ["b","c","red",[],"B",null,[],[]] ])" + "\n\t");
  ASSERT_TRUE(table.has_value()) << table.error().message;
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ((*table)[0].inputs.size(), 1u);
  EXPECT_EQ((*table)[1].node_type, "b");
}

TEST(NodeSpecV04, TableTextErrors) {
  // Read straight from text, a repeated key is an error even with equal values.
  EXPECT_EQ(
      text_error(
          R"([{"type":"a","type":"a","category":"c","theme":"red","label":"A","inputs":[],"outputs":[]}])"),
      "duplicate field `type`");
  EXPECT_EQ(
      text_error(std::string(
          R"([{"type":"a","category":"c","theme":"red","label":"A","inputs":[{"label":"A","label":"B","helpText":"","type":"flow","container":"single","count":"one","isConst":false}],"outputs":[]}])")),
      "duplicate field `label`");
  EXPECT_EQ(text_error("null"), "invalid type: null, expected a sequence");
  EXPECT_EQ(text_error("[] x").find("trailing"), 0u);
  EXPECT_FALSE(decode_node_specs(R"([{"type":"a")").has_value());
}

}  // namespace
}  // namespace exec_graph_toolbox::versions::node_spec_v0_4_0
