#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "exec_graph_runner/geometry/geometry.hpp"
#include "exec_graph_runner/geometry/geometry_value.hpp"
#include "exec_graph_runner/registration/data_type_registration.hpp"
#include "exec_graph_runner/registration/trait_registration.hpp"
#include "exec_graph_runner/values/connector_values.hpp"
#include "exec_graph_runner/values/json_value.hpp"
#include "exec_graph_runner/values/text.hpp"
#include "fake_node_context.hpp"
#include "registration_test_support.hpp"

namespace exec_graph_runner {
namespace {

using namespace registration;
using testing::filled_type_registry;
using testing::scalar_named;

class RegisteredTypes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registry_ = new Registry(filled_type_registry()); }
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
  }
  static const Registry& reg() { return *registry_; }

  static std::set<std::string> traits_of(std::string_view name) {
    ScalarDataTypeId id = scalar_named(reg(), name);
    const auto& set = exec_graph_toolbox::registry_type_traits(reg().types(), id);
    return {set.begin(), set.end()};
  }

  static Registry* registry_;
};
Registry* RegisteredTypes::registry_ = nullptr;

TEST_F(RegisteredTypes, IndicesFollowRegistrationOrder) {
  const char* names[] = {
      "boolean",      "string",        "text",          "uuid",   "u8",   "i8",       "u16",
      "i16",          "u32",           "i32",           "u64",    "i64",  "u128",     "i128",
      "f32",          "f64",           "var_name",      "json",   "vec2", "vec3",     "vec4",
      "bivec2",       "bivec3",        "rotor2",        "rotor3", "task", "ros2_qos", "ros2_topic",
      "ros2_service", "mavlink_frame", "mavlink_header"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(scalar_named(reg(), names[i]), i + 1) << names[i];
  }
  EXPECT_EQ(reg().types().types.size(), 31u);
}

TEST_F(RegisteredTypes, TraitSetsPerType) {
  const std::set<std::string> base = {"Default", "Serialize", "Deserialize"};
  auto with = [&](std::initializer_list<const char*> extra) {
    std::set<std::string> out = base;
    out.insert(extra.begin(), extra.end());
    return out;
  };
  struct Case {
    const char* name;
    std::set<std::string> traits;
  };
  const std::vector<Case> cases = {
      {"boolean", with({"ToString", "Eq", "Ord"})},
      {"string", with({"ToString", "Eq", "Ord"})},
      {"text", with({"ToString", "Eq"})},
      {"uuid", base},
      {"u8", with({"ToString", "Eq", "Ord", "Lerp"})},
      {"i128", with({"ToString", "Eq", "Ord", "Lerp"})},
      {"f32", with({"ToString", "Eq", "Ord", "Lerp", "NaN"})},
      {"f64", with({"ToString", "Eq", "Ord", "Lerp", "NaN"})},
      {"var_name", with({"ToString", "Eq"})},
      {"json", with({"ToString", "Eq"})},
      {"vec2", with({"ToString", "Eq", "Lerp"})},
      {"bivec3", with({"ToString", "Eq", "Lerp"})},
      {"rotor2", with({"ToString", "Eq", "Slerp"})},
      {"rotor3", with({"ToString", "Eq", "Slerp"})},
      {"task", with({"ToString", "Eq"})},
      {"ros2_qos", with({"Eq"})},
      {"ros2_topic", with({"ToString", "Eq"})},
      {"ros2_service", with({"ToString", "Eq"})},
      {"mavlink_frame", base},
      {"mavlink_header", with({"Eq"})},
  };
  for (const Case& c : cases) EXPECT_EQ(traits_of(c.name), c.traits) << c.name;
}

