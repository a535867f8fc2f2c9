// The MAVLink values: the `mavlink_frame` JSON form (frame and payload variants, written
// exactly and read back, reading errors), the `mavlink_header` reading and reflection, and
// the frame value's debug text, which shows only the payload record; the QoS settings: their
// JSON forms read (object and array, errors with their texts) and written, equality policy by
// policy, and the debug text.

#include "exec_graph_runner/values/connector_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "exec_graph_runner/operators/connector_records.hpp"
#include "exec_graph_runner/values/value_types.hpp"
#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_runner::connector {
namespace {

using Bytes = std::vector<std::uint8_t>;

const MavlinkPayload kHeartbeat{0, {0, 0, 0, 0, 6, 8, 0, 4, 3}, 9, MavlinkVersion::V2};

MavlinkFrame heartbeat_frame() {
  MavlinkFrame frame;
  frame.header = {MavlinkVersion::V2, 9, 0, 0, 7, 1, 190, 0};
  frame.payload = kHeartbeat;
  frame.checksum = 12345;
  return frame;
}

MavlinkFrameOrPayload heartbeat_payload() {
  return MavlinkFrameOrPayload{MavlinkPayloadWithCrc{kHeartbeat, 50}};
}

const char* const kHeaderText =
    R"({"version":"V2","payload_length":9,"incompat_flags":0,"compat_flags":0,"sequence":7,)"
    R"("system_id":1,"component_id":190,"message_id":0,"_marker_version":null})";
const char* const kPayloadText =
    R"({"id":0,"payload":[0,0,0,0,6,8,0,4,3],"length":9,"version":"V2"})";

// `text` with the first `from` replaced by `to`.
std::string with(std::string text, std::string_view from, std::string_view to) {
  return text.replace(text.find(from), from.size(), to);
}

// The text as a graph file reader sees it: a repeated key stays for the record reader.
Json repeated_keys(std::string_view text) {
  Result<Json> json = exec_graph_toolbox::parse_json_keep_repeated_keys(text);
  EXPECT_TRUE(json.has_value()) << text;
  return json ? *json : Json();
}

std::string written(const MavlinkFrameOrPayload& value) {
  Result<Json> json = mavlink_message_to_json(value);
  return json ? json->dump() : "error: " + json.error().message;
}

TEST(MavlinkFrameJson, WritesExactFormsThatReadBack) {
  MavlinkFrame signed_frame = heartbeat_frame();
  signed_frame.header.incompat_flags = 1;
  signed_frame.signature = MavlinkSignature{1, 1000, {1, 2, 3, 4, 5, 6}};
  // Bytes the payload record does not count are still written and read back.
  MavlinkFrame v1_frame = heartbeat_frame();
  v1_frame.header.version = MavlinkVersion::V1;
  v1_frame.payload = {30, {1, 2, 3}, 2, MavlinkVersion::V1};
  struct Case {
    const char* what;
    MavlinkFrameOrPayload value;
    std::string text;
  };
  const Case cases[] = {
      {"heartbeat payload", heartbeat_payload(),
       std::string(R"({"Payload":{"payload":)") + kPayloadText + R"(,"crc_extra":50}})"},
      {"frame without signature",
       {heartbeat_frame()},
       std::string(R"({"Frame":{"header":)") + kHeaderText + R"(,"payload":)" + kPayloadText +
           R"(,"checksum":12345,"signature":null}})"},
      {"signed frame",
       {signed_frame},
       std::string(R"({"Frame":{"header":)") +
           with(kHeaderText, R"("incompat_flags":0)", R"("incompat_flags":1)") + R"(,"payload":)" +
           kPayloadText +
           R"(,"checksum":12345,"signature":{"link_id":1,"timestamp":{"raw":1000},)"
           R"("value":[1,2,3,4,5,6]}}})"},
      {"V1 frame",
       {v1_frame},
       std::string(R"({"Frame":{"header":)") +
           with(kHeaderText, R"("version":"V2")", R"("version":"V1")") +
           R"(,"payload":{"id":30,"payload":[1,2,3],"length":2,"version":"V1"})"
           R"(,"checksum":12345,"signature":null}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written(c.value), c.text) << c.what;
    Result<MavlinkFrameOrPayload> back = mavlink_message_from_json(Json::parse(c.text));
    ASSERT_TRUE(back.has_value()) << c.what << ": " << back.error().message;
    EXPECT_EQ(*back, c.value) << c.what;
  }
}

TEST(MavlinkFrameJson, AcceptsOtherWrittenForms) {
  const std::string payload = kPayloadText;
  struct Case {
    const char* what;
    std::string text;
    MavlinkFrameOrPayload value;
  };
  const Case cases[] = {
      {"payload body by position", R"({"Payload":[)" + payload + ",50]}", heartbeat_payload()},
      {"unknown keys ignored", R"({"Payload":{"foo":1,"crc_extra":50,"payload":)" + payload + "}}",
       heartbeat_payload()},
      {"header without the marker",
       R"({"Frame":{"header":{"version":"V2","payload_length":9,"incompat_flags":0,)"
       R"("compat_flags":0,"sequence":7,"system_id":1,"component_id":190,"message_id":0},)"
       R"("payload":)" +
           payload + R"(,"checksum":12345,"signature":null}})",
       {heartbeat_frame()}},
      {"frame parts by position",
       R"({"Frame":[["V2",9,0,0,7,1,190,0,null],[0,[0,0,0,0,6,8,0,4,3],9,"V2"],12345,null]})",
       {heartbeat_frame()}},
  };
  for (const Case& c : cases) {
    Result<MavlinkFrameOrPayload> read = mavlink_message_from_json(Json::parse(c.text));
    ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error().message;
    EXPECT_EQ(*read, c.value) << c.what;
  }
}

TEST(MavlinkFrameJson, ReadingErrors) {
  const std::string payload = kPayloadText;
  const std::string frame_start = std::string(R"({"Frame":{"header":)") + kHeaderText;
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"("Frame")", "invalid type: unit variant, expected newtype variant"},
      {R"("Payload")", "invalid type: unit variant, expected struct variant"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[1, 2]", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Frame":1,"Payload":2})", "invalid value: map, expected map with a single key"},
      {R"({"Message":{}})", "unknown variant `Message`, expected `Frame` or `Payload`"},
      {R"({"Payload":5})", "invalid type: integer `5`, expected struct variant"},
      {R"({"Payload":[)" + payload + "]}",
       "invalid length 1, expected struct variant MavlinkFrameOrPayload::Payload with 2 "
       "elements"},
      {R"({"Payload":[)" + payload + ",50,1]}",
       "invalid length 3, expected fewer elements in array"},
      {R"({"Payload":{"payload":)" + payload + "}}", "missing field `crc_extra`"},
      {R"({"Payload":{"crc_extra":50,"payload":)" + payload + R"(,"crc_extra":51}})",
       "duplicate field `crc_extra`"},
      {R"({"Payload":{"payload":)" + payload + R"(,"crc_extra":256}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"Payload":{"payload":{"id":0,"payload":[],"length":0,"version":"V3"},"crc_extra":1}})",
       "unknown variant `V3`, expected `V1` or `V2`"},
      {R"({"Payload":{"payload":{"id":0,"payload":[],"length":-1,"version":"V2"},"crc_extra":1}})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"Payload":{"payload":{"id":0,"payload":[300],"length":1,"version":"V2"},"crc_extra":1}})",
       "invalid value: integer `300`, expected u8"},
      {R"({"Frame":null})", "invalid type: null, expected struct MavlinkFrame"},
      {frame_start + R"(,"payload":)" + payload + R"(,"signature":null}})",
       "missing field `checksum`"},
      {R"({"Frame":{"header":{"version":"V2","payload_length":9,"incompat_flags":0,)"
       R"("compat_flags":0,"sequence":7,"system_id":1,"component_id":190,"message_id":0,)"
       R"("_marker_version":1},"payload":)" +
           payload + R"(,"checksum":1,"signature":null}})",
       "invalid type: integer `1`, expected unit"},
      {frame_start + R"(,"payload":)" + payload +
           R"(,"checksum":1,"signature":{"link_id":1,"timestamp":{"raw":1},"value":[1,2,3,4,5]}}})",
       "invalid length 5, expected an array of length 6"},
      {frame_start + R"(,"payload":)" + payload +
           R"(,"checksum":1,"signature":{"link_id":1,"timestamp":1,"value":[1,2,3,4,5,6]}}})",
       "invalid type: integer `1`, expected struct MavlinkTimestamp"},
  };
  for (const Case& c : cases) {
    Result<MavlinkFrameOrPayload> read = mavlink_message_from_json(repeated_keys(c.text));
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

TEST(MavlinkHeaderJson, ReadsMapsInAnyOrderAndArrays) {
  const MavlinkHeader expected{1, 190, 0, 7};
  for (const char* text :
       {R"({"sequence":7,"message_id":0,"foo":"x","component_id":190,"system_id":1})",
        "[1, 190, 0, 7]"}) {
    Result<MavlinkHeader> read = mavlink_header_from_json(Json::parse(text));
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message;
    EXPECT_EQ(*read, expected) << text;
  }
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"system_id":1,"component_id":2,"message_id":3})", "missing field `sequence`"},
      {R"({"system_id":1,"component_id":2,"message_id":3,"sequence":4,"sequence":5})",
       "duplicate field `sequence`"},
      {"[1, 190, 0]", "invalid length 3, expected struct MavlinkHeader with 4 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct MavlinkHeader"},
      {R"({"system_id":256,"component_id":2,"message_id":3,"sequence":4})",
       "invalid value: integer `256`, expected u8"},
  };
  for (const Case& c : cases) {
    Result<MavlinkHeader> read = mavlink_header_from_json(repeated_keys(c.text));
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

TEST(MavlinkHeaderReflection, DebugJsonEqualityAndApply) {
  const MavlinkHeader header{1, 190, 0, 7};
  EXPECT_EQ(Data::make(header).debug_text(),
            "MavlinkHeader { system_id: 1, component_id: 190, message_id: 0, sequence: 7 }");
  Result<Json> json = mavlink_header_to_json(header);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->dump(), R"({"system_id":1,"component_id":190,"message_id":0,"sequence":7})");
  EXPECT_EQ(mavlink_header_eq_record().eq(Data::make(header).ref(),
                                          Data::make(*mavlink_header_from_json(*json)).ref()),
            true);
  EXPECT_EQ(mavlink_header_eq_record().eq(Data::make(header).ref(),
                                          Data::make(MavlinkHeader{1, 190, 0, 8}).ref()),
            false);

  // Applying a structure changes only the fields it names; a field of another integer type
  // stops the apply, and fields applied before it keep their new values.
  // Values are move-only, so the fields come as name, value, name, value, ...
  auto dynamic = [](auto&&... fields) {
    DynamicStruct value;
    std::vector<std::string> names;
    std::vector<Data> values;
    auto take = [&](auto&& item) {
      if constexpr (std::is_convertible_v<decltype(item), std::string>) {
        names.emplace_back(item);
      } else {
        values.push_back(std::move(item));
      }
    };
    (take(std::move(fields)), ...);
    for (std::size_t i = 0; i < names.size(); ++i) value.insert(names[i], std::move(values[i]));
    return Data::make<DynamicStruct>(std::move(value));
  };
  MavlinkHeader target = header;
  EXPECT_FALSE(try_apply_value(
      target, dynamic("sequence", Data::make<std::uint8_t>(9), "foo", Data::make(1.0))));
  EXPECT_EQ(target, (MavlinkHeader{1, 190, 0, 9}));
  EXPECT_TRUE(try_apply_value(target, dynamic("sequence", Data::make<std::uint8_t>(3), "message_id",
                                              Data::make<std::int64_t>(5))));
  EXPECT_EQ(target, (MavlinkHeader{1, 190, 0, 3}));

  // Conversion needs all four fields of exactly their types.
  const TypeTable* table = type_table<MavlinkHeader>();
  Data full =
      dynamic("system_id", Data::make<std::uint8_t>(2), "component_id", Data::make<std::uint8_t>(3),
              "message_id", Data::make<std::uint32_t>(4), "sequence", Data::make<std::uint8_t>(5));
  Data converted = table->from_reflect(full.ref());
  ASSERT_NE(converted.downcast_ref<MavlinkHeader>(), nullptr);
  EXPECT_EQ(*converted.downcast_ref<MavlinkHeader>(), (MavlinkHeader{2, 3, 4, 5}));
  EXPECT_TRUE(table
                  ->from_reflect(dynamic("system_id", Data::make<std::uint8_t>(2), "component_id",
                                         Data::make<std::uint8_t>(3), "message_id",
                                         Data::make<std::uint64_t>(4), "sequence",
                                         Data::make<std::uint8_t>(5))
                                     .ref())
                  .is_null());

  // A frame value takes only another frame value, variant included.
  MavlinkFrameOrPayload frame = heartbeat_payload();
  auto refused = try_apply_value(frame, Data::make(header).ref());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused,
            (ApplyError{ApplyError::Kind::MismatchedTypes,
                        "exec_graph_connector::mavlink::message::MavlinkHeader",
                        "exec_graph_connector::mavlink::message::MavlinkFrameOrPayload"}));
  EXPECT_EQ(frame, heartbeat_payload());
  EXPECT_FALSE(try_apply_value(frame, Data::make(MavlinkFrameOrPayload{heartbeat_frame()}).ref()));
  EXPECT_EQ(frame, MavlinkFrameOrPayload{heartbeat_frame()});
}

