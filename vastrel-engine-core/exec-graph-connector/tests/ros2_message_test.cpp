// ROS 2 messages on the wire: QoS settings turned into DDS policies, and engine values
// written and read as CDR, checked against bytes worked out by hand from the CDR rules.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "exec_graph_connector/registration.hpp"
#include "exec_graph_connector/ros2/message.hpp"
#include "exec_graph_connector/ros2/qos.hpp"
#include "exec_graph_runner/values/value_types.hpp"

namespace exec_graph_connector::ros2 {
namespace {

namespace er = exec_graph_runner;
using er::Data;

// ---- QoS ----

TEST(Ros2Qos, DurationsTakeTheRtpsForm) {
  struct Case {
    std::optional<double> seconds;
    DdsDuration expected;
  };
  const Case cases[] = {
      {std::nullopt, kDdsDurationInfinite},
      {1.5, {1, 0x80000000u}},
      {0.02, {0, 0x051EB851u}},
      {-1.5, {-1, 0x80000000u}},
      {3e10, {0x7FFFFFFF, 0}},
      {-3e10, {std::numeric_limits<std::int32_t>::min(), 0}},
      {std::nan(""), {0, 0}},
      {0.0, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qos_duration_to_dds(qos::QoSDuration{c.seconds}), c.expected)
        << (c.seconds ? std::to_string(*c.seconds) : "none");
  }
}

TEST(Ros2Qos, PoliciesConvertOneByOneAndUnsetStaysUnset) {
  EXPECT_EQ(qos_policies_to_dds(qos::QosPolicies{}), DdsQosPolicies{});

  auto read = qos::qos_from_json(er::Json::parse(R"({
    "durability": "transient_local",
    "presentation": {"access_scope": "topic", "coherent_access": true, "ordered_access": false},
    "deadline": {"duration": 0.5},
    "ownership": {"type": "exclusive", "strength": 7},
    "liveliness": {"type": "manual_by_topic", "lease_duration": null},
    "time_based_filter": {"minimum_separation": 2},
    "reliability": {"type": "reliable", "max_blocking_time": null},
    "destination_order": "by_source_time_stamp",
    "history": {"type": "keep_last", "depth": 12},
    "resource_limits": {"max_samples": 5, "max_instances": 6, "max_samples_per_instance": 7},
    "lifespan": {"duration": 1.5}})"));
  ASSERT_TRUE(read) << read.error().message;
  const DdsQosPolicies dds = qos_policies_to_dds(*read);
  EXPECT_EQ(dds.durability, qos::Durability::TransientLocal);
  EXPECT_EQ(dds.presentation,
            (qos::Presentation{qos::PresentationAccessScope::Topic, true, false}));
  EXPECT_EQ(dds.deadline, (DdsDuration{0, 0x80000000u}));
  EXPECT_FALSE(dds.latency_budget);
  EXPECT_EQ(dds.ownership, (qos::Ownership{qos::Ownership::Exclusive{7}}));
  EXPECT_EQ(dds.liveliness,
            (DdsLiveliness{qos::LivelinessKind::ManualByTopic, kDdsDurationInfinite}));
  EXPECT_EQ(dds.time_based_filter, (DdsDuration{2, 0}));
  EXPECT_EQ(dds.reliability, (DdsReliability{true, kDdsDurationInfinite}));
  EXPECT_EQ(dds.destination_order, qos::DestinationOrder::BySourceTimeStamp);
  EXPECT_EQ(dds.history, (qos::History{qos::History::KeepLast{12}}));
  EXPECT_EQ(dds.resource_limits, (qos::ResourceLimits{5, 6, 7}));
  EXPECT_EQ(dds.lifespan, (DdsDuration{1, 0x80000000u}));

  auto best_effort =
      qos::qos_from_json(er::Json::parse(R"({"reliability": {"type": "best_effort"}})"));
  ASSERT_TRUE(best_effort);
  EXPECT_EQ(qos_policies_to_dds(*best_effort).reliability, (DdsReliability{false, {}}));
}

// ---- messages ----

// The buffers are sized once and filled: growing a 4-byte vector by insert trips g++ 12's
// bounds check.
Bytes payload(std::initializer_list<std::uint8_t> body, std::uint8_t id = 0x01) {
  Bytes out(4 + body.size(), 0x00);
  out[1] = id;
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

template <class T>
Bytes le(T value) {
  Bytes out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out{0x00, 0x01, 0x00, 0x00};
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes text(std::string_view s) {
  const auto length = static_cast<std::uint32_t>(s.size() + 1);
  Bytes out(4 + length, 0x00);
  std::memcpy(out.data(), &length, 4);
  std::copy(s.begin(), s.end(), out.begin() + 4);
  return out;
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

class Ros2Messages : public ::testing::Test {
 protected:
  Ros2Messages() {
    auto made = new_connector_registry();
    EXPECT_TRUE(made);
    registry_ = *made;
    auto guard = registry_.write();
    er::Registry& r = guard->get();
    auto field = [&](std::string_view name, std::string_view type) {
      auto id = r.get_type_id(type);
      EXPECT_TRUE(id) << type;
      return er::StructField(name, *id);
    };
    auto define = [&](std::string_view name, std::vector<er::StructField> fields) {
      auto id = r.register_struct_type(std::nullopt, name, "", std::move(fields),
                                       er::DataTypeCategory::Custom);
      EXPECT_TRUE(id) << (id ? "" : id.error().message);
      return er::concrete(*id);
    };
    stamp_ = define("Time", {field("sec", "i32"), field("nanosec", "u32")});
    header_ = define("Header", {er::StructField("stamp", stamp_), field("frame_id", "string")});
    vector3_ = define("Vector3", {field("x", "f64"), field("y", "f64"), field("z", "f64")});
    twist_ = define("Twist",
                    {er::StructField("linear", vector3_), er::StructField("angular", vector3_)});
    padded_ = define("Padded", {field("flag", "u8"), field("value", "f64"), field("tag", "u8")});
    stamped_ = define("TwistStamped",
                      {er::StructField("header", header_), er::StructField("twist", twist_),
                       field("covariance", "array<f64>"), field("names", "array<string>")});
    auto list_of = std::get<exec_graph_toolbox::PinConcrete>(twist_);
    list_of.container = exec_graph_toolbox::PinContainer::Array;
    twists_ = define("Twists", {er::StructField("items", list_of)});
    auto mode =
        r.register_enum_type(std::nullopt, "Mode", "", {er::EnumVariant{std::nullopt, "A", 0}},
                             er::DataTypeCategory::Custom);
    EXPECT_TRUE(mode);
    mode_ = er::concrete(*mode);
    // A data type whose value type has no reflection registration.
    unreflected_ = define("Unreflected", {});
    r.insert_value_type(er::type_id_of<std::optional<std::optional<std::int8_t>>>(), unreflected_);
  }

  er::PinDataType type(std::string_view name) {
    auto guard = registry_.read();
    auto id = guard->get().get_type_id(name);
    EXPECT_TRUE(id) << name;
    return *id;
  }

  static void add_fields(er::DynamicStruct&) {}
  template <class... Rest>
  static void add_fields(er::DynamicStruct& out, std::string name, Data value, Rest&&... rest) {
    out.fields.emplace_back(std::move(name), std::move(value));
    add_fields(out, std::forward<Rest>(rest)...);
  }
  // record("x", value, "y", value, ...)
  template <class... Args>
  static Data record(Args&&... args) {
    er::DynamicStruct out;
    add_fields(out, std::forward<Args>(args)...);
    return Data::make(std::move(out));
  }
  static Data vec3(double x, double y, double z) {
    return record("x", Data::make(x), "y", Data::make(y), "z", Data::make(z));
  }

  Result<Bytes> write(const Data& value) {
    return serialize_payload(RosDataSerialize{registry_, value.clone()});
  }
  Result<Data> read(const er::PinDataType& t, const Bytes& bytes) {
    return deserialize_payload(RosDataSeed{registry_, t}, bytes);
  }

  er::SharedRegistry registry_;
  er::PinDataType stamp_, header_, vector3_, twist_, padded_, stamped_, twists_, mode_,
      unreflected_;
};

TEST_F(Ros2Messages, ValuesRoundTripThroughTheirCdrBytes) {
  struct Case {
    std::string what;
    er::PinDataType type;
    Data value;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"bool", type("boolean"), Data::make(true), payload({0x01})});
  cases.push_back({"u8", type("u8"), Data::make(std::uint8_t{0xAB}), payload({0xAB})});
  cases.push_back({"i8", type("i8"), Data::make(std::int8_t{-2}), payload({0xFE})});
  cases.push_back({"u16", type("u16"), Data::make(std::uint16_t{0x1234}), payload({0x34, 0x12})});
  cases.push_back({"i16", type("i16"), Data::make(std::int16_t{-2}), payload({0xFE, 0xFF})});
  cases.push_back({"u32", type("u32"), Data::make(std::uint32_t{0x01020304}),
                   payload({0x04, 0x03, 0x02, 0x01})});
  cases.push_back(
      {"i32", type("i32"), Data::make(std::int32_t{-1}), payload({0xFF, 0xFF, 0xFF, 0xFF})});
  cases.push_back({"u64", type("u64"), Data::make(std::uint64_t{0x0102030405060708}),
                   payload({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})});
  cases.push_back({"i64", type("i64"), Data::make(std::int64_t{-3}),
                   payload({0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})});
  cases.push_back({"f32", type("f32"), Data::make(1.5f), payload({0x00, 0x00, 0xC0, 0x3F})});
  cases.push_back({"f64", type("f64"), Data::make(-2.0), payload({0, 0, 0, 0, 0, 0, 0, 0xC0})});
  cases.push_back({"string abc", type("string"), Data::make(std::string("abc")),
                   payload({0x04, 0, 0, 0, 'a', 'b', 'c', 0})});
  cases.push_back(
      {"empty string", type("string"), Data::make(std::string()), payload({0x01, 0, 0, 0, 0})});
  cases.push_back({"utf-8 string", type("string"), Data::make(std::string("h\xC3\xA9")),
                   cat({text("h\xC3\xA9")})});
  // The count is 4 bytes; the doubles after it align to 8.
  cases.push_back({"array of f64", type("array<f64>"), Data::make(std::vector<double>{1.0, 2.0}),
                   cat({le<std::uint32_t>(2), zeros(4), le(1.0), le(2.0)})});
  cases.push_back({"empty array", type("array<f64>"), Data::make(std::vector<double>{}),
                   cat({le<std::uint32_t>(0)})});
  cases.push_back({"array of strings", type("array<string>"),
                   Data::make(std::vector<std::string>{"a", "bc"}),
                   cat({le<std::uint32_t>(2), text("a"), zeros(2), text("bc")})});
  cases.push_back({"padding between members", padded_,
                   record("flag", Data::make(std::uint8_t{1}), "value", Data::make(0.5), "tag",
                          Data::make(std::uint8_t{2})),
                   cat({Bytes{1}, zeros(7), le(0.5), Bytes{2}})});
  // Header (stamp, "map"), twist, a variable array of doubles and of strings.
  cases.push_back({"nested message", stamped_,
                   record("header",
                          record("stamp",
                                 record("sec", Data::make(std::int32_t{7}), "nanosec",
                                        Data::make(std::uint32_t{9})),
                                 "frame_id", Data::make(std::string("map"))),
                          "twist", record("linear", vec3(1, 2, 3), "angular", vec3(-1, 0, 0.25)),
                          "covariance", Data::make(std::vector<double>{0.5, 1.5, 2.5}), "names",
                          Data::make(std::vector<std::string>{"x"})),
                   cat({le<std::int32_t>(7), le<std::uint32_t>(9), text("map"), le(1.0), le(2.0),
                        le(3.0), le(-1.0), le(0.0), le(0.25), le<std::uint32_t>(3), zeros(4),
                        le(0.5), le(1.5), le(2.5), le<std::uint32_t>(1), text("x")})});
  {
    er::DynamicList items;
    items.elements.push_back(record("linear", vec3(1, 0, 0), "angular", vec3(0, 0, 1)));
    cases.push_back({"array of messages", twists_, record("items", Data::make(std::move(items))),
                     cat({le<std::uint32_t>(1), zeros(4), le(1.0), le(0.0), le(0.0), le(0.0),
                          le(0.0), le(1.0)})});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Bytes> written = write(c.value);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, c.bytes);
    Result<Data> back = read(c.type, c.bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->debug_text(), c.value.debug_text());
    Result<Bytes> again = write(*back);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.bytes);
  }
}

TEST_F(Ros2Messages, BigEndianPayloadsReadAsTheSameValues) {
  const Bytes big = {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 2, 'a', 0};
  const Bytes little = cat({le<std::int32_t>(7), le<std::uint32_t>(9), text("a")});
  Result<Data> from_big = read(header_, big);
  Result<Data> from_little = read(header_, little);
  ASSERT_TRUE(from_big) << from_big.error().message;
  ASSERT_TRUE(from_little);
  EXPECT_EQ(from_big->debug_text(), from_little->debug_text());
  // The parameter-list representations only name the byte order here.
  EXPECT_TRUE(read(type("u16"), payload({0x12, 0x34}, 0x02)));
  EXPECT_EQ(*read(type("u16"), payload({0x12, 0x34}, 0x02))->downcast_ref<std::uint16_t>(), 0x1234);
  EXPECT_EQ(*read(type("u16"), payload({0x12, 0x34}, 0x03))->downcast_ref<std::uint16_t>(), 0x3412);
}

TEST_F(Ros2Messages, MalformedPayloadsAreRefusedWithoutReadingPastTheirEnd) {
  struct Case {
    std::string what;
    er::PinDataType type;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no header", type("u8"), {0x00, 0x01}, "unexpected end of CDR data"},
      {"unknown representation", type("u8"), payload({1}, 0x07),
       "unsupported CDR representation identifier 0x0007"},
      {"short integer", type("u32"), payload({1, 2}), "unexpected end of CDR data"},
      {"string longer than the data", type("string"), payload({0x09, 0, 0, 0, 'a', 0}),
       "CDR string length exceeds the data"},
      {"string without its zero", type("string"), payload({0x02, 0, 0, 0, 'a', 'b'}),
       "CDR string is not terminated"},
      {"forged sequence count", type("array<f64>"), payload({0xFF, 0xFF, 0xFF, 0x7F}),
       "CDR sequence length exceeds the data"},
      {"message cut inside", header_, cat({le<std::int32_t>(7)}), "unexpected end of CDR data"},
      {"no message form", type("u128"), payload({}),
       "a value of type `u128` has no ROS2 message form"},
      {"enumeration", mode_, payload({0, 0, 0, 0}), "unable to get type id"},
      {"no reflection registration", unreflected_, payload({}), "unable to get registration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Data> value = read(c.type, c.bytes);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, c.error);
  }
}

TEST_F(Ros2Messages, FieldListsAreOneStructureWithoutNames) {
  RosFieldsSerialize empty{registry_, {}};
  EXPECT_EQ(*serialize_payload(empty), payload({}));

  RosFieldsSerialize two{registry_, {}};
  two.values.emplace_back("ok", Data::make(true));
  two.values.emplace_back("count", Data::make(std::uint32_t{5}));
  const Bytes bytes = payload({0x01, 0, 0, 0, 0x05, 0, 0, 0});
  EXPECT_EQ(*serialize_payload(two), bytes);

  auto fields = std::make_shared<std::vector<RosField>>(
      std::vector<RosField>{{std::make_shared<const std::string>("ok"), type("boolean")},
                            {std::make_shared<const std::string>("count"), type("u32")}});
  Result<std::vector<Data>> back = deserialize_payload(RosFieldsSeed{registry_, fields}, bytes);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(*(*back)[0].downcast_ref<bool>(), true);
  EXPECT_EQ(*(*back)[1].downcast_ref<std::uint32_t>(), 5u);

  // Only the first field is there: nothing comes back.
  Result<std::vector<Data>> cut =
      deserialize_payload(RosFieldsSeed{registry_, fields}, payload({0x01}));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "unexpected end of CDR data");

  // Values without a message form are refused when written.
  RosFieldsSerialize wide{registry_, {}};
  wide.values.emplace_back("n", Data::make(er::u128{1}));
  EXPECT_EQ(serialize_payload(wide).error().message,
            "a value of type `u128` has no ROS2 message form");
}

}  // namespace
}  // namespace exec_graph_connector::ros2