TEST_F(RegisteredTypes, OperatorRecordsSitOnTheValueTypeRegistration) {
  const TypeRegistration* reg_u8 = reg().reflection_registration(type_id_of<std::uint8_t>());
  ASSERT_NE(reg_u8, nullptr);
  const ReflectEq* eq = reg_u8->get<ReflectEq>();
  ASSERT_NE(eq, nullptr);
  Data a = Data::make<std::uint8_t>(3);
  Data b = Data::make<std::uint16_t>(3);
  ASSERT_FALSE(eq->eq(a, b).has_value());
  EXPECT_EQ(eq->eq(a, b).error().message, "invalid type");
  EXPECT_EQ(reg_u8->get<ReflectCheckNaN>(), nullptr);

  const TypeRegistration* reg_task = reg().reflection_registration(type_id_of<connector::TaskId>());
  ASSERT_NE(reg_task, nullptr);
  const ReflectToString* text = reg_task->get<ReflectToString>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text->to_string(Data::make(connector::TaskId{"t1"})), "t1");
  EXPECT_EQ(*text->to_string(Data::make(connector::TaskId{})), "");
  // Container records are there, with no trait name.
  EXPECT_NE(reg().reflection_registration(type_id_of<std::vector<double>>()), nullptr);
  EXPECT_NE(reg().reflection_registration(type_id_of<std::optional<double>>()), nullptr);
}

TEST_F(RegisteredTypes, ThreeFormsPerDataType) {
  ScalarDataTypeId f64 = scalar_named(reg(), "f64");
  EXPECT_EQ(reg().data_type_of<double>(), concrete(f64));
  EXPECT_EQ(reg().data_type_of<std::optional<double>>(), concrete(f64, PinContainer::Option));
  EXPECT_EQ(reg().data_type_of<std::vector<double>>(), concrete(f64, PinContainer::Array));
  EXPECT_EQ(reg().type_id_of_data_type(concrete(f64, PinContainer::Array)),
            type_id_of<std::vector<double>>());
}

TEST_F(RegisteredTypes, StructureTypesGetMakeAndBreakNodes) {
  const NodeType* make = reg().get_node_docs("struct/vec2/make");
  const NodeType* broken = reg().get_node_docs("struct/vec2/break");
  ASSERT_NE(make, nullptr);
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(make->label, "Make Vec2");
  EXPECT_EQ(make->description, "Creates Vec2 from its components.");
  ASSERT_EQ(make->inputs.size(), 2u);
  EXPECT_EQ(make->inputs[0].name, "x");
  EXPECT_EQ(make->inputs[1].name, "y");
  ASSERT_EQ(make->outputs.size(), 1u);
  EXPECT_EQ(make->outputs[0].name, "Result");
  EXPECT_EQ(broken->label, "Break Vec2");
  EXPECT_EQ(broken->description, "Breaks Vec2 into its components.");
  ASSERT_EQ(broken->inputs.size(), 1u);
  EXPECT_EQ(broken->inputs[0].name, "Value");
  const std::vector<std::string_view> struct_path = {"Utilities", "Struct"};
  EXPECT_EQ(make->category.path(), struct_path);
  EXPECT_EQ(broken->category.path(), struct_path);

  Signature signature = reg().get_node_type("struct/rotor3/make")->signature(reg());
  ASSERT_EQ(signature.inputs.size(), 4u);
  EXPECT_EQ(signature.outputs.size(), 1u);
  const DataTypeDocs* docs = reg().data_type_docs_of(scalar_named(reg(), "rotor3"));
  ASSERT_NE(docs, nullptr);
  const auto* structure = std::get_if<data_type_kind::Structure>(&docs->kind);
  ASSERT_NE(structure, nullptr);
  std::vector<std::string> names;
  for (const auto& field : *structure->fields) names.push_back(field.name);
  EXPECT_EQ(names, (std::vector<std::string>{"s", "yz", "zx", "xy"}));

  const NodeType* header = reg().get_node_docs("struct/mavlink_header/make");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->label, "Make Mavlink_header");
  Signature header_break = reg().get_node_type("struct/mavlink_header/break")->signature(reg());
  ASSERT_EQ(header_break.outputs.size(), 4u);

  for (const char* name : {"u64", "text", "var_name", "task", "ros2_topic", "ros2_qos",
                           "mavlink_frame", "uuid", "json"}) {
    EXPECT_FALSE(reg().has_node_type(std::string("struct/") + name + "/make")) << name;
    EXPECT_FALSE(reg().has_node_type(std::string("struct/") + name + "/break")) << name;
    const DataTypeDocs* plain = reg().data_type_docs_of(scalar_named(reg(), name));
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(std::holds_alternative<data_type_kind::Plain>(plain->kind)) << name;
  }
}