TEST(MavlinkFrameDebug, ShowsOnlyThePayloadRecordNeverPastItsBytes) {
  MavlinkFrame frame = heartbeat_frame();
  frame.payload = {5, {5, 0, 0}, 3, MavlinkVersion::V2};
  struct Case {
    const char* what;
    MavlinkFrameOrPayload value;
    const char* text;
  };
  const Case cases[] = {
      {"heartbeat payload", heartbeat_payload(),
       "Payload { id: 0, payload: [0, 0, 0, 0, 6, 8, 0, 4, 3], length: 9, version: V2 }"},
      {"frame: V2 lists up to the last non-zero byte",
       {frame},
       "Payload { id: 5, payload: [5], length: 3, version: V2 }"},
      {"V2 all zero keeps one byte",
       {MavlinkPayloadWithCrc{{1, {0, 0}, 2, MavlinkVersion::V2}, 0}},
       "Payload { id: 1, payload: [0], length: 2, version: V2 }"},
      {"V1 lists length bytes",
       {MavlinkPayloadWithCrc{{1, {5, 0, 0}, 2, MavlinkVersion::V1}, 0}},
       "Payload { id: 1, payload: [5, 0], length: 2, version: V1 }"},
      {"length past the stored bytes",
       {MavlinkPayloadWithCrc{{1, {1, 2}, 200, MavlinkVersion::V1}, 0}},
       "Payload { id: 1, payload: [1, 2], length: 200, version: V1 }"},
      {"default", MavlinkFrameOrPayload{},
       "Payload { id: 0, payload: [], length: 255, version: V2 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Data::make(c.value).debug_text(), c.text) << c.what;
  }
  EXPECT_EQ(Data::make(
                MavlinkFrameOrPayload{MavlinkPayloadWithCrc{{1, {5, 7}, 2, MavlinkVersion::V2}, 0}})
                .debug_text(true),
            "Payload {\n    id: 1,\n    payload: [\n        5,\n        7,\n    ],\n"
            "    length: 2,\n    version: V2,\n}");
}

// ---- QoS settings ----

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

QoSDuration secs(double s) { return QoSDuration{s}; }
const QoSDuration kInfinite{};

// Every policy set, with the kinds that carry members.
QosPolicies full_qos() {
  QosPolicies q;
  q.durability = Durability::TransientLocal;
  q.presentation = Presentation{PresentationAccessScope::Topic, true, false};
  q.deadline = Deadline{secs(1.5)};
  q.latency_budget = LatencyBudget{kInfinite};
  q.ownership = Ownership{Ownership::Exclusive{-7}};
  q.liveliness = Liveliness{LivelinessKind::ManualByParticipant, secs(2.0)};
  q.time_based_filter = TimeBasedFilter{secs(0.02)};
  q.reliability = Reliability{Reliability::Reliable{kInfinite}};
  q.destination_order = DestinationOrder::BySourceTimeStamp;
  q.history = History{History::KeepLast{10}};
  q.resource_limits = ResourceLimits{100, 2, -1};
  q.lifespan = Lifespan{secs(0.0)};
  return q;
}

const char* const kFullQosText =
    R"({"durability":"transient_local",)"
    R"("presentation":{"access_scope":"topic","coherent_access":true,"ordered_access":false},)"
    R"("deadline":{"duration":1.5},"latency_budget":{"duration":null},)"
    R"("ownership":{"type":"exclusive","strength":-7},)"
    R"("liveliness":{"type":"manual_by_participant","lease_duration":2.0},)"
    R"("time_based_filter":{"minimum_separation":0.02},)"
    R"("reliability":{"type":"reliable","max_blocking_time":null},)"
    R"("destination_order":"by_source_time_stamp",)"
    R"("history":{"type":"keep_last","depth":10},)"
    R"("resource_limits":{"max_samples":100,"max_instances":2,"max_samples_per_instance":-1},)"
    R"("lifespan":{"duration":0.0}})";

std::string qos_written(const QosPolicies& value) {
  Result<Json> json = qos_to_json(value);
  return json ? json->dump() : "error: " + json.error().message;
}

TEST(QosJson, WritesPoliciesInFieldOrderAndReadsThemBack) {
  EXPECT_EQ(qos_written(full_qos()), kFullQosText);
  EXPECT_EQ(qos_written(QosPolicies{}), "{}");

  // The other kinds of each tagged policy, and a value with only some policies set.
  QosPolicies other;
  other.ownership = Ownership{Ownership::Shared{}};
  other.liveliness = Liveliness{LivelinessKind::ManualByTopic, kInfinite};
  other.reliability = Reliability{Reliability::Reliable{secs(-1.5)}};
  other.history = History{History::KeepAll{}};
  other.destination_order = DestinationOrder::ByReceptionTimestamp;
  EXPECT_EQ(qos_written(other),
            R"({"ownership":{"type":"shared"},)"
            R"("liveliness":{"type":"manual_by_topic","lease_duration":null},)"
            R"("reliability":{"type":"reliable","max_blocking_time":-1.5},)"
            R"("destination_order":"by_reception_timestamp","history":{"type":"keep_all"}})");
  QosPolicies best_effort;
  best_effort.reliability = Reliability{Reliability::BestEffort{}};
  best_effort.liveliness = Liveliness{LivelinessKind::Automatic, secs(3)};
  best_effort.durability = Durability::Persistent;
  EXPECT_EQ(qos_written(best_effort),
            R"({"durability":"persistent","liveliness":{"type":"automatic","lease_duration":3.0},)"
            R"("reliability":{"type":"best_effort"}})");

  for (const QosPolicies& value : {full_qos(), QosPolicies{}, other, best_effort}) {
    Result<Json> json = qos_to_json(value);
    ASSERT_TRUE(json.has_value());
    Result<QosPolicies> back = qos_from_json(*json);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, value) << json->dump();
  }

  // The registry writes and reads the data type through the same form.
  Result<Json> via_type = ValueType<QosPolicies>::to_json(full_qos());
  ASSERT_TRUE(via_type.has_value());
  EXPECT_EQ(via_type->dump(), kFullQosText);
}

