// The MAVLink values: the `mavlink_frame` JSON form (frame and payload variants, written
// exactly and read back, reading errors), the `mavlink_header` reading and reflection, and
// the frame value's debug text, which shows only the payload record.

#include "exec_graph_runner/connector_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec_graph_runner/value_types.hpp"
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

}  // namespace
}  // namespace exec_graph_runner::connector