TEST_F(RegisteredTypes, MakeAndBreakNodesRunOnNativeValues) {
  SharedRegistry shared;
  testing::FakeBuildContext build(shared);
  auto make = reg().get_node_type("struct/vec2/make")->build(build);
  ASSERT_TRUE(make.has_value());
  testing::FakeRunContext ctx(2, 1);
  ctx.set_input(0, 1.5);
  ctx.set_input(1, -2.0);
  ASSERT_TRUE((*std::get<node_instance::Sync>(*make).runner)(ctx).has_value());
  const auto* made = ctx.output_as<geom::types::Vec2>(0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->x, 1.5);
  EXPECT_EQ(made->y, -2.0);

  auto broken = reg().get_node_type("struct/vec2/break")->build(build);
  ASSERT_TRUE(broken.has_value());
  testing::FakeRunContext back(1, 2);
  back.inputs()[0] = ctx.outputs()[0].clone();
  ASSERT_TRUE((*std::get<node_instance::Sync>(*broken).runner)(back).has_value());
  ASSERT_NE(back.output_as<double>(1), nullptr);
  EXPECT_EQ(*back.output_as<double>(1), -2.0);
}

TEST_F(RegisteredTypes, DataTypeDocumentation) {
  struct Case {
    const char* name;
    Theme theme;
    DataTypeCategory category;
    const char* description;
  };
  const Case cases[] = {
      {"boolean", Theme::Red, DataTypeCategory::Primitive, "Boolean (true or false)."},
      {"i64", Theme::Lime, DataTypeCategory::Primitive, "Integer (signed 64-bit)."},
      {"f32", Theme::Green, DataTypeCategory::Primitive,
       "Floating point (single-precision, 32-bit)."},
      {"json", Theme::Red, DataTypeCategory::Other, "JSON value."},
      {"vec3", Theme::Blue, DataTypeCategory::Geometry,
       "Set of three coordinates (vector or point in 3d space)."},
      {"task", Theme::Lime, DataTypeCategory::Other, "Reference to another graph."},
      {"ros2_qos", Theme::Red, DataTypeCategory::Other,
       "Quality of Service settings for ROS2 DDS."},
      {"ros2_service", Theme::Purple, DataTypeCategory::Other, "ROS2 service name."},
      {"mavlink_frame", Theme::Gray, DataTypeCategory::Other, "Opaque MAVLink message."},
      {"mavlink_header", Theme::Red, DataTypeCategory::Other,
       "Header of a received MAVLink message."},
  };
  for (const Case& c : cases) {
    const DataTypeDocs* docs = reg().data_type_docs_of(scalar_named(reg(), c.name));
    ASSERT_NE(docs, nullptr) << c.name;
    EXPECT_EQ(docs->theme, c.theme) << c.name;
    EXPECT_EQ(docs->category, c.category) << c.name;
    EXPECT_EQ(docs->description, c.description) << c.name;
    EXPECT_EQ(docs->name, c.name);
  }
}

// ---- value implementations ----

std::string json_text(const Result<Json>& json) {
  return json ? json->dump() : "error: " + json.error().message;
}