TEST(QosJson, NonFiniteDurationsAreWrittenAsInfinite) {
  QosPolicies q;
  q.deadline = Deadline{secs(kNaN)};
  q.lifespan = Lifespan{secs(std::numeric_limits<double>::infinity())};
  EXPECT_EQ(qos_written(q), R"({"deadline":{"duration":null},"lifespan":{"duration":null}})");
}

TEST(QosJson, ReadsObjectArrayAndPartialForms) {
  QosPolicies history_only;
  history_only.history = History{History::KeepLast{5}};
  QosPolicies by_position;
  by_position.durability = Durability::Volatile;
  by_position.presentation = Presentation{PresentationAccessScope::Group, false, true};
  by_position.resource_limits = ResourceLimits{1, 2, 3};
  by_position.lifespan = Lifespan{secs(4)};
  QosPolicies reliable_forever;
  reliable_forever.reliability = Reliability{Reliability::Reliable{kInfinite}};
  QosPolicies tagged_by_position;
  tagged_by_position.ownership = Ownership{Ownership::Exclusive{3}};
  tagged_by_position.history = History{History::KeepAll{}};
  tagged_by_position.deadline = Deadline{kInfinite};
  struct Case {
    const char* what;
    const char* text;
    QosPolicies expected;
  };
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"every policy null",
       R"({"durability":null,"presentation":null,"deadline":null,"latency_budget":null,)"
       R"("ownership":null,"liveliness":null,"time_based_filter":null,"reliability":null,)"
       R"("destination_order":null,"history":null,"resource_limits":null,"lifespan":null})",
       {}},
      {"twelve nulls", "[null,null,null,null,null,null,null,null,null,null,null,null]", {}},
      {"everything", kFullQosText, full_qos()},
      {"keys in another order, members too, integer seconds",
       R"({"lifespan":{"duration":0},"history":{"depth":10,"type":"keep_last"},)"
       R"("resource_limits":{"max_samples_per_instance":-1,"max_instances":2,"max_samples":100},)"
       R"("destination_order":"by_source_time_stamp",)"
       R"("reliability":{"max_blocking_time":null,"type":"reliable"},)"
       R"("time_based_filter":{"minimum_separation":0.02},)"
       R"("liveliness":{"lease_duration":2,"type":"manual_by_participant"},)"
       R"("ownership":{"strength":-7,"type":"exclusive"},"latency_budget":{"duration":null},)"
       R"("deadline":{"duration":1.5},)"
       R"("presentation":{"ordered_access":false,"coherent_access":true,"access_scope":"topic"},)"
       R"("durability":"transient_local"})",
       full_qos()},
      {"unknown keys ignored",
       R"({"speed":1,"history":{"type":"keep_last","depth":5},"History":"x"})", history_only},
      {"reliable with infinite blocking time",
       R"({"reliability":{"type":"reliable","max_blocking_time":null}})", reliable_forever},
      {"whole value and record policies by position",
       R"(["volatile",["group",false,true],null,null,null,null,null,null,null,null,[1,2,3],[4]])",
       by_position},
      {"tagged policies by position, the tag first",
       R"({"ownership":["exclusive",3],"history":["keep_all"],"deadline":[null]})",
       tagged_by_position},
  };
  for (const Case& c : cases) {
    Json json = Json::parse(c.text);
    Result<QosPolicies> read = qos_from_json(json);
    ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.what;
    // Through the data type's reader too.
    Result<QosPolicies> via_type = ValueType<QosPolicies>::from_json(json);
    ASSERT_TRUE(via_type.has_value()) << c.what;
    EXPECT_EQ(*via_type, c.expected) << c.what;
  }
}

