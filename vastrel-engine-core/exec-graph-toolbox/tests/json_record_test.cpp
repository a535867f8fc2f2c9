#include "exec_graph_toolbox/json_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

// Small records shaped like the graph file's, read through the generic layer.
namespace demo {

using exec_graph_toolbox::Json;

struct Socket {
  std::string id;
  std::string label;
  std::optional<std::string> description;
  std::string value_type;
  std::optional<Json> value;
};

enum class Color { kRed, kGreen, kBlue };
enum class GraphType { kGeneric, kWorld, kAgent };

struct TypeSpec {
  std::string type;
  std::optional<std::string> label;
  std::string category;
  Color theme = Color::kBlue;  // the reader defaults it to red
  bool special = false;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::pair<std::uint32_t, std::string>> variants;
};

struct Table {
  std::vector<TypeSpec> types;
  std::map<std::string, Json> extras;
};

struct NodeMove {
  std::string id;
  std::pair<double, double> position;
};
struct SetGraphType {
  GraphType type;
};
struct NodeRemove {
  std::string id;
};
using Operation = std::variant<NodeMove, SetGraphType, NodeRemove>;

struct Flow {};
struct Data {
  std::string name;
};
struct Wildcard {
  std::uint8_t index;
};
using PinType = std::variant<Flow, Data, Wildcard>;

using Number = std::variant<std::uint32_t, std::string>;

struct Ball {
  double radius = 0;
};
struct Cuboid {
  double hx = 0;
  double hy = 0;
};
using Shape = std::variant<Ball, Cuboid>;

}  // namespace demo

namespace exec_graph_toolbox {

template <>
struct JsonRead<demo::Socket> {
  static Result<demo::Socket> read(Json& v) {
    using demo::Socket;
    return read_record<Socket>(
        v, "Socket", required_field("id", &Socket::id), required_field("label", &Socket::label),
        optional_field("description", &Socket::description),
        required_field("valueType", &Socket::value_type), optional_field("value", &Socket::value));
  }
};

template <>
struct JsonRead<demo::Color> {
  static Result<demo::Color> read(Json& v) {
    using demo::Color;
    return read_unit_enum<Color>(
        v, {{"red", Color::kRed}, {"green", Color::kGreen}, {"blue", Color::kBlue}});
  }
};

template <>
struct JsonRead<demo::GraphType> {
  static Result<demo::GraphType> read(Json& v) {
    using demo::GraphType;
    return read_unit_enum<GraphType>(v, {{"generic", GraphType::kGeneric},
                                         {"world", GraphType::kWorld},
                                         {"agent", GraphType::kAgent}});
  }
};

template <>
struct JsonRead<demo::TypeSpec> {
  static Result<demo::TypeSpec> read(Json& v) {
    using demo::TypeSpec;
    return read_record<TypeSpec>(v, "TypeSpec", required_field("type", &TypeSpec::type),
                                 defaulted_field("label", &TypeSpec::label),
                                 defaulted_field("category", &TypeSpec::category),
                                 defaulted_field_or("theme", &TypeSpec::theme, demo::Color::kRed),
                                 defaulted_field("special", &TypeSpec::special),
                                 defaulted_field("fields", &TypeSpec::fields),
                                 defaulted_field("variants", &TypeSpec::variants));
  }
};

template <>
struct JsonRead<demo::Table> {
  static Result<demo::Table> read(Json& v) {
    using demo::Table;
    return read_record<Table>(v, "Table", required_field("types", &Table::types),
                              defaulted_field("extras", &Table::extras));
  }
};

template <>
struct JsonRead<demo::NodeMove> {
  static Result<demo::NodeMove> read(Json& v) {
    using demo::NodeMove;
    return read_record<NodeMove>(v, "NodeMove", required_field("id", &NodeMove::id),
                                 required_field("position", &NodeMove::position));
  }
};

template <>
struct JsonRead<demo::Operation> {
  static Result<demo::Operation> read(Json& v) {
    using demo::Operation;
    static const std::vector<EnumCase<Operation>> cases = {
        struct_case<Operation, demo::NodeMove>("NodeMove"),
        newtype_case<Operation, demo::GraphType>(
            "SetGraphType", [](demo::GraphType t) { return Operation(demo::SetGraphType{t}); }),
        newtype_case<Operation, std::string>(
            "NodeRemove", [](std::string id) { return Operation(demo::NodeRemove{id}); }),
    };
    return read_enum(v, cases);
  }
};

template <>
struct JsonRead<demo::PinType> {
  static Result<demo::PinType> read(Json& v) {
    using demo::PinType;
    static const std::vector<EnumCase<PinType>> cases = {
        unit_case<PinType>("flow", demo::Flow{}),
        newtype_case<PinType, std::string>("data",
                                           [](std::string s) { return PinType(demo::Data{s}); }),
        newtype_case<PinType, std::uint8_t>(
            "wildcard", [](std::uint8_t n) { return PinType(demo::Wildcard{n}); }),
    };
    return read_enum(v, cases);
  }
};

template <>
struct JsonRead<demo::Number> {
  static Result<demo::Number> read(Json& v) {
    using demo::Number;
    return read_untagged<Number>(
        v, "Number",
        [](Json& x) -> Result<Number> {
          auto n = read_json<std::uint32_t>(x);
          if (!n) return fail(n.error());
          return Number(*n);
        },
        [](Json& x) -> Result<Number> {
          auto s = read_json<std::string>(x);
          if (!s) return fail(s.error());
          return Number(*s);
        });
  }
};

template <>
struct JsonRead<demo::Ball> {
  static Result<demo::Ball> read(Json& v) {
    return read_record<demo::Ball>(v, "Ball", required_field("radius", &demo::Ball::radius));
  }
};

template <>
struct JsonRead<demo::Cuboid> {
  static Result<demo::Cuboid> read(Json& v) {
    using demo::Cuboid;
    return read_record<Cuboid>(v, "Cuboid", required_field("hx", &Cuboid::hx),
                               required_field("hy", &Cuboid::hy));
  }
};

template <>
struct JsonRead<demo::Shape> {
  static Result<demo::Shape> read(Json& v) {
    using demo::Shape;
    static const std::vector<EnumCase<Shape>> cases = {
        struct_case<Shape, demo::Ball>("ball"),
        struct_case<Shape, demo::Cuboid>("cuboid"),
    };
    return read_internally_tagged(v, "Shape", "type", cases);
  }
};

namespace {

template <class T>
Result<T> read_text(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  return from_json_value<T>(std::move(*value));
}

template <class T>
std::string error_of(std::string_view text) {
  auto r = read_text<T>(text);
  if (r) return "<no error>";
  EXPECT_TRUE(r.error().backtrace.empty());
  return r.error().message;
}

struct Case {
  const char* text;
  const char* message;
};

TEST(JsonRecord, ObjectFormMatchesKeysExactlyAnyOrder) {
  auto s = read_text<demo::Socket>(
      R"({"valueType":"f64","Label":"x","label":"L","extra":{"deep":[1,2]},"id":"a"})");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->id, "a");
  EXPECT_EQ(s->label, "L");
  EXPECT_EQ(s->value_type, "f64");
  EXPECT_FALSE(s->description.has_value());
  EXPECT_FALSE(s->value.has_value());