TEST_F(RegisteredTypes, DefaultsOfTheThreeForms) {
  ScalarDataTypeId u64 = scalar_named(reg(), "u64");
  auto single = reg().default_value(concrete(u64));
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(*single->downcast_ref<std::uint64_t>(), 0u);
  auto option = reg().default_value(concrete(u64, PinContainer::Option));
  ASSERT_TRUE(option.has_value());
  EXPECT_FALSE(option->downcast_ref<std::optional<std::uint64_t>>()->has_value());
  auto array = reg().default_value(concrete(u64, PinContainer::Array));
  ASSERT_TRUE(array.has_value());
  EXPECT_TRUE(array->downcast_ref<std::vector<std::uint64_t>>()->empty());

  auto rotor = reg().default_value(concrete(scalar_named(reg(), "rotor3")));
  ASSERT_TRUE(rotor.has_value());
  EXPECT_EQ(json_text(reg().serialize_value(concrete(scalar_named(reg(), "rotor3")), *rotor)),
            R"({"s":0.0,"yz":0.0,"zx":0.0,"xy":0.0})");
}

TEST_F(RegisteredTypes, SerializeChecksTheExactForm) {
  ScalarDataTypeId u16 = scalar_named(reg(), "u16");
  Data u8_value = Data::make<std::uint8_t>(1);
  EXPECT_EQ(json_text(reg().serialize_value(concrete(u16), u8_value)), "error: wrong data type");
  Data u16_value = Data::make<std::uint16_t>(7);
  EXPECT_EQ(json_text(reg().serialize_value(concrete(u16, PinContainer::Option), u16_value)),
            "error: wrong data type");
  Data text = Data::make(Text{"x"});
  EXPECT_EQ(json_text(reg().serialize_value(concrete(scalar_named(reg(), "string")), text)),
            "error: wrong data type");
  Data topic = Data::make(connector::RosTopic{"/a"});
  EXPECT_EQ(json_text(reg().serialize_value(concrete(scalar_named(reg(), "ros2_service")), topic)),
            "error: wrong data type");
}

TEST_F(RegisteredTypes, JsonFormsTable) {
  struct Case {
    const char* type;
    PinContainer container;
    Data value;
    const char* written;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"f64", PinContainer::Single, Data::make(std::numeric_limits<double>::quiet_NaN()), "null"});
  cases.push_back(
      {"u128", PinContainer::Single, Data::make<u128>(~std::uint64_t{0}), "18446744073709551615"});
  cases.push_back({"u128", PinContainer::Single, Data::make<u128>(u128{1} << 64),
                   "error: failed to serialize"});
  cases.push_back(
      {"u8", PinContainer::Array, Data::make(std::vector<std::uint8_t>{1, 2, 3}), "[1,2,3]"});
  cases.push_back(
      {"json", PinContainer::Option, Data::make(std::optional<JsonValue>(JsonValue{})), "null"});
  cases.push_back({"task", PinContainer::Single, Data::make(connector::TaskId{}), "null"});
  cases.push_back({"task", PinContainer::Single, Data::make(connector::TaskId{"t1"}), "\"t1\""});
  cases.push_back({"ros2_topic", PinContainer::Single, Data::make(connector::RosTopic{}), "\"\""});
  cases.push_back({"ros2_qos", PinContainer::Single, Data::make(connector::QosPolicies{}), "{}"});
  cases.push_back({"mavlink_header", PinContainer::Single, Data::make(connector::MavlinkHeader{}),
                   R"({"system_id":0,"component_id":0,"message_id":0,"sequence":0})"});
  cases.push_back(
      {"mavlink_frame", PinContainer::Single, Data::make(connector::MavlinkFrameOrPayload{}),
       R"({"Payload":{"payload":{"id":0,"payload":[],"length":255,"version":"V2"},"crc_extra":0}})"});
  for (const Case& c : cases) {
    PinDataType type = concrete(scalar_named(reg(), c.type), c.container);
    EXPECT_EQ(json_text(reg().serialize_value(type, c.value)), c.written) << c.type;
  }
}