TEST(QosJson, ReadingErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      // The whole value.
      {"5", "invalid type: integer `5`, expected struct QosPolicies"},
      {R"("reliable")", R"(invalid type: string "reliable", expected struct QosPolicies)"},
      {"[null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 11, expected struct QosPolicies with 12 elements"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 13, expected fewer elements in array"},
      // Names of unit variants.
      {R"({"durability":"fast"})",
       "unknown variant `fast`, expected one of `volatile`, `transient_local`, `transient`, "
       "`persistent`"},
      {R"({"durability":"Volatile"})",
       "unknown variant `Volatile`, expected one of `volatile`, `transient_local`, `transient`, "
       "`persistent`"},
      {R"({"destination_order":"by_source_timestamp"})",
       "unknown variant `by_source_timestamp`, expected `by_reception_timestamp` or "
       "`by_source_time_stamp`"},
      {R"({"presentation":{"access_scope":"all","coherent_access":true,"ordered_access":true}})",
       "unknown variant `all`, expected one of `instance`, `topic`, `group`"},
      {R"({"durability":3})", "invalid type: integer `3`, expected string or map"},
      // Missing members.
      {R"({"deadline":{}})", "missing field `duration`"},
      {R"({"lifespan":{"seconds":1}})", "missing field `duration`"},
      {R"({"history":{"type":"keep_last"}})", "missing field `depth`"},
      {R"({"history":{"depth":5}})", "missing field `type`"},
      {R"({"reliability":{"type":"reliable"}})", "missing field `max_blocking_time`"},
      {R"({"liveliness":{"type":"automatic"}})", "missing field `lease_duration`"},
      {R"({"ownership":{"type":"exclusive"}})", "missing field `strength`"},
      {R"({"presentation":{"access_scope":"topic","coherent_access":true}})",
       "missing field `ordered_access`"},
      {R"({"resource_limits":{"max_samples":1,"max_instances":2}})",
       "missing field `max_samples_per_instance`"},
      // Kinds of tagged policies.
      {R"({"history":{"type":"keep_some"}})",
       "unknown variant `keep_some`, expected `keep_last` or `keep_all`"},
      {R"({"history":{"KeepLast":5}})", "missing field `type`"},
      {R"({"ownership":"shared"})",
       R"(invalid type: string "shared", expected internally tagged enum Ownership)"},
      {R"({"liveliness":{"type":"manual","lease_duration":1}})",
       "unknown variant `manual`, expected one of `automatic`, `manual_by_participant`, "
       "`manual_by_topic`"},
      {R"({"reliability":{"type":"reliable_ish"}})",
       "unknown variant `reliable_ish`, expected `best_effort` or `reliable`"},
      // Member types and ranges.
      {R"({"deadline":{"duration":"1s"}})", R"(invalid type: string "1s", expected f64)"},
      {R"({"presentation":{"access_scope":"topic","coherent_access":1,"ordered_access":true}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"history":{"type":"keep_last","depth":2.5}})",
       "invalid type: floating point `2.5`, expected i32"},
      {R"({"resource_limits":{"max_samples":3000000000,"max_instances":1,)"
       R"("max_samples_per_instance":1}})",
       "invalid value: integer `3000000000`, expected i32"},
      {R"({"deadline":7})", "invalid type: integer `7`, expected struct Deadline"},
      // Record policies by position need every member.
      {R"({"resource_limits":[1,2]})",
       "invalid length 2, expected struct ResourceLimits with 3 elements"},
      {R"({"time_based_filter":[1,2]})", "invalid length 2, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    Result<QosPolicies> read = qos_from_json(Json::parse(c.text));
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.error) << c.text;
  }
  // A policy given twice in a graph file.
  Result<QosPolicies> twice =
      qos_from_json(repeated_keys(R"({"durability":"volatile","durability":"persistent"})"));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "duplicate field `durability`");
}

