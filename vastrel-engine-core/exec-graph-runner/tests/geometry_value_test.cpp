#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec_graph_runner/geometry/geometry.hpp"

namespace {

using namespace exec_graph_runner;
using namespace exec_graph_runner::geom::types;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An enumeration value with any variant name and fields, as a dynamic enum would offer it.
struct TestEnum {
  std::string variant;
  std::vector<Data> fields;
};

}  // namespace

template <>
struct exec_graph_runner::ValueType<TestEnum> {
  static constexpr std::string_view type_path = "tests::TestEnum";
  static constexpr ReflectKind kind = ReflectKind::Enum;
  static constexpr bool dynamic = true;
  static std::string_view variant_name(const TestEnum& v) { return v.variant; }
  static std::size_t len(const TestEnum& v) { return v.fields.size(); }
  static DataRef at(const TestEnum& v, std::size_t i) {
    return i < v.fields.size() ? v.fields[i].ref() : DataRef{};
  }
  static void debug(const TestEnum& v, std::string& out, bool) { out += v.variant; }
  static std::optional<bool> partial_eq(const TestEnum&, DataRef) { return std::nullopt; }
  static Data clone(const TestEnum& v) {
    TestEnum copy{v.variant, {}};
    for (const Data& f : v.fields) copy.fields.push_back(f.clone());
    return Data::make(std::move(copy));
  }
  static std::optional<ApplyError> try_apply(TestEnum&, DataRef) { return std::nullopt; }
  static Data from_reflect(DataRef) { return {}; }
};

namespace {

// A dynamic structure with the given fields, in order.
template <class... Fields>
Data record(Fields&&... fields) {
  DynamicStruct s;
  (s.fields.emplace_back(std::string(fields.first), std::move(fields.second)), ...);
  return Data::make(std::move(s));
}
std::pair<const char*, Data> f(const char* name, double value) { return {name, Data::make(value)}; }
template <class T>
std::pair<const char*, Data> f(const char* name, T value) {
  return {name, Data::make(std::move(value))};
}

Data variant(std::string name) { return Data::make(TestEnum{std::move(name), {}}); }
Data variant(std::string name, Data field) {
  TestEnum e{std::move(name), {}};
  e.fields.push_back(std::move(field));
  return Data::make(std::move(e));
}

TEST(GeometryValue, IdentityAndDebugForm) {
  const Data v = Data::make(Vec2{1, -2.5});
  EXPECT_TRUE(v.is<Vec2>());
  EXPECT_FALSE(v.is<Vec3>());
  EXPECT_EQ(v.type_path(), "exec_graph_runner::geom::types::Vec2");
  EXPECT_EQ(v.debug_text(), "Vec2 { x: 1.0, y: -2.5 }");
  EXPECT_EQ(Data::make(Bivec2{}).debug_text(), "Bivec2 { xy: 0.0 }");

  const TypeTable* t = type_table<Bivec3>();
  EXPECT_EQ(t->short_path(), "Bivec3");
  EXPECT_EQ(t->bare_name(), "Bivec3");
  EXPECT_EQ(t->module_path(), "exec_graph_runner::geom::types");
  EXPECT_EQ(t->package_name(), "exec_graph_runner");
  EXPECT_FALSE(type_id_of<Vec2>() == type_id_of<std::optional<Vec2>>());
  EXPECT_FALSE(type_id_of<Vec2>() == type_id_of<std::vector<Vec2>>());
  EXPECT_FALSE(type_id_of<Vec2>() == type_id_of<Rotor2>());

  const TypeInfo& info = t->type_info();
  EXPECT_EQ(info.kind, ReflectKind::Struct);
  EXPECT_EQ(info.type_path, "exec_graph_runner::geom::types::Bivec3");
  ASSERT_EQ(info.fields.size(), 3u);
  EXPECT_EQ(info.fields[1].name, "zx");
  EXPECT_EQ(info.fields[1].index, 1u);
  EXPECT_EQ(info.fields[1].type->type_path(), "f64");
}

TEST(GeometryValue, StructuralEquality) {
  const Data a = Data::make(Vec2{1, 2});
  struct Case {
    const char* what;
    Data other;
    bool equal;
  };
  Case cases[] = {
      {"reordered fields", record(f("y", 2.0), f("x", 1.0)), true},
      {"extra field", record(f("x", 1.0), f("y", 2.0), f("z", 0.0)), false},
      {"missing field", record(f("x", 1.0)), false},
      {"integer field", record(f("x", 1.0), f("y", std::int64_t{2})), false},
      {"other name", record(f("x", 1.0), f("Y", 2.0)), false},
      {"different value", record(f("x", 1.0), f("y", 3.0)), false},
      {"concrete", Data::make(Vec2{1, 2}), true},
      {"not a structure", Data::make(1.0), false},
  };
  for (auto& c : cases) EXPECT_EQ(a.ref().partial_eq(c.other), std::optional(c.equal)) << c.what;

  const Data nan = Data::make(Vec2{kNaN, 0});
  EXPECT_EQ(nan.ref().partial_eq(nan), std::optional(false));
  EXPECT_EQ(Data::make(Vec2{0.0, 1}).ref().partial_eq(Data::make(Vec2{-0.0, 1})),
            std::optional(true));
}

TEST(GeometryValue, FieldViews) {
  const Rotor3 r{1, 2, 3, 4};
  const DataRef ref = DataRef::of(r);
  EXPECT_EQ(ref.field_count(), 4u);
  EXPECT_EQ(*ref.field_at(3).downcast_ref<double>(), 4.0);
  EXPECT_EQ(ref.field_name_at(3), "xy");
  EXPECT_TRUE(ref.field_name_at(4).empty());
  EXPECT_TRUE(ref.field_at(4).is_null());
  EXPECT_EQ(*ref.field("zx").downcast_ref<double>(), 3.0);
  EXPECT_TRUE(ref.field("xz").is_null());
  const Vec2 v{};
  EXPECT_TRUE(DataRef::of(v).field("X").is_null());
  EXPECT_TRUE(DataRef::of(v).field_name_at(2).empty());
  EXPECT_EQ(DataRef::of(Bivec2{}).field_count(), 1u);
}

TEST(GeometryValue, TryApply) {
  Vec2 v{1, 2};
  EXPECT_EQ(try_apply_value(v, record(f("x", 5.0))), std::nullopt);
  EXPECT_EQ(v, (Vec2{5, 2}));
  EXPECT_EQ(try_apply_value(v, record(f("z", 7.0))), std::nullopt);
  EXPECT_EQ(v, (Vec2{5, 2}));

  v = {1, 2};
  auto err = try_apply_value(v, record(f("x", 5.0), f("y", std::string("a")), f("x", 9.0)));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, ApplyError::Kind::MismatchedTypes);
  EXPECT_EQ(err->first, "alloc::string::String");
  EXPECT_EQ(err->second, "f64");
  EXPECT_EQ(v, (Vec2{5, 2}));  // written before the failure, nothing after it