TEST_F(RegisteredTypes, ReadBack) {
  auto read = [&](const char* type, PinContainer container, const char* text) {
    return reg().deserialize_value(concrete(scalar_named(reg(), type), container),
                                   Json::parse(text));
  };
  // NaN is written as null, and null is no f64; in the option form it is the empty option.
  EXPECT_FALSE(read("f64", PinContainer::Single, "null").has_value());
  auto none = read("f64", PinContainer::Option, "null");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->downcast_ref<std::optional<double>>()->has_value());
  auto json_none = read("json", PinContainer::Option, "null");
  ASSERT_TRUE(json_none.has_value());
  EXPECT_FALSE(json_none->downcast_ref<std::optional<JsonValue>>()->has_value());

  // A task without reference is written as null and reads back.
  auto task = read("task", PinContainer::Single, "null");
  ASSERT_TRUE(task.has_value());
  EXPECT_FALSE(task->downcast_ref<connector::TaskId>()->name.has_value());
  auto named = read("task", PinContainer::Single, R"("t1")");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->downcast_ref<connector::TaskId>()->name, "t1");
  EXPECT_FALSE(read("task", PinContainer::Single, R"("a b")").has_value());
  EXPECT_FALSE(read("task", PinContainer::Single, "1").has_value());
  auto empty = read("task", PinContainer::Single, R"("")");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->downcast_ref<connector::TaskId>()->name.has_value());

  auto vec3 = read("vec3", PinContainer::Single, "[1, 2, 3]");
  ASSERT_TRUE(vec3.has_value());
  EXPECT_EQ(vec3->downcast_ref<geom::types::Vec3>()->z, 3.0);
  EXPECT_FALSE(read("vec3", PinContainer::Single, "[1, 2]").has_value());
  EXPECT_FALSE(read("u8", PinContainer::Array, R"([1, "x"])").has_value());

  auto header = read("mavlink_header", PinContainer::Single,
                     R"({"system_id":1,"component_id":2,"message_id":300,"sequence":4})");
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->downcast_ref<connector::MavlinkHeader>()->message_id, 300u);
  EXPECT_FALSE(read("mavlink_header", PinContainer::Single, R"("x")").has_value());
  EXPECT_FALSE(read("mavlink_header", PinContainer::Single, R"({"system_id":1})").has_value());

  // A frame is a record (header, payload, checksum, signature), not raw bytes.
  auto frame = read("mavlink_frame", PinContainer::Single,
                    R"({"Frame":{"header":{"version":"V1","payload_length":1,"incompat_flags":0,)"
                    R"("compat_flags":0,"sequence":4,"system_id":5,"component_id":6,)"
                    R"("message_id":30,"_marker_version":null},"payload":{"id":30,)"
                    R"("payload":[42],"length":1,"version":"V1"},"checksum":48042,)"
                    R"("signature":null}})");
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  const auto* record = std::get_if<connector::MavlinkFrame>(
      &frame->downcast_ref<connector::MavlinkFrameOrPayload>()->value);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->header.component_id, 6);
  EXPECT_EQ(record->checksum, 48042);
  EXPECT_FALSE(read("mavlink_frame", PinContainer::Single, R"({"Frame":[253,0,1]})").has_value());
  // QoS policies are typed: a kind tag with its members; keys that name no policy are ignored.
  auto qos = read("ros2_qos", PinContainer::Single,
                  R"({"history":{"type":"keep_last","depth":5},"speed":1})");
  ASSERT_TRUE(qos.has_value()) << qos.error().message;
  EXPECT_EQ(qos->downcast_ref<connector::QosPolicies>()->history,
            connector::History{connector::History::KeepLast{5}});
  EXPECT_FALSE(read("ros2_qos", PinContainer::Single, R"({"history":{"KeepLast":5}})").has_value());
}

// ---- the generic path on a small registry ----

struct Pair {
  double a = 0;
  double b = 0;
  bool operator==(const Pair&) const = default;
};
struct Lonely {
  Pair inner;
  bool operator==(const Lonely&) const = default;
};

}  // namespace