TEST(QosEquality, ComparesPolicyByPolicy) {
  auto with_ownership = [](Ownership o) {
    QosPolicies q;
    q.ownership = o;
    return q;
  };
  auto with_liveliness = [](LivelinessKind kind, QoSDuration lease) {
    QosPolicies q;
    q.liveliness = Liveliness{kind, lease};
    return q;
  };
  auto with_reliability = [](Reliability r) {
    QosPolicies q;
    q.reliability = r;
    return q;
  };
  auto with_history = [](History h) {
    QosPolicies q;
    q.history = h;
    return q;
  };
  auto with_deadline = [](QoSDuration d) {
    QosPolicies q;
    q.deadline = Deadline{d};
    return q;
  };
  QosPolicies limits = full_qos();
  limits.resource_limits->max_instances = 3;
  QosPolicies scope = full_qos();
  scope.presentation->ordered_access = true;
  QosPolicies unset_lifespan = full_qos();
  unset_lifespan.lifespan.reset();
  QosPolicies volatile_only;
  volatile_only.durability = Durability::Volatile;
  struct Case {
    const char* what;
    QosPolicies a;
    QosPolicies b;
    bool equal;
  };
  const Case cases[] = {
      {"both all unset", {}, {}, true},
      {"same full value", full_qos(), full_qos(), true},
      {"unset against set", {}, volatile_only, false},
      {"one policy unset", full_qos(), unset_lifespan, false},
      {"one resource limit", full_qos(), limits, false},
      {"one presentation member", full_qos(), scope, false},
      {"exclusive strengths", with_ownership({Ownership::Exclusive{1}}),
       with_ownership({Ownership::Exclusive{2}}), false},
      {"shared against exclusive", with_ownership({Ownership::Shared{}}),
       with_ownership({Ownership::Exclusive{0}}), false},
      {"liveliness kinds with the same lease", with_liveliness(LivelinessKind::Automatic, secs(1)),
       with_liveliness(LivelinessKind::ManualByTopic, secs(1)), false},
      {"lease compared for every kind", with_liveliness(LivelinessKind::ManualByTopic, secs(1)),
       with_liveliness(LivelinessKind::ManualByTopic, secs(2)), false},
      {"infinite blocking times", with_reliability({Reliability::Reliable{kInfinite}}),
       with_reliability({Reliability::Reliable{kInfinite}}), true},
      {"infinite against finite blocking time",
       with_reliability({Reliability::Reliable{kInfinite}}),
       with_reliability({Reliability::Reliable{secs(1e300)}}), false},
      {"best effort against reliable", with_reliability({Reliability::BestEffort{}}),
       with_reliability({Reliability::Reliable{kInfinite}}), false},
      {"keep last depths", with_history({History::KeepLast{5}}),
       with_history({History::KeepLast{6}}), false},
      {"keep all against keep last", with_history({History::KeepAll{}}),
       with_history({History::KeepLast{0}}), false},
      {"zero durations of either sign", with_deadline(secs(0.0)), with_deadline(secs(-0.0)), true},
      {"NaN duration against itself", with_deadline(secs(kNaN)), with_deadline(secs(kNaN)), false},
  };
  const ReflectEq record = qos_eq_record();
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what;
    Data a = Data::make(c.a);
    Data b = Data::make(c.b);
    Result<bool> eq = record.eq(a, b);
    Result<bool> ne = record.ne(a, b);
    ASSERT_TRUE(eq.has_value() && ne.has_value()) << c.what;
    EXPECT_EQ(*eq, c.equal) << c.what;
    EXPECT_EQ(*ne, !c.equal) << c.what;
  }
  // A NaN duration makes the value unequal even to the very same value.
  Data nan = Data::make(with_deadline(secs(kNaN)));
  EXPECT_EQ(record.eq(nan, nan), Result<bool>(false));
}

