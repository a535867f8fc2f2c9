#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "exec_graph_runner/geometry/geometry.hpp"
#include "exec_graph_toolbox/json.hpp"

namespace {

using namespace exec_graph_runner::geom::types;
using Json = nlohmann::ordered_json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
std::string read_error(const char* text) {
  auto r = geom_from_json<T>(Json::parse(text));
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message;
}

TEST(GeometryForms, DebugText) {
  EXPECT_EQ(geom_debug(Vec2{1, -2.5}), "Vec2 { x: 1.0, y: -2.5 }");
  EXPECT_EQ(geom_debug(Bivec2{}), "Bivec2 { xy: 0.0 }");
  EXPECT_EQ(geom_debug(Bivec3{1, 2, 3}), "Bivec3 { yz: 1.0, zx: 2.0, xy: 3.0 }");
  EXPECT_EQ(geom_debug(Rotor3{0.1, -0.0, kNaN, std::numeric_limits<double>::infinity()}),
            "Rotor3 { s: 0.1, yz: -0.0, zx: NaN, xy: inf }");
  EXPECT_EQ(geom_debug(Vec4{1e200, -1e-7, 1e15, 0.30000000000000004}),
            "Vec4 { x: 1e200, y: -1e-7, z: 1000000000000000.0, w: 0.30000000000000004 }");
}

TEST(GeometryForms, WritesObjectsInComponentOrder) {
  EXPECT_EQ(geom_to_json(Vec2{1, 2}).dump(), R"({"x":1.0,"y":2.0})");
  EXPECT_EQ(geom_to_json(Bivec3{1, 2, 3}).dump(), R"({"yz":1.0,"zx":2.0,"xy":3.0})");
  EXPECT_EQ(geom_to_json(Rotor3{}).dump(), R"({"s":0.0,"yz":0.0,"zx":0.0,"xy":0.0})");
  const Json with_nan = geom_to_json(Vec2{kNaN, 1});
  EXPECT_EQ(with_nan.dump(), R"({"x":null,"y":1.0})");
  EXPECT_EQ(geom_from_json<Vec2>(with_nan).error().message, "invalid type: null, expected f64");
}

TEST(GeometryForms, ReadsMapAndSequenceForms) {
  EXPECT_EQ(geom_from_json<Vec2>(Json::parse(R"({"x": 1, "y": 2})")).value(), (Vec2{1, 2}));
  EXPECT_EQ(geom_from_json<Vec2>(Json::parse(R"({"y": 2, "x": 1, "extra": "abc"})")).value(),
            (Vec2{1, 2}));
  EXPECT_EQ(geom_from_json<Vec2>(Json::parse("[1, 2.5]")).value(), (Vec2{1, 2.5}));
  EXPECT_EQ(geom_from_json<Vec2>(Json::parse("[-1, 18446744073709551615]")).value(),
            (Vec2{-1, 18446744073709551615.0}));
  EXPECT_EQ(geom_from_json<Bivec3>(Json::parse(R"({"yz": 1, "zx": 2, "xy": 3})")).value(),
            (Bivec3{1, 2, 3}));
  EXPECT_EQ(geom_from_json<Rotor3>(Json::parse("[0.5, 0, 0, 0.5]")).value(),
            (Rotor3{0.5, 0, 0, 0.5}));
  EXPECT_EQ(geom_from_json<Bivec2>(Json::parse("[-4]")).value(), (Bivec2{-4}));
  for (const Vec4 v : {Vec4{1, -2, 3.25, 1e-300}, Vec4{}}) {
    EXPECT_EQ(geom_from_json<Vec4>(Json::parse(geom_to_json(v).dump())).value(), v);
  }
}

TEST(GeometryForms, ReadingErrors) {
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {read_error<Vec2>(R"({"x": 1})"), "missing field `y`"},
      {read_error<Vec2>(R"({"X": 1, "x ": 2})"), "missing field `x`"},
      {read_error<Bivec3>(R"({"yz": 1, "xz": 2, "xy": 3})"), "missing field `zx`"},
      {read_error<Vec2>("[1]"), "invalid length 1, expected struct Vec2 with 2 elements"},
      {read_error<Bivec2>("[]"), "invalid length 0, expected struct Bivec2 with 1 element"},
      {read_error<Rotor3>("[1, 2]"), "invalid length 2, expected struct Rotor3 with 4 elements"},
      {read_error<Vec2>("[1, 2, 3]"), "invalid length 3, expected fewer elements in array"},
      {read_error<Vec2>(R"("1,2")"), R"(invalid type: string "1,2", expected struct Vec2)"},
      {read_error<Vec3>("null"), "invalid type: null, expected struct Vec3"},
      {read_error<Rotor2>("true"), "invalid type: boolean `true`, expected struct Rotor2"},
      {read_error<Vec4>("-3"), "invalid type: integer `-3`, expected struct Vec4"},
      {read_error<Vec4>("1.5"), "invalid type: floating point `1.5`, expected struct Vec4"},
      {read_error<Vec2>(R"({"x": "a", "y": 2})"), R"(invalid type: string "a", expected f64)"},
      {read_error<Vec2>(R"([1, [2]])"), "invalid type: sequence, expected f64"},
      {read_error<Vec2>(R"({"x": {}, "y": 2})"), "invalid type: map, expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // Only values parsed to keep repeated keys can offer one twice.
  auto twice = exec_graph_toolbox::parse_json_keep_repeated_keys(R"({"x": 1, "y": 2, "x": 3})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(geom_from_json<Vec2>(*twice).error().message, "duplicate field `x`");
  auto merged = exec_graph_toolbox::parse_json(R"({"x": 1, "y": 2, "x": 3})");
  EXPECT_EQ(geom_from_json<Vec2>(*merged).value(), (Vec2{3, 2}));
}

TEST(GeometryForms, FieldTable) {
  Rotor3 r{1, 2, 3, 4};
  EXPECT_EQ(geom_field_count<Bivec2>, 1u);
  EXPECT_EQ(geom_field_count<Rotor3>, 4u);
  EXPECT_EQ(*geom_field(r, std::size_t{3}), 4.0);  // xy
  EXPECT_EQ(geom_field(r, std::size_t{4}), nullptr);
  EXPECT_EQ(geom_field(r, "xz"), nullptr);
  EXPECT_EQ(geom_field(Vec2{}, "X"), nullptr);
  *geom_field(r, "zx") = 9;
  EXPECT_EQ(r.zx, 9.0);
  EXPECT_EQ(Rotor3{}, (Rotor3{0, 0, 0, 0}));
}

}  // namespace
