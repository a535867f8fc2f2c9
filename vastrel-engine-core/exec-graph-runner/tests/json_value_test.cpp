#include "exec_graph_runner/values/json_value.hpp"

#include <gtest/gtest.h>

#include "exec_graph_runner/values/var_name.hpp"
#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_runner {
namespace {

Json parse(std::string_view text) {
  auto j = exec_graph_toolbox::parse_json(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

TEST(JsonValueEquality, StructuralRule) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"null", "null", true},
      {"true", "true", true},
      {"true", "false", false},
      {"1", "1", true},
      {"1", "1.0", false},
      {"-1", "-1", true},
      {"-1", "1", false},
      {"0.0", "-0.0", true},
      {"\"1\"", "1", false},
      {"\"ab\"", "\"ab\"", true},
      {"[1,[2]]", "[1,[2]]", true},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", true},
      {"{\"a\":1,\"b\":2}", "{\"a\":1,\"b\":2,\"c\":3}", false},
      {"{\"a\":1.0,\"b\":2}", "{\"a\":1,\"b\":2}", false},
      {"{}", "[]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_values_equal(parse(c.a), parse(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_values_equal(parse(c.b), parse(c.a)), c.equal) << c.b << " vs " << c.a;
  }
  // A non-negative integer made in code compares like a parsed one.
  EXPECT_TRUE(json_values_equal(Json(5), parse("5")));
  double nan = std::nan("");
  EXPECT_FALSE(json_values_equal(Json(nan), Json(nan)));
}

TEST(JsonValueEquality, ValuesBuiltPastTheNestingLimit) {
  auto nested = [](int depth, int leaf) {
    Json value = leaf;
    for (int i = 0; i < depth; ++i) value = Json::array({std::move(value)});
    return value;
  };
  const int deep = 3 * exec_graph_toolbox::kJsonMaxDepth;
  EXPECT_TRUE(json_values_equal(nested(deep, 1), nested(deep, 1)));
  EXPECT_FALSE(json_values_equal(nested(deep, 1), nested(deep, 2)));
  EXPECT_FALSE(json_values_equal(nested(deep, 1), nested(deep + 1, 1)));
}

TEST(JsonValueEquality, RemoveEveryEqualElement) {
  auto items = [](std::string_view text) {
    std::vector<JsonValue> out;
    for (const Json& j : parse(text)) out.push_back(JsonValue{j});
    return out;
  };
  auto text_of = [](const std::vector<JsonValue>& list) {
    Json arr = Json::array();
    for (const JsonValue& v : list) arr.push_back(v.value);
    return exec_graph_toolbox::write_json(arr);
  };
  auto list = items("[1, 1.0, \"1\"]");
  EXPECT_TRUE(remove_equal_json(list, parse("1")));
  EXPECT_EQ(text_of(list), "[1.0,\"1\"]");
  list = items("[1, 1.0, \"1\"]");
  EXPECT_TRUE(remove_equal_json(list, parse("1.0")));
  EXPECT_EQ(text_of(list), "[1,\"1\"]");
  list = items("[-0.0, 2]");
  EXPECT_TRUE(remove_equal_json(list, parse("0.0")));
  EXPECT_EQ(text_of(list), "[2]");
  list = items(R"([{"b":2,"a":1}, {"a":1,"b":2,"c":3}, {"a":1.0,"b":2}, 7, {"a":1,"b":2}])");
  EXPECT_TRUE(remove_equal_json(list, parse(R"({"a":1,"b":2})")));
  EXPECT_EQ(text_of(list), R"([{"a":1,"b":2,"c":3},{"a":1.0,"b":2},7])");
  list = items("[3, 4]");
  EXPECT_FALSE(remove_equal_json(list, parse("5")));
  EXPECT_EQ(text_of(list), "[3,4]");
}

TEST(JsonValueData, DynamicOperations) {
  Data v = Data::make(JsonValue{parse(R"({"k":[1,"s",null,true,2.5]})")});
  EXPECT_EQ(v.debug_text(),
            "JsonValue(Object {\"k\": Array [Number(1), String(\"s\"), Null, Bool(true), "
            "Number(2.5)]})");
  EXPECT_EQ(v.ref().partial_eq(v), std::nullopt);
  EXPECT_FALSE(v.ref().hash().has_value());
  // Clone is a concrete deep copy, not a dynamic mirror.
  Data copy = v.ref().clone_value();
  ASSERT_TRUE(copy.is<JsonValue>());
  EXPECT_NE(&copy.downcast_ref<JsonValue>()->value, &v.downcast_ref<JsonValue>()->value);
  EXPECT_EQ(copy.downcast_ref<JsonValue>()->value, v.downcast_ref<JsonValue>()->value);

  JsonValue target{Json(1)};
  std::optional<Data> back = set_value(target, Data::make(std::string("x")));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->is<std::string>());
  EXPECT_EQ(target.value, Json(1));
  EXPECT_FALSE(set_value(target, Data::make(JsonValue{parse("[1,2]")})));
  EXPECT_EQ(exec_graph_toolbox::write_json(target.value), "[1,2]");
  auto err = try_apply_value(target, Data::make(std::string("x")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->second, "exec_graph_runner::nodes::json::JsonValue");

  EXPECT_TRUE(type_table<JsonValue>()->default_value().downcast_ref<JsonValue>()->value.is_null());
  DynamicTupleStruct mirror;
  EXPECT_TRUE(type_table<JsonValue>()->from_reflect(Data::make(std::move(mirror))).is_null());
}

TEST(JsonValueData, SerialisedForms) {
  Result<Data> null_value = deserialize_value<JsonValue>(Json(nullptr));
  ASSERT_TRUE(null_value);
  EXPECT_TRUE(null_value->downcast_ref<JsonValue>()->value.is_null());
  Result<Data> empty = deserialize_value<std::optional<JsonValue>>(Json(nullptr));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->downcast_ref<std::optional<JsonValue>>()->has_value());
  // A present null is written as null and reads back as the empty option.
  Result<Json> written =
      serialize_value<std::optional<JsonValue>>(Data::make(std::optional<JsonValue>(JsonValue{})));
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->is_null());
  Json ordered = parse(R"({"z":1,"a":[true]})");
  Result<Data> read = deserialize_value<JsonValue>(ordered);
  EXPECT_EQ(exec_graph_toolbox::write_json(*serialize_value<JsonValue>(*read)),
            R"({"z":1,"a":[true]})");
}

TEST(VarNameData, TupleStructureLikeText) {
  Data name = Data::make(VarName{"speed"});
  EXPECT_EQ(name.debug_text(), "VarName(\"speed\")");
  EXPECT_EQ(name.type_path(), "exec_graph_runner::nodes::variables2::VarName");
  Data copy = name.ref().clone_value();
  EXPECT_FALSE(copy.is<VarName>());
  EXPECT_EQ(copy.ref().represented_type(), type_table<VarName>());
  EXPECT_EQ(var_name_from_reflect(copy)->name, "speed");
  EXPECT_EQ(name.ref().partial_eq(copy), std::optional<bool>(true));
  EXPECT_EQ(exec_graph_toolbox::write_json(*serialize_value<VarName>(name)), "\"speed\"");
  EXPECT_EQ(deserialize_value<VarName>(Json(3)).error().message,
            "invalid type: integer `3`, expected a string");
  EXPECT_EQ(deserialize_value<VarName>(Json(""))->downcast_ref<VarName>()->name, "");
}

}  // namespace
}  // namespace exec_graph_runner