TEST(QosDebug, NamesEveryPolicyAndItsMembers) {
  EXPECT_EQ(Data::make(QosPolicies{}).debug_text(),
            "QosPolicies { durability: None, presentation: None, deadline: None, "
            "latency_budget: None, ownership: None, liveliness: None, time_based_filter: None, "
            "reliability: None, destination_order: None, history: None, resource_limits: None, "
            "lifespan: None }");
  EXPECT_EQ(
      Data::make(full_qos()).debug_text(),
      "QosPolicies { durability: Some(TransientLocal), presentation: Some(Presentation { "
      "access_scope: Topic, coherent_access: true, ordered_access: false }), deadline: "
      "Some(Deadline { duration: QoSDuration { seconds: Some(1.5) } }), latency_budget: "
      "Some(LatencyBudget { duration: QoSDuration { seconds: None } }), ownership: "
      "Some(Exclusive { strength: -7 }), liveliness: Some(ManualByParticipant { lease_duration: "
      "QoSDuration { seconds: Some(2.0) } }), time_based_filter: Some(TimeBasedFilter { "
      "minimum_separation: QoSDuration { seconds: Some(0.02) } }), reliability: Some(Reliable { "
      "max_blocking_time: QoSDuration { seconds: None } }), destination_order: "
      "Some(BySourceTimeStamp), history: Some(KeepLast { depth: 10 }), resource_limits: "
      "Some(ResourceLimits { max_samples: 100, max_instances: 2, max_samples_per_instance: -1 }), "
      "lifespan: Some(Lifespan { duration: QoSDuration { seconds: Some(0.0) } }) }");
}

}  // namespace
}  // namespace exec_graph_runner::connector