  s = read_text<demo::Socket>(
      R"({"id":"a","label":"L","description":null,"valueType":"t","value":{"k":[1,2.5]}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->description.has_value());
  ASSERT_TRUE(s->value.has_value());
  EXPECT_EQ(write_json(*s->value), R"({"k":[1,2.5]})");
}

TEST(JsonRecord, ArrayFormByPosition) {
  auto s = read_text<demo::Socket>(R"(["a","L",null,"t",null])");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->value_type, "t");
  s = read_text<demo::Socket>(R"(["a","L","d","t",7])");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->description, "d");
  EXPECT_EQ(*s->value, 7);
}

TEST(JsonRecord, RecordErrors) {
  const Case cases[] = {
      {R"({"label":"L"})", "missing field `id`"},
      {R"({"id":"a","label":"L"})", "missing field `valueType`"},
      {R"({"id":null,"label":"L","valueType":"t"})", "invalid type: null, expected a string"},
      {R"({"id":"a","label":"L","description":5,"valueType":"t"})",
       "invalid type: integer `5`, expected a string"},
      {R"(["a","L",null,"t"])", "invalid length 4, expected struct Socket with 5 elements"},
      {R"([])", "invalid length 0, expected struct Socket with 5 elements"},
      {R"(["a","L",null,"t",null,1])", "invalid length 6, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct Socket"},
      {R"(12)", "invalid type: integer `12`, expected struct Socket"},
      {R"(-1.5)", "invalid type: floating point `-1.5`, expected struct Socket"},
      {R"(true)", "invalid type: boolean `true`, expected struct Socket"},
      {R"(null)", "invalid type: null, expected struct Socket"},
      {R"(["a",2,null,"t",null])", "invalid type: integer `2`, expected a string"},
      // The first failing member stops the read, before absent fields are looked at.
      {R"({"description":[],"nothing":1})", "invalid type: sequence, expected a string"},
      {R"({"id":{},"label":1})", "invalid type: map, expected a string"},
      {R"({"id":"tab\there \"q\"","label":"L","valueType":3})",
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<demo::Socket>(c.text), c.message) << c.text;
  // Strings in messages are quoted and escaped.
  EXPECT_EQ(error_of<demo::TypeSpec>(R"({"type":"x","special":"t\"a\nb"})"),
            "invalid type: string \"t\\\"a\\nb\", expected a boolean");
}