template <>
struct ValueType<Pair> {
  static constexpr std::string_view type_path = "registration_test::Pair";
  static constexpr ReflectKind kind = ReflectKind::Struct;
  static constexpr std::array fields = {field<&Pair::a>("a"), field<&Pair::b>("b")};
  static Result<Json> to_json(const Pair& v) { return Json::array({v.a, v.b}); }
  static Result<Pair> from_json(const Json&) { return Pair{}; }
};
template <>
struct ValueType<Lonely> {
  static constexpr std::string_view type_path = "registration_test::Lonely";
  static constexpr ReflectKind kind = ReflectKind::Struct;
  static constexpr std::array fields = {field<&Lonely::inner>("inner")};
  static Result<Json> to_json(const Lonely&) { return Json(nullptr); }
  static Result<Lonely> from_json(const Json&) { return Lonely{}; }
};

namespace {

TEST(DataTypeRegistration, IndicesFromOneAndTraitNamesOnlyWhenRegisteredFirst) {
  Registry registry;
  EXPECT_EQ(register_data_type<std::uint64_t>(registry, "u64", "", Theme::Lime,
                                              DataTypeCategory::Primitive),
            1u);
  registry.register_trait_name<DefaultImpl>("Default");
  EXPECT_EQ(
      register_data_type<double>(registry, "f64", "", Theme::Green, DataTypeCategory::Primitive),
      2u);
  EXPECT_TRUE(exec_graph_toolbox::registry_type_traits(registry.types(), 1).empty());
  EXPECT_EQ(exec_graph_toolbox::registry_type_traits(registry.types(), 2).size(), 1u);
  EXPECT_TRUE(exec_graph_toolbox::registry_type_implements(registry.types(), 2, "Default"));
  // Structure of f64 fields: make and break nodes.
  EXPECT_EQ(register_data_type<Pair>(registry, "pair", "", Theme::Blue, DataTypeCategory::Custom),
            3u);
  EXPECT_TRUE(registry.has_node_type("struct/pair/make"));
  EXPECT_EQ(registry.get_node_docs("struct/pair/break")->label, "Break Pair");
}

TEST(DataTypeRegistration, ASecondDataTypeForOneValueTypeTakesItsIdentities) {
  Registry registry;
  register_data_type<std::uint64_t>(registry, "u64", "first", Theme::Lime,
                                    DataTypeCategory::Primitive);
  register_data_type<std::uint64_t>(registry, "count", "second", Theme::Lime,
                                    DataTypeCategory::Primitive);
  EXPECT_EQ(registry.data_type_of<std::uint64_t>(), concrete(2));
  EXPECT_EQ(registry.data_type_of<std::vector<std::uint64_t>>(), concrete(2, PinContainer::Array));
  EXPECT_FALSE(registry.type_id_of_data_type(concrete(1)).has_value());
  ASSERT_NE(registry.data_type_docs_of(1), nullptr);
  EXPECT_EQ(registry.data_type_docs_of(1)->description, "first");
  EXPECT_TRUE(registry.default_value(concrete(1)).has_value());
}

TEST(DataTypeRegistrationDeathTest, BrokenPreconditionsStop) {
  EXPECT_DEATH(
      {
        Registry registry;
        register_data_type<std::uint64_t>(registry, "u64", "", Theme::Lime,
                                          DataTypeCategory::Primitive);
        register_data_type<std::uint32_t>(registry, "u64", "", Theme::Lime,
                                          DataTypeCategory::Primitive);
      },
      "called `Result::unwrap\\(\\)` on an `Err` value: DataAlreadyRegistered \\{ id: "
      "ScalarDataTypeId\\(1\\), name: \"u64\" \\}");
  EXPECT_DEATH(
      {
        Registry registry;
        register_data_type<std::uint64_t>(registry, "a//b", "", Theme::Lime,
                                          DataTypeCategory::Primitive);
      },
      "InvalidName \\{ name: \"a//b\", err: Empty \\}");
  EXPECT_DEATH(
      {
        Registry registry;
        register_data_type<std::uint64_t>(registry, "a.b", "", Theme::Lime,
                                          DataTypeCategory::Primitive);
      },
      "InvalidName \\{ name: \"a.b\", err: InvalidCharacter \\}");
  EXPECT_DEATH(
      {
        Registry registry;
        register_data_type<Lonely>(registry, "lonely", "", Theme::Lime, DataTypeCategory::Custom);
      },
      "subtype not registered");
  EXPECT_DEATH(
      {
        Registry registry;
        register_data_type<double>(registry, "f64", "", Theme::Lime, DataTypeCategory::Primitive);
        registry.register_node("struct/pair/make", nullptr);
        register_data_type<Pair>(registry, "pair", "", Theme::Lime, DataTypeCategory::Custom);
      },
      "node with name `struct/pair/make` already registered");
}

struct UnnamedRecord {
  int tag = 0;
};

Registry registry_with_i32() {
  Registry registry;
  register_data_type<std::int32_t>(registry, "i32", "", Theme::Lime, DataTypeCategory::Primitive);
  registry.register_trait_name<ReflectEq>("Eq");
  return registry;
}

TEST(TraitRegistration, TwiceKeepsOneNameAndReplacesTheRecord) {
  Registry registry = registry_with_i32();
  register_trait_impl<ReflectEq, std::int32_t>(registry);
  const ReflectEq* first =
      registry.reflection_registration(type_id_of<std::int32_t>())->get<ReflectEq>();
  ASSERT_NE(first, nullptr);
  register_trait_impl<ReflectEq, std::int32_t>(registry);
  const ReflectEq* second =
      registry.reflection_registration(type_id_of<std::int32_t>())->get<ReflectEq>();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  const auto& traits = exec_graph_toolbox::registry_type_traits(registry.types(), 1);
  EXPECT_EQ(std::count(traits.begin(), traits.end(), "Eq"), 1);
  // A later name for the same trait leaves the recorded name alone.
  registry.register_trait_name<ReflectEq>("Equality");
  EXPECT_TRUE(exec_graph_toolbox::registry_type_implements(registry.types(), 1, "Eq"));
}

TEST(TraitRegistration, UnnamedTraitOnAContainerFormStoresOnlyTheRecord) {
  Registry registry = registry_with_i32();
  register_trait_impl<UnnamedRecord, std::optional<std::int32_t>>(registry, UnnamedRecord{7});
  const TypeRegistration* reg =
      registry.reflection_registration(type_id_of<std::optional<std::int32_t>>());
  ASSERT_NE(reg, nullptr);
  ASSERT_NE(reg->get<UnnamedRecord>(), nullptr);
  EXPECT_EQ(reg->get<UnnamedRecord>()->tag, 7);
  EXPECT_EQ(exec_graph_toolbox::registry_type_traits(registry.types(), 1).size(), 0u);
}

TEST(TraitRegistrationDeathTest, BrokenOrderStops) {
  auto unnamed_trait = [] {
    Registry registry;
    register_data_type<std::int32_t>(registry, "i32", "", Theme::Lime, DataTypeCategory::Primitive);
    register_trait_impl<ReflectEq, std::int32_t>(registry);
  };
  EXPECT_DEATH(unnamed_trait(), "called `Option::unwrap\\(\\)` on a `None` value");
  auto named_container_trait = [] {
    Registry registry = registry_with_i32();
    register_trait_impl<ReflectEq, std::optional<std::int32_t>>(
        registry, nodes::operators::eq_record<std::int32_t>());
  };
  EXPECT_DEATH(named_container_trait(),
               "assertion failed: self.get_trait_name\\(GraphTraitId::of::<D>\\(\\)\\)"
               ".is_none\\(\\)");
  auto reflected_without_data_type = [] {
    Registry registry = registry_with_i32();
    containers::register_reflected_type<std::int16_t>(registry);
    register_trait_impl<ReflectEq, std::int16_t>(registry);
  };
  EXPECT_DEATH(reflected_without_data_type(), "called `Option::unwrap\\(\\)` on a `None` value");
  auto never_registered = [] {
    Registry registry = registry_with_i32();
    register_trait_impl<ReflectEq, std::int64_t>(registry);
  };
  EXPECT_DEATH(never_registered(), "i64");
}

}  // namespace
}  // namespace exec_graph_runner