  for (const Data& other : {Data::make(1.0), Data::make(DynamicList{}), variant("None")}) {
    Vec3 w{1, 2, 3};
    auto e = try_apply_value(w, other);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, ApplyError::Kind::MismatchedKinds);
    EXPECT_EQ(e->second, reflect_kind_name(ReflectKind::Struct));
    EXPECT_EQ(w, (Vec3{1, 2, 3}));
  }

  Vec2 fits{};
  geom_apply(fits, record(f("y", 4.0)));
  EXPECT_EQ(fits, (Vec2{0, 4}));
  EXPECT_DEATH(geom_apply(fits, Data::make(1.0)),
               "applying to exec_graph_runner::geom::types::Vec2 failed: attempted to apply");

  // A concrete value of the same type applies component-wise too.
  Rotor3 r{};
  EXPECT_EQ(try_apply_value(r, Data::make(Rotor3{1, 2, 3, 4})), std::nullopt);
  EXPECT_EQ(r, (Rotor3{1, 2, 3, 4}));
}

TEST(GeometryValue, RebuildDefaultAndDynamicCopy) {
  const TypeTable* t3 = type_table<Vec3>();
  Data rebuilt = t3->from_reflect(record(f("y", 2.0)));
  ASSERT_TRUE(rebuilt.is<Vec3>());
  EXPECT_EQ(*rebuilt.downcast_ref<Vec3>(), (Vec3{0, 2, 0}));
  rebuilt = t3->from_reflect(record(f("x", std::int64_t{1}), f("w", 5.0)));
  EXPECT_EQ(*rebuilt.downcast_ref<Vec3>(), (Vec3{0, 0, 0}));
  EXPECT_TRUE(t3->from_reflect(Data::make(DynamicList{})).is_null());
  EXPECT_TRUE(t3->from_reflect(Data::make(1.0)).is_null());

  Data zero = type_table<Rotor2>()->default_value();
  ASSERT_TRUE(zero.is<Rotor2>());
  EXPECT_EQ(*zero.downcast_ref<Rotor2>(), (Rotor2{0, 0}));

  const Data b = Data::make(Bivec3{1, 2, 3});
  Data copy = b.ref().clone_value();
  EXPECT_FALSE(copy.is<Bivec3>());
  ASSERT_TRUE(copy.table()->is_dynamic());
  ASSERT_EQ(copy.ref().field_count(), 3u);
  const char* names[] = {"yz", "zx", "xy"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(copy.ref().field_name_at(i), names[i]);
    EXPECT_EQ(*copy.ref().field_at(i).downcast_ref<double>(), static_cast<double>(i + 1));
  }
  ASSERT_NE(copy.ref().represented_type(), nullptr);
  EXPECT_EQ(copy.ref().represented_type()->type_path(), "exec_graph_runner::geom::types::Bivec3");
  EXPECT_EQ(*type_table<Bivec3>()->from_reflect(copy).downcast_ref<Bivec3>(), (Bivec3{1, 2, 3}));
  EXPECT_EQ(b.ref().partial_eq(copy), std::optional(true));
}