TEST(JsonRecord, DefaultedFields) {
  auto t = read_text<demo::TypeSpec>(R"({"type":"vec2"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->theme, demo::Color::kRed);
  EXPECT_EQ(t->category, "");
  EXPECT_FALSE(t->special);
  EXPECT_TRUE(t->fields.empty());

  // The array form may end at a defaulted field.
  t = read_text<demo::TypeSpec>(R"(["vec2",null,"geom","green"])");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->category, "geom");
  EXPECT_EQ(t->theme, demo::Color::kGreen);
  t = read_text<demo::TypeSpec>(R"(["vec2"])");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->theme, demo::Color::kRed);

  t = read_text<demo::TypeSpec>(
      R"({"type":"e","fields":[["x","float"]],"variants":[[4294967295,"max"],[0,"zero"]]})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->fields.at(0).second, "float");
  EXPECT_EQ(t->variants.at(0).first, 4294967295u);

  const Case cases[] = {
      {R"({})", "missing field `type`"},
      {R"([])", "invalid length 0, expected struct TypeSpec with 7 elements"},
      {R"(["a",null,"c","red",false,[],[],1])",
       "invalid length 8, expected fewer elements in array"},
      {R"({"type":"x","special":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"x","category":null})", "invalid type: null, expected a string"},
      {R"({"type":"x","fields":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"x","fields":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"x","fields":[["x"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"type":"x","fields":[["x","y","z"]]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"type":"x","fields":["x"]})", "invalid type: string \"x\", expected a tuple of size 2"},
      {R"({"type":"x","variants":[[4294967296,"a"]]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"x","variants":[[-1,"a"]]})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"x","variants":[[1.0,"a"]]})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"x","variants":[[1e3,"a"]]})",
       "invalid type: floating point `1000.0`, expected u32"},
      {R"({"type":"x","theme":"pink"})",
       "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<demo::TypeSpec>(c.text), c.message) << c.text;
}

TEST(JsonRecord, UnitEnumerations) {
  auto g = read_text<demo::GraphType>(R"("world")");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, demo::GraphType::kWorld);
  g = read_text<demo::GraphType>(R"({"agent":null})");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, demo::GraphType::kAgent);

  const Case cases[] = {
      {R"({"world":1})", "invalid type: integer `1`, expected unit"},
      {R"("World")", "unknown variant `World`, expected one of `generic`, `world`, `agent`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"world":null,"agent":null})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"(["world"])", "invalid type: sequence, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<demo::GraphType>(c.text), c.message) << c.text;
}

TEST(JsonRecord, PayloadEnumerations) {
  auto op = read_text<demo::Operation>(R"({"NodeMove":{"id":"n","position":[1,-2]}})");
  ASSERT_TRUE(op.has_value()) << op.error().message;
  const auto& move = std::get<demo::NodeMove>(*op);
  EXPECT_EQ(move.position.first, 1.0);
  EXPECT_EQ(move.position.second, -2.0);

  op = read_text<demo::Operation>(R"({"SetGraphType":{"world":null}})");
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(std::get<demo::SetGraphType>(*op).type, demo::GraphType::kWorld);
  op = read_text<demo::Operation>(R"({"NodeRemove":"n1"})");
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(std::get<demo::NodeRemove>(*op).id, "n1");

  const Case cases[] = {
      {R"("NodeRemove")", "invalid type: unit variant, expected newtype variant"},
      {R"("NodeMove")", "invalid type: unit variant, expected struct variant"},
      {R"({"NodeRemove":{"id":"n"}})", "invalid type: map, expected a string"},
      {R"({"NodeMove":["n",[0,0]]})", "invalid type: sequence, expected struct variant"},
      {R"({"NodeMove":{"id":"n","position":[0]}})", "invalid length 1, expected a tuple of size 2"},
      {R"({"NodeMove":{"id":"n","position":[0,1,2]}})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"NodeMove":{"id":"n","position":[0,"1"]}})", "invalid type: string \"1\", expected f64"},
      {R"({"NodeMove":{"id":"n"}})", "missing field `position`"},
      {R"({"NodeAdd":{},"NodeRemove":"x"})", "invalid value: map, expected map with a single key"},
      {R"({"Nope":1})",
       "unknown variant `Nope`, expected one of `NodeMove`, `SetGraphType`, "
       "`NodeRemove`"},
      {R"({"SetGraphType":"wrld"})",
       "unknown variant `wrld`, expected one of `generic`, `world`, `agent`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<demo::Operation>(c.text), c.message) << c.text;

  auto pin = read_text<demo::PinType>(R"({"wildcard":3})");
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(std::get<demo::Wildcard>(*pin).index, 3);
  EXPECT_TRUE(std::holds_alternative<demo::Flow>(*read_text<demo::PinType>(R"("flow")")));
  EXPECT_EQ(error_of<demo::PinType>(R"({"wildcard":256})"),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of<demo::PinType>(R"({"wildcard":-1})"),
            "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(error_of<demo::PinType>(R"({"wildcard":1.5})"),
            "invalid type: floating point `1.5`, expected u8");
  EXPECT_EQ(error_of<demo::PinType>(R"({"wildcard":"0"})"),
            "invalid type: string \"0\", expected u8");
}

TEST(JsonRecord, UnknownVariantListings) {
  std::vector<std::string_view> none;
  std::vector<std::string_view> one = {"a"};
  std::vector<std::string_view> two = {"a", "b"};
  EXPECT_EQ(json_unknown_variant("x", none).message, "unknown variant `x`, there are no variants");
  EXPECT_EQ(json_unknown_variant("x", one).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(json_unknown_variant("x", two).message, "unknown variant `x`, expected `a` or `b`");
}

// Messages quote at most a few hundred bytes of what they read, cut on a character.
TEST(JsonRecord, LongInputIsQuotedInPart) {
  const std::string big = "\u00e9" + std::string(200'000, 'a');
  const std::string type_error = json_invalid_type(Json(big), "f64").message;
  EXPECT_LT(type_error.size(), 400u);
  EXPECT_TRUE(type_error.starts_with("invalid type: string \"\u00e9aaa")) << type_error;
  EXPECT_TRUE(type_error.ends_with("\"... (200002 bytes), expected f64")) << type_error;
  // Cut inside a two-byte character: the excerpt stops before it.
  const std::string odd = std::string(255, 'b') + "\u00e9" + std::string(10, 'c');
  EXPECT_EQ(quoted_excerpt(odd), std::string(255, 'b'));
  EXPECT_EQ(quoted_excerpt("short"), "short");
  std::vector<std::string_view> one = {"a"};
  EXPECT_LT(json_unknown_variant(big, one).message.size(), 400u);
  // Short strings are quoted whole, as before.
  EXPECT_EQ(json_invalid_type(Json("x"), "f64").message, "invalid type: string \"x\", expected f64");
}

TEST(JsonRecord, ScalarsListsMaps) {
  EXPECT_EQ(*read_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(error_of<std::int64_t>("18446744073709551615"),
            "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(*read_text<std::int8_t>("-128"), -128);
  EXPECT_EQ(error_of<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(*read_text<double>("3"), 3.0);
  EXPECT_EQ(*read_text<double>("-3"), -3.0);
  EXPECT_EQ(error_of<double>("\"3\""), "invalid type: string \"3\", expected f64");
  EXPECT_EQ(error_of<bool>("\"true\""), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(error_of<std::string>("5"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(*read_text<std::optional<std::string>>("null"), std::nullopt);

  // Values built in code hold non-negative signed integers; they read as integers too.
  Json built = 7;
  EXPECT_EQ(*from_json_value<std::uint8_t>(built), 7);

  auto list = read_text<std::vector<demo::Socket>>(R"([["a","b",null,"c",null]])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 1u);
  EXPECT_TRUE(read_text<std::vector<std::string>>("[]")->empty());
  EXPECT_EQ(error_of<std::vector<std::string>>(R"(["a",1])"),
            "invalid type: integer `1`, expected a string");

  auto map = read_text<std::unordered_map<std::string, std::uint32_t>>(R"({"a":1,"b":2})");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("b"), 2u);
  using JsonMap = std::map<std::string, Json>;
  using TextMap = std::map<std::string, std::string>;
  using Triple = std::array<double, 3>;
  EXPECT_EQ(error_of<JsonMap>("[]"), "invalid type: sequence, expected a map");
  EXPECT_EQ(error_of<TextMap>(R"({"a":"x","b":null})"), "invalid type: null, expected a string");

  EXPECT_EQ(error_of<Triple>("[1,2]"), "invalid length 2, expected an array of length 3");
  auto triple = read_text<std::tuple<std::uint8_t, std::string, bool>>(R"([1,"a",true])");
  ASSERT_TRUE(triple.has_value());
  EXPECT_EQ(std::get<1>(*triple), "a");
}

TEST(JsonRecord, Untagged) {
  EXPECT_EQ(std::get<std::uint32_t>(*read_text<demo::Number>("5")), 5u);
  EXPECT_EQ(std::get<std::string>(*read_text<demo::Number>("\"five\"")), "five");
  EXPECT_EQ(error_of<demo::Number>("[]"), "data did not match any variant of untagged enum Number");
}

TEST(JsonRecord, InternallyTagged) {
  auto shape = read_text<demo::Shape>(R"({"hx":1,"type":"cuboid","hy":2.5})");
  ASSERT_TRUE(shape.has_value()) << shape.error().message;
  EXPECT_EQ(std::get<demo::Cuboid>(*shape).hy, 2.5);
  shape = read_text<demo::Shape>(R"(["ball",3])");
  ASSERT_TRUE(shape.has_value()) << shape.error().message;
  EXPECT_EQ(std::get<demo::Ball>(*shape).radius, 3.0);

  const Case cases[] = {
      {R"({"radius":1})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"cone"})", "unknown variant `cone`, expected `ball` or `cuboid`"},
      {R"({"type":"ball"})", "missing field `radius`"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"("ball")", "invalid type: string \"ball\", expected internally tagged enum Shape"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<demo::Shape>(c.text), c.message) << c.text;
}

TEST(JsonRecord, RepeatedKeysFromValueAndFromText) {
  // Through a parsed value the later key wins silently.
  auto t = read_text<demo::TypeSpec>(R"({"type":"a","label":"first","label":"second"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->label, "second");

  // Straight from text a repeated field fails, wherever the record sits.
  auto direct = from_json_text<demo::TypeSpec>(R"({"type":"a","label":"x","label":"y"})");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message, "duplicate field `label`");
  auto nested = from_json_text<demo::Table>(R"({"types":[{"type":"a","type":"b"}]})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message, "duplicate field `type`");
  // The duplicate is found before the repeated value is read.
  auto bad_value = from_json_text<demo::TypeSpec>(R"({"type":"a","special":true,"special":7})");
  ASSERT_FALSE(bad_value.has_value());
  EXPECT_EQ(bad_value.error().message, "duplicate field `special`");

  // Unknown keys may repeat; JSON values and maps inside keep the later value.
  auto ok = from_json_text<demo::Table>(
      R"({"types":[],"skip":1,"skip":2,"extras":{"k":{"a":1,"a":2},"k":{"b":[{"c":1,"c":3}]}}})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(write_json(ok->extras.at("k")), R"({"b":[{"c":3}]})");

  // Text mode rules of the parse still hold.
  auto trailing = from_json_text<demo::Table>(R"({"types":[]} x)");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().message, "trailing characters at line 1 column 14");
  EXPECT_TRUE(from_json_text<demo::Table>("{\"types\":[]}\n\t ").has_value());
  auto missing = from_json_text<demo::Table>(R"({"extras":{}})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `types`");
}

TEST(JsonRecord, FailedReadLeavesNoPartialRecord) {
  // A failure in the last list element fails the whole list.
  auto r = read_text<std::vector<demo::TypeSpec>>(R"([{"type":"a"},{"type":"b"},{"label":"c"}])");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "missing field `type`");
}

}  // namespace
}  // namespace exec_graph_toolbox

namespace exec_graph_toolbox {
namespace {

TEST(JsonRecordFloats, NarrowingBeyondTheFloatRangeGivesInfinity) {
  struct Case {
    const char* text;
    float expected;
  };
  const Case cases[] = {
      {"1e300", std::numeric_limits<float>::infinity()},
      {"-1e300", -std::numeric_limits<float>::infinity()},
      {"1.5", 1.5f},
      {"3", 3.0f},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    auto read = from_json_value<float>(std::move(*value));
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace exec_graph_toolbox
