// Geometry values read from JSON and taken from reflected values, as the registry's
// deserialisation and the array forms use them.

#include <gtest/gtest.h>

#include "exec_graph_runner/geometry/geometry.hpp"
#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_runner {
namespace {

using namespace geom::types;

template <class T>
Result<T> read(std::string_view text) {
  return geom_from_json<T>(exec_graph_toolbox::parse_json(text).value());
}

TEST(BuiltinGeometryJson, ObjectAndArrayForms) {
  EXPECT_EQ(read<Vec2>(R"({"x": 1, "y": 2.5})").value(), (Vec2{1.0, 2.5}));
  EXPECT_EQ(read<Vec2>(R"({"y": 2.5, "x": 1})").value(), (Vec2{1.0, 2.5}));
  EXPECT_EQ(read<Vec2>(R"({"x": 1, "y": 2, "z": 3})").value(), (Vec2{1.0, 2.0}));
  EXPECT_EQ(read<Rotor3>("[0.5, 0, 0, 0.5]").value(), (Rotor3{0.5, 0, 0, 0.5}));
  EXPECT_EQ(read<Rotor2>(R"({"s": 1, "xy": 0})").value(), (Rotor2{1.0, 0.0}));
  EXPECT_EQ(read<Bivec2>(R"({"xy": 9007199254740993})").value().xy, 9007199254740992.0);
  struct Case {
    Result<Vec2> got;
    const char* want;
  };
  const Case cases[] = {
      {read<Vec2>(R"({"x": 1})"), "missing field `y`"},
      {read<Vec2>(R"({"X": 1, "y": 2})"), "missing field `x`"},
      {read<Vec2>(R"({"x": "1", "y": 2})"), R"(invalid type: string "1", expected f64)"},
      {read<Vec2>(R"({"x": null, "y": 2})"), "invalid type: null, expected f64"},
      {read<Vec2>("true"), "invalid type: boolean `true`, expected struct Vec2"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.want;
    EXPECT_EQ(c.got.error().message, c.want);
  }
}

template <class T>
std::optional<T> take(const Data& value) {
  Data rebuilt = type_table<T>()->from_reflect(value);
  if (rebuilt.is_null()) return std::nullopt;
  return *rebuilt.downcast_ref<T>();
}

TEST(BuiltinGeometryReflect, StructuresAreReadFieldByFieldOthersRefused) {
  EXPECT_EQ(take<Vec2>(Data::make(Vec2{1, 2})), (Vec2{1, 2}));
  EXPECT_EQ(take<Vec2>(Data::make(Vec3{1, 2, 3})), (Vec2{1, 2}));
  EXPECT_EQ(take<Vec3>(Data::make(Vec2{1, 2})), (Vec3{1, 2, 0}));
  EXPECT_EQ(take<Rotor2>(Data::make(Bivec2{3})), (Rotor2{0, 3}));
  DynamicStruct only_x;
  only_x.insert("x", Data::make(1.5));
  EXPECT_EQ(take<Vec2>(Data::make(std::move(only_x))), (Vec2{1.5, 0}));
  EXPECT_EQ(take<Rotor3>(Data::make(DynamicStruct{})), (Rotor3{0, 0, 0, 0}));
  DynamicStruct mistyped;
  mistyped.insert("x", Data::make(std::int64_t{1}));
  mistyped.insert("y", Data::make(2.0));
  mistyped.insert("X", Data::make(7.0));
  EXPECT_EQ(take<Vec2>(Data::make(std::move(mistyped))), (Vec2{0, 2}));
  EXPECT_EQ(take<Bivec2>(Data::make(1.0)), std::nullopt);
  EXPECT_EQ(take<Vec2>(Data::make(std::vector<double>{1, 2})), std::nullopt);
}

}  // namespace
}  // namespace exec_graph_runner