TEST(GeometryValue, SerialisedForms) {
  const TypeTable* t = type_table<Bivec3>();
  const Bivec3 b{1, 2, 3};
  EXPECT_EQ(t->to_json(&b).value().dump(), R"({"yz":1.0,"zx":2.0,"xy":3.0})");
  Result<Data> read = t->from_json(Json::parse("[1, 2, 3]"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read->downcast_ref<Bivec3>(), b);
  EXPECT_EQ(t->from_json(Json::parse(R"("1,2")")).error().message,
            "invalid type: string \"1,2\", expected struct Bivec3");

  EXPECT_EQ(geom_serialize_any<Vec2>(record(f("y", 2.0), f("x", 1.0))).value().dump(),
            R"({"x":1.0,"y":2.0})");
  const Vec2 v{3, 4};
  EXPECT_EQ(geom_serialize_any<Vec2>(DataRef::of(v)).value().dump(), R"({"x":3.0,"y":4.0})");

  const TypeTable* opt = type_table<std::optional<Vec2>>();
  const std::optional<Vec2> none;
  EXPECT_TRUE(opt->to_json(&none).value().is_null());
  EXPECT_TRUE(
      opt->from_json(Json(nullptr)).value().downcast_ref<std::optional<Vec2>>()->has_value() ==
      false);
  EXPECT_EQ(opt->from_json(Json::parse(R"({"x": 1, "y": 2})"))
                .value()
                .downcast_ref<std::optional<Vec2>>()
                ->value(),
            (Vec2{1, 2}));

  Result<Data> list =
      type_table<std::vector<Rotor2>>()->from_json(Json::parse("[[1, 2], {\"s\": 3, \"xy\": 4}]"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list->downcast_ref<std::vector<Rotor2>>(), (std::vector<Rotor2>{{1, 2}, {3, 4}}));
}

TEST(GeometryOption, Update) {
  using Opt = std::optional<Vec2>;
  struct Case {
    const char* what;
    Opt target;
    Data offered;
    Opt want;
    std::optional<ApplyError> error;
  };
  const std::string vec2 = "exec_graph_runner::geom::types::Vec2";
  const std::string option = std::string(type_table<Opt>()->type_path());
  Case cases[] = {
      {"none onto none", Opt{}, variant("None"), Opt{}, std::nullopt},
      {"some into none", Opt{}, variant("Some", record(f("x", 1.0), f("y", 2.0))), Vec2{1, 2},
       std::nullopt},
      {"partial some into none", Opt{}, variant("Some", record(f("y", 2.0))), Vec2{0, 2},
       std::nullopt},
      {"some onto some", Vec2{1, 2}, variant("Some", record(f("y", 5.0))), Vec2{1, 5},
       std::nullopt},
      {"wrong field type keeps earlier writes", Vec2{1, 2},
       variant("Some", record(f("x", 3.0), f("y", 4.0f))), Vec2{3, 2},
       ApplyError{ApplyError::Kind::MismatchedTypes, "f32", "f64"}},
      {"none empties", Vec2{1, 2}, variant("None"), Opt{}, std::nullopt},
      {"some without field", Opt{}, variant("Some"), Opt{},
       ApplyError{ApplyError::Kind::MissingEnumField, "Some", ".0"}},
      {"field-less some onto some", Vec2{1, 2}, variant("Some"), Vec2{1, 2}, std::nullopt},
      {"some of a number into none", Opt{}, variant("Some", Data::make(1.0)), Opt{},
       ApplyError{ApplyError::Kind::MismatchedTypes, "f64", vec2}},
      {"some of a number onto some", Vec2{1, 2}, variant("Some", Data::make(1.0)), Vec2{1, 2},
       ApplyError{ApplyError::Kind::MismatchedKinds,
                  std::string(reflect_kind_name(ReflectKind::Opaque)),
                  std::string(reflect_kind_name(ReflectKind::Struct))}},
      {"unknown variant", Vec2{1, 2}, variant("Maybe"), Vec2{1, 2},
       ApplyError{ApplyError::Kind::UnknownVariant, option, "Maybe"}},
      {"case matters", Opt{}, variant("some", record(f("x", 1.0))), Opt{},
       ApplyError{ApplyError::Kind::UnknownVariant, option, "some"}},
      {"structure offered", Vec2{1, 2}, record(f("x", 1.0), f("y", 2.0)), Vec2{1, 2},
       ApplyError{ApplyError::Kind::MismatchedKinds,
                  std::string(reflect_kind_name(ReflectKind::Struct)),
                  std::string(reflect_kind_name(ReflectKind::Enum))}},
      {"number offered", Opt{}, Data::make(2.0), Opt{},
       ApplyError{ApplyError::Kind::MismatchedKinds,
                  std::string(reflect_kind_name(ReflectKind::Opaque)),
                  std::string(reflect_kind_name(ReflectKind::Enum))}},
      {"concrete option", Opt{}, Data::make(Opt{Vec2{7, 8}}), Vec2{7, 8}, std::nullopt},
  };
  for (auto& c : cases) {
    Opt target = c.target;
    EXPECT_EQ(try_apply_value(target, c.offered), c.error) << c.what;
    EXPECT_EQ(target, c.want) << c.what;
  }
  EXPECT_EQ(ApplyError(ApplyError::Kind::MissingEnumField, "Some", ".0").message(),
            "enum variant `Some` doesn't have a field named `.0`");
  Opt target = Vec2{};
  EXPECT_EQ(try_apply_value(target, variant("Maybe"))->message(),
            "variant with name `Maybe` does not exist on enum `" + option + "`");

  // Rotor3 names: a reversed "xz" is skipped.
  std::optional<Rotor3> rotor = Rotor3{1, 2, 3, 4};
  EXPECT_EQ(try_apply_value(rotor, variant("Some", record(f("xz", 9.0), f("s", 5.0)))),
            std::nullopt);
  EXPECT_EQ(rotor, (Rotor3{5, 2, 3, 4}));
}

TEST(GeometryOption, Rebuild) {
  using Rebuilt = std::optional<std::optional<Vec3>>;
  const TypeTable* t = type_table<std::optional<Vec3>>();
  auto rebuilt = [&](const Data& source) -> Rebuilt {
    Data d = t->from_reflect(source);
    if (d.is_null()) return std::nullopt;
    return *d.downcast_ref<std::optional<Vec3>>();
  };
  EXPECT_EQ(rebuilt(variant("None")), Rebuilt(std::in_place));
  EXPECT_EQ(rebuilt(variant("Some", record(f("z", 3.0)))), Rebuilt(std::in_place, Vec3{0, 0, 3}));
  EXPECT_EQ(rebuilt(variant("Maybe")), std::nullopt);
  EXPECT_EQ(rebuilt(variant("Some")), std::nullopt);
  EXPECT_EQ(rebuilt(variant("Some", Data::make(1.0))), std::nullopt);
  EXPECT_EQ(rebuilt(record(f("x", 1.0))), std::nullopt);
  EXPECT_EQ(rebuilt(Data::make(std::optional<Vec3>(Vec3{1, 2, 3}))),
            Rebuilt(std::in_place, Vec3{1, 2, 3}));
  Data none = t->default_value();
  ASSERT_TRUE(none.is<std::optional<Vec3>>());
  EXPECT_FALSE(none.downcast_ref<std::optional<Vec3>>()->has_value());
}

}  // namespace
