// The MAVLink bridge's node types and message conversions: registration (labels, category,
// documentation against signatures), trait requirements, payload and frame rules, the
// encoding and decoding of message values, the encode / decode / heartbeat nodes, and the
// UDP node builds as they behave in a graph state without an agent.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "exec_graph_connector/mavlink/nodes.hpp"
#include "exec_graph_connector/mavlink/trait.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_runner/catalogue/catalogue.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"
#include "exec_graph_runner/graph/graph_run_context.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/graph/registry_description_json.hpp"
#include "exec_graph_runner/values/value_types.hpp"

namespace exec_graph_connector::mavlink {
namespace {

namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;
using er::Json;
using Bytes = std::vector<std::uint8_t>;
using Kind = MavlinkDecodeError::Kind;
using ET = MavlinkElementType;

SharedRegistry mavlink_registry() {
  auto registry = er::catalogue::default_shared_registry();
  EXPECT_TRUE(registry.has_value());
  register_mavlink_types_and_nodes(*registry);
  return *registry;
}

const std::vector<std::string> kMavlinkIds = {
    "mavlink/udp/send", "mavlink/udp/recv", "mavlink/udp/send_frame",  "mavlink/udp/recv_frame",
    "mavlink/encode",   "mavlink/decode",   "mavlink/encode/heartbeat"};

TEST(MavlinkRegistration, LabelsCategoryAndNoDeprecation) {
  const std::vector<std::string> labels = {
      "Mavlink Send",   "Mavlink Recv",   "Mavlink Send Frame", "Mavlink Recv Frame",
      "Mavlink Encode", "Mavlink Decode", "Mavlink Heartbeat"};
  SharedRegistry registry = mavlink_registry();
  auto guard = registry.read();
  const er::Registry& r = guard->get();
  for (std::size_t i = 0; i < kMavlinkIds.size(); ++i) {
    const er::NodeType* docs = r.get_node_docs(kMavlinkIds[i]);
    ASSERT_NE(docs, nullptr) << kMavlinkIds[i];
    EXPECT_EQ(docs->label, labels[i]);
    EXPECT_EQ(docs->category.path(), (std::vector<std::string_view>{"Robotics", "Mavlink"}));
    EXPECT_FALSE(docs->deprecated.has_value()) << kMavlinkIds[i];
    auto described = r.node_docs(kMavlinkIds[i], {});
    ASSERT_TRUE(described.has_value()) << kMavlinkIds[i] << ": " << described.error().message;
    EXPECT_EQ(described->category, "Robotics/Mavlink");
  }
  EXPECT_TRUE(r.make_category("Robotics/Mavlink").has_value());
}

TEST(MavlinkRegistration, HelpTextsPinNamesAndDefaults) {
  SharedRegistry registry = mavlink_registry();
  auto guard = registry.read();
  const er::Registry& r = guard->get();
  const std::string local_help =
      "Local Host:Post to bind the socket to, use port 0 to automatically allocate a free port.";

  const er::NodeType& send = *r.get_node_docs("mavlink/udp/send");
  EXPECT_EQ(send.description, "Publishes a Mavlink message over UDP.");
  EXPECT_EQ(send.inputs,
            (std::vector<er::InputPinDoc>{
                {local_help, "Local", Json("0.0.0.0:0")},
                {"Remote Host:Post to send the message to.", "Remote", Json("127.0.0.1:14550")},
                {"Message to send.", "Message", std::nullopt}}));
  EXPECT_EQ(send.inflows, (std::vector<er::FlowPinDoc>{{"flow", ""}}));

  const er::NodeType& recv = *r.get_node_docs("mavlink/udp/recv_frame");
  EXPECT_TRUE(recv.inflows.empty());
  EXPECT_EQ(recv.description, "Receives a Mavlink message over UDP.");
  EXPECT_EQ(recv.inputs.at(1).default_value, Json("any"));
  EXPECT_EQ(recv.inputs.at(1).description,
            "Remote Host:Post to receive message from, use `any` to receive from anywhere.");
  EXPECT_EQ(recv.outputs,
            (std::vector<er::OutputPinDoc>{{"Remote", "Remote Host:Post that sent this message."},
                                           {"Header", "Header of the received message."},
                                           {"Frame", "Received message."}}));

  const er::NodeType& decode = *r.get_node_docs("mavlink/decode");
  EXPECT_EQ(decode.inflows, (std::vector<er::FlowPinDoc>{{"", ""}}));
  EXPECT_EQ(decode.outflows,
            (std::vector<er::FlowPinDoc>{
                {"", ""},
                {"Decode Failed", "Triggered when decoding fails (e.g. wrong message type)."}}));
  const er::NodeType& heartbeat = *r.get_node_docs("mavlink/encode/heartbeat");
  EXPECT_EQ(heartbeat.description, "Encodes a Mavlink heartbeat message for transmission.");
  EXPECT_EQ(heartbeat.outputs, (std::vector<er::OutputPinDoc>{{"Heartbeat", "Encoded frame"}}));
  EXPECT_TRUE(heartbeat.inputs.empty() && heartbeat.inflows.empty());
}

TEST(MavlinkRegistration, ConnectorRegistryListsTheCategoryUnderRobotics) {
  auto registry = new_connector_registry();
  ASSERT_TRUE(registry.has_value()) << registry.error().message;
  auto info = er::RegistryInfo::from_registry(*registry, std::nullopt);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  std::vector<std::string> robotics;
  for (const auto& entry : info->categories) {
    if (entry.name != "Robotics") continue;
    for (const auto& child : entry.children) robotics.push_back(child.name);
  }
  EXPECT_NE(std::find(robotics.begin(), robotics.end(), "Mavlink"), robotics.end());
  EXPECT_NE(std::find(robotics.begin(), robotics.end(), "ROS2"), robotics.end());
}

// What a graph editor reads of the bridge: the two data types and the seven node types
// (listed sorted by identifier), each with its pins (kind, name, help text, type,
// const-ness, default) and trait requirements.
TEST(MavlinkRegistration, EditorDescriptionOfTypesAndPins) {
  auto info = er::RegistryInfo::from_registry(mavlink_registry(), std::nullopt);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  std::vector<std::string> types;
  for (const auto& type : info->types) {
    if (type.data_type.starts_with("mavlink")) {
      types.push_back(tb::versions::to_json_value(type).dump());
    }
  }
  EXPECT_EQ(
      types,
      (std::vector<std::string>{
          R"({"type":"mavlink_frame","helpText":"Opaque MAVLink message.","category":"Other",)"
          R"("theme":"gray","traits":["Default","Deserialize","Serialize"]})",
          R"({"type":"mavlink_header","helpText":"Header of a received MAVLink message.",)"
          R"("category":"Other","theme":"red","fields":[["system_id","u8"],)"
          R"(["component_id","u8"],["message_id","u32"],["sequence","u8"]],)"
          R"("traits":["Default","Deserialize","Eq","Serialize"]})"}));

  // Pin forms shared by several node types.
  const std::string one = R"("container":"single","count":"one")";
  const std::string flow = R"({"label":"flow","type":"flow",)" + one + "}";
  const std::string local =
      R"({"label":"Local","helpText":"Local Host:Post to bind the socket to, use port 0 to )"
      R"(automatically allocate a free port.","type":{"data":"string"},)" +
      one + R"(,"default":"0.0.0.0:0","isConst":true})";
  const std::string send_remote =
      R"({"label":"Remote","helpText":"Remote Host:Post to send the message to.",)"
      R"("type":{"data":"string"},)" +
      one + R"(,"default":"127.0.0.1:14550"})";
  const std::string recv_remote =
      R"({"label":"Remote","helpText":"Remote Host:Post to receive message from, use `any` )"
      R"(to receive from anywhere.","type":{"data":"string"},)" +
      one + R"(,"default":"any"})";
  const std::string recv_outputs =
      flow + R"(,{"label":"Remote","helpText":"Remote Host:Post that sent this message.",)" +
      R"("type":{"data":"string"},)" + one +
      R"(},{"label":"Header","helpText":"Header of the received message.",)" +
      R"("type":{"data":"mavlink_header"},)" + one + "}";
  const std::string head = R"({"type":"mavlink/)";
  const std::string category = R"(","category":"Robotics/Mavlink","theme":"blue",)";
  const std::string trait = R"("traits":[[0,"MAVLinkMessage"]],)";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"mavlink/decode",
       head + "decode" + category + trait +
           R"("label":"Mavlink Decode","helpText":"Decodes received Mavlink frame.",)" +
           R"("inputs":[{"label":"","type":"flow",)" + one +
           R"(},{"label":"Encoded","helpText":"Encoded frame.","type":{"data":"mavlink_frame"},)" +
           one + R"(}],"outputs":[{"label":"","type":"flow",)" + one +
           R"(},{"label":"Decode Failed","helpText":"Triggered when decoding fails (e.g. wrong )" +
           R"(message type).","type":"flow",)" + one +
           R"(},{"label":"Message","helpText":"Decoded message.","type":{"wildcard":0},)" + one +
           "}]}"},
      {"mavlink/encode",
       head + "encode" + category + trait +
           R"("label":"Mavlink Encode","helpText":"Encodes Mavlink message for transmission.",)" +
           R"("inputs":[{"label":"Message","helpText":"Message to encode.",)" +
           R"("type":{"wildcard":0},)" + one +
           R"(}],"outputs":[{"label":"Encoded","helpText":"Encoded frame.",)" +
           R"("type":{"data":"mavlink_frame"},)" + one + "}]}"},
      {"mavlink/encode/heartbeat",
       head + "encode/heartbeat" + category +
           R"("label":"Mavlink Heartbeat","helpText":"Encodes a Mavlink heartbeat message for )" +
           R"(transmission.","inputs":[],"outputs":[{"label":"Heartbeat",)" +
           R"("helpText":"Encoded frame","type":{"data":"mavlink_frame"},)" + one + "}]}"},
      {"mavlink/udp/recv",
       head + "udp/recv" + category + trait +
           R"("label":"Mavlink Recv","helpText":"Receives a Mavlink message over UDP.",)" +
           R"("inputs":[)" + local + "," + recv_remote + R"(],"outputs":[)" + recv_outputs +
           R"(,{"label":"Message","helpText":"Received message.","type":{"wildcard":0},)" + one +
           "}]}"},
      {"mavlink/udp/recv_frame",
       head + "udp/recv_frame" + category +
           R"("label":"Mavlink Recv Frame","helpText":"Receives a Mavlink message over UDP.",)" +
           R"("inputs":[)" + local + "," + recv_remote + R"(],"outputs":[)" + recv_outputs +
           R"(,{"label":"Frame","helpText":"Received message.",)" +
           R"("type":{"data":"mavlink_frame"},)" + one + "}]}"},
      {"mavlink/udp/send",
       head + "udp/send" + category + trait +
           R"("label":"Mavlink Send","helpText":"Publishes a Mavlink message over UDP.",)" +
           R"("inputs":[)" + flow + "," + local + "," + send_remote +
           R"(,{"label":"Message","helpText":"Message to send.","type":{"wildcard":0},)" + one +
           R"(}],"outputs":[)" + flow + "]}"},
      {"mavlink/udp/send_frame",
       head + "udp/send_frame" + category +
           R"("label":"Mavlink Send Frame","helpText":"Publishes a Mavlink message over UDP.",)" +
           R"("inputs":[)" + flow + "," + local + "," + send_remote +
           R"(,{"label":"Frame","helpText":"Message to send.","type":{"data":"mavlink_frame"},)" +
           one + R"(}],"outputs":[)" + flow + "]}"},
  };
  std::vector<std::pair<std::string, std::string>> nodes;
  for (const auto& node : info->nodes) {
    if (!node.node_type.starts_with("mavlink/")) continue;
    nodes.emplace_back(node.node_type, tb::versions::node_spec_v0_6_0::to_json_value(node).dump());
  }
  ASSERT_EQ(nodes.size(), expected.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i], expected[i]);
  }
}

TEST(MavlinkRegistrationDeathTest, SecondRegistrationStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SharedRegistry registry = mavlink_registry();
        register_mavlink_types_and_nodes(registry);
      },
      "mavlink_frame");
}

// ---- a registry with message types ----

class MavlinkMessages : public ::testing::Test {
 protected:
  MavlinkMessages() : registry_(mavlink_registry()) {
    auto guard = registry_.write();
    er::Registry& r = guard->get();
    const PinDataType u8 = *r.get_type_id("u8"), u32 = *r.get_type_id("u32");
    std::vector<er::StructField> fields = {{"custom_mode", u32},  {"type", u8},
                                           {"autopilot", u8},     {"base_mode", u8},
                                           {"system_status", u8}, {"mavlink_version", u8}};
    auto id = r.register_struct_type(std::nullopt, "heartbeat_msg", "", fields,
                                     er::DataTypeCategory::Custom);
    EXPECT_TRUE(id.has_value());
    heartbeat_type_ = er::concrete(*id);
    insert_mavlink_message_impl(r, heartbeat_type_, heartbeat_def());
  }

  static MavlinkMessageDef heartbeat_def(std::uint8_t crc_extra = 50) {
    auto fields = std::make_shared<std::vector<MavlinkFieldDef>>(
        std::vector<MavlinkFieldDef>{{"custom_mode", false, 0, ET::U32, 0},
                                     {"type", false, 0, ET::U8, 0},
                                     {"autopilot", false, 0, ET::U8, 0},
                                     {"base_mode", false, 0, ET::U8, 0},
                                     {"system_status", false, 0, ET::U8, 0},
                                     {"mavlink_version", false, 0, ET::U8MavlinkVersion, 0}});
    return MavlinkMessageDef{{0, 1, 2, 3, 4, 5}, fields, 0, crc_extra};
  }

  static er::Data heartbeat_value(std::uint32_t mode, std::uint8_t type, std::uint8_t autopilot,
                                  std::uint8_t base, std::uint8_t status, std::uint8_t version) {
    er::DynamicStruct value;
    value.insert("custom_mode", er::Data::make<std::uint32_t>(mode));
    value.insert("type", er::Data::make<std::uint8_t>(type));
    value.insert("autopilot", er::Data::make<std::uint8_t>(autopilot));
    value.insert("base_mode", er::Data::make<std::uint8_t>(base));
    value.insert("system_status", er::Data::make<std::uint8_t>(status));
    value.insert("mavlink_version", er::Data::make<std::uint8_t>(version));
    return er::Data::make<er::DynamicStruct>(std::move(value));
  }

  const er::Registry& locked() {
    if (!guard_) guard_.emplace(*registry_.read());
    return guard_->get();
  }

  SharedRegistry registry_;
  PinDataType heartbeat_type_;
  std::optional<er::RegistryReadGuard> guard_;
};

// A MAVLink 2 frame around `payload`, checksummed with `crc_extra`.
Bytes frame_v2(std::uint32_t id, const Bytes& payload, std::uint8_t crc_extra,
               std::uint8_t sequence = 7) {
  Bytes out = {0xFD,
               static_cast<std::uint8_t>(payload.size()),
               0,
               0,
               sequence,
               1,
               190,
               static_cast<std::uint8_t>(id),
               static_cast<std::uint8_t>(id >> 8),
               static_cast<std::uint8_t>(id >> 16)};
  out.insert(out.end(), payload.begin(), payload.end());
  const std::uint8_t extra[1] = {crc_extra};
  std::uint16_t crc =
      mavlink_crc_accumulate(extra, mavlink_crc_accumulate(std::span(out).subspan(1)));
  out.push_back(static_cast<std::uint8_t>(crc));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  return out;
}

// The record of a frame given as wire bytes.
MavlinkFrame parsed(const Bytes& bytes) {
  Result<MavlinkFrame> frame = read_mavlink_frame(bytes);
  EXPECT_TRUE(frame.has_value()) << frame.error().message;
  return frame ? *frame : MavlinkFrame{};
}

TEST(MavlinkPayloads, LengthRuleAndHeartbeat) {
  struct Case {
    Bytes bytes;
    MavlinkVersion version;
    Bytes stored;
  };
  const Case cases[] = {
      {{5, 0, 0}, MavlinkVersion::V2, {5}},       {{}, MavlinkVersion::V2, {0}},
      {{0, 0, 0}, MavlinkVersion::V2, {0}},       {{0, 7, 0}, MavlinkVersion::V2, {0, 7}},
      {{5, 0, 0}, MavlinkVersion::V1, {5, 0, 0}}, {{}, MavlinkVersion::V1, {}},
  };
  for (const Case& c : cases) {
    MavlinkPayload p = make_mavlink_payload(3, c.bytes, c.version);
    EXPECT_EQ(p.payload, c.stored);
    EXPECT_EQ(p.length, c.stored.size());
    EXPECT_EQ(p.id, 3u);
  }
  Bytes long_body(300, 1);
  EXPECT_EQ(make_mavlink_payload(0, long_body, MavlinkVersion::V2).length, 255u);
  // A record read from outside may claim more than it stores.
  MavlinkPayload lying{1, {1, 2}, 200, MavlinkVersion::V2};
  EXPECT_EQ(significant_bytes(lying).size(), 2u);

  const auto heartbeat = std::get<MavlinkPayloadWithCrc>(mavlink_heartbeat_payload().value);
  EXPECT_EQ(heartbeat,
            (MavlinkPayloadWithCrc{
                MavlinkPayload{0, {0, 0, 0, 0, 6, 8, 0, 4, 3}, 9, MavlinkVersion::V2}, 50}));
}

TEST(MavlinkFrames, ChecksumAndFrameReading) {
  const std::string check = "123456789";
  EXPECT_EQ(mavlink_crc_accumulate(
                std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0x6F91);

  Bytes frame = frame_v2(0x012345, {1, 2, 3}, 50);
  // Bytes after the frame are not part of it.
  Bytes with_tail = frame;
  with_tail.insert(with_tail.end(), {0xFD, 9});
  auto view = read_mavlink_frame(with_tail);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->header, (MavlinkFrameHeader{MavlinkVersion::V2, 3, 0, 0, 7, 1, 190, 0x012345}));
  EXPECT_EQ(view->payload, (MavlinkPayload{0x012345, {1, 2, 3}, 3, MavlinkVersion::V2}));
  EXPECT_EQ(view->checksum, frame[13] | (frame[14] << 8));
  EXPECT_FALSE(view->signature.has_value());
  EXPECT_EQ(mavlink_frame_size(*view), frame.size());
  EXPECT_EQ(mavlink_frame_checksum(*view, 50), view->checksum);

  const Bytes v1 = {0xFE, 1, 4, 5, 6, 30, 42, 0xAA, 0xBB};
  auto v1_view = read_mavlink_frame(v1);
  ASSERT_TRUE(v1_view);
  EXPECT_EQ(v1_view->header, (MavlinkFrameHeader{MavlinkVersion::V1, 1, 0, 0, 4, 5, 6, 30}));
  EXPECT_EQ(v1_view->payload, (MavlinkPayload{30, {42}, 1, MavlinkVersion::V1}));
  EXPECT_EQ(v1_view->checksum, 0xBBAA);

  // Each kind of frame reads into a record that writes back the same bytes: a sender that
  // did not cut trailing zeros keeps its payload length (and checksum) though the payload
  // record is cut, and a signed frame keeps its signature.
  Bytes untruncated = frame_v2(5, {9, 0, 0, 0}, 12);
  Bytes signed_v2 = frame;
  signed_v2[2] = 0x01;
  signed_v2.insert(signed_v2.end(), {3, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 1, 2, 3, 4, 5, 6});
  for (const Bytes& wire : {frame, v1, untruncated, signed_v2}) {
    Bytes written;
    write_mavlink_frame(parsed(wire), written);
    EXPECT_EQ(written, wire);
  }
  const MavlinkFrame cut = parsed(untruncated);
  EXPECT_EQ(cut.header.payload_length, 4);
  EXPECT_EQ(cut.payload.payload, Bytes{9});
  EXPECT_EQ(mavlink_frame_checksum(cut, 12), cut.checksum);
  const MavlinkFrame with_signature = parsed(signed_v2);
  ASSERT_TRUE(with_signature.signature.has_value());
  EXPECT_EQ(*with_signature.signature, (MavlinkSignature{3, 0x605040302010, {1, 2, 3, 4, 5, 6}}));

  Bytes signed_frame = frame;
  signed_frame[2] = 0x01;  // signed: 13 more bytes expected
  EXPECT_EQ(read_mavlink_frame(signed_frame).error().message, "frame cut short");
  EXPECT_EQ(read_mavlink_frame(Bytes(frame.begin(), frame.end() - 1)).error().message,
            "frame cut short");
  EXPECT_EQ(read_mavlink_frame(Bytes{0x55, 0}).error().message, "invalid frame start");
}

TEST_F(MavlinkMessages, HeartbeatEncodesAndDecodesBothWays) {
  const MavlinkMessageDef def = heartbeat_def();
  auto decoded = decode_reflected_message(def, mavlink_heartbeat_payload(), locked());
  ASSERT_TRUE(decoded.has_value());
  er::DataRef value = decoded->ref();
  EXPECT_EQ(*value.field("custom_mode").downcast_ref<std::uint32_t>(), 0u);
  EXPECT_EQ(*value.field("type").downcast_ref<std::uint8_t>(), 6);
  EXPECT_EQ(*value.field("autopilot").downcast_ref<std::uint8_t>(), 8);
  EXPECT_EQ(*value.field("system_status").downcast_ref<std::uint8_t>(), 4);
  EXPECT_EQ(*value.field("mavlink_version").downcast_ref<std::uint8_t>(), 3);

  auto encoded = encode_reflected_message(def, heartbeat_value(0, 6, 8, 0, 4, 3), locked());
  ASSERT_TRUE(encoded) << encoded.error().message;
  EXPECT_EQ(*encoded, mavlink_heartbeat_payload());

  // Trailing zero fields are cut on encoding and restored on decoding.
  er::Data quiet = heartbeat_value(0x01020304, 2, 0, 0, 0, 0);
  auto short_payload = encode_reflected_message(def, quiet, locked());
  ASSERT_TRUE(short_payload);
  EXPECT_EQ(std::get<MavlinkPayloadWithCrc>(short_payload->value).payload.payload,
            (Bytes{4, 3, 2, 1, 2}));
  auto back = decode_reflected_message(def, *short_payload, locked());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ref().partial_eq(quiet.ref()), true) << back->debug_text();

  // A frame of the same message decodes when its checksum was made with the CRC extra.
  MavlinkFrameOrPayload frame{parsed(frame_v2(0, {0, 0, 0, 0, 6, 8, 0, 4, 3}, 50))};
  auto from_frame = decode_reflected_message(def, frame, locked());
  ASSERT_TRUE(from_frame.has_value());
  EXPECT_EQ(from_frame->ref().partial_eq(decoded->ref()), true) << from_frame->debug_text();
  // A payload record claiming more bytes than it stores is read only as far as it stores.
  std::get<MavlinkFrame>(frame.value).payload.length = 200;
  auto claimed = decode_reflected_message(def, frame, locked());
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(*claimed->ref().field("mavlink_version").downcast_ref<std::uint8_t>(), 3);
}

TEST_F(MavlinkMessages, DecodingRefusesOtherMessagesAndChecksums) {
  const MavlinkMessageDef def = heartbeat_def();
  struct Case {
    std::string what;
    MavlinkFrameOrPayload value;
    Kind kind;
  };
  auto other_id = std::get<MavlinkPayloadWithCrc>(mavlink_heartbeat_payload().value);
  other_id.payload.id = 33;
  auto other_crc = std::get<MavlinkPayloadWithCrc>(mavlink_heartbeat_payload().value);
  other_crc.crc_extra = 51;
  Bytes bad_checksum = frame_v2(0, {1}, 50);
  bad_checksum.back() ^= 0xFF;
  // The header's message id counts, not the payload record's.
  MavlinkFrame header_id = parsed(frame_v2(33, {1}, 50));
  header_id.payload.id = 0;
  // The checksum covers the payload bytes the record holds.
  MavlinkFrame changed_payload = parsed(frame_v2(0, {1}, 50));
  changed_payload.payload.payload = {2};
  const Case cases[] = {
      {"payload id", {other_id}, Kind::MessageIdMismatch},
      {"payload crc extra", {other_crc}, Kind::ChecksumMismatch},
      {"frame id", {header_id}, Kind::MessageIdMismatch},
      {"frame crc extra", {parsed(frame_v2(0, {1}, 51))}, Kind::ChecksumMismatch},
      {"frame checksum", {parsed(bad_checksum)}, Kind::ChecksumMismatch},
      {"frame payload", {changed_payload}, Kind::ChecksumMismatch},
  };
  for (const Case& c : cases) {
    auto decoded = decode_reflected_message(def, c.value, locked());
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.what;
  }
  auto mismatch = decode_reflected_message(def, {other_id}, locked());
  EXPECT_EQ(mismatch.error().expected, 0u);
  EXPECT_EQ(mismatch.error().found, 33u);

  MavlinkMessageDef faulty = def;
  faulty.wire_order = {0, 1, 9};
  EXPECT_EQ(decode_reflected_message(faulty, mavlink_heartbeat_payload(), locked()).error().kind,
            Kind::InvalidIndex);
  faulty.wire_order = {0, 1};  // fields 2 to 5 never read
  EXPECT_EQ(decode_reflected_message(faulty, mavlink_heartbeat_payload(), locked()).error().kind,
            Kind::InvalidIndex);
  MavlinkPayloadWithCrc oversized{MavlinkPayload{0, Bytes(257, 1), 257, MavlinkVersion::V2}, 50};
  auto large = decode_reflected_message(def, {oversized}, locked());
  ASSERT_EQ(large.error().kind, Kind::FieldError);
  EXPECT_EQ(large.error().error->message, "payload too large");
  MavlinkMessageDef too_big = def;
  too_big.fields = std::make_shared<std::vector<MavlinkFieldDef>>(
      std::vector<MavlinkFieldDef>{{"a", false, 0, ET::U64, 255}});
  too_big.wire_order = {0};
  auto short_buffer = decode_reflected_message(too_big, mavlink_heartbeat_payload(), locked());
  ASSERT_EQ(short_buffer.error().kind, Kind::FieldError);
  EXPECT_EQ(short_buffer.error().error->message, "buffer too short");
}

TEST_F(MavlinkMessages, FieldsArraysAndEnumsOnTheWire) {
  const PinDataType i64 = *locked().get_type_id("i64");
  const auto scalar_id = std::get<tb::PinConcrete>(i64).scalar;
  // Wire order differs from declaration order; enum fields go through "i64"'s JSON form.
  auto fields = std::make_shared<std::vector<MavlinkFieldDef>>(
      std::vector<MavlinkFieldDef>{{"letters", false, 0, ET::Char, 3},
                                   {"small", true, scalar_id, ET::U8, 0},
                                   {"signed", true, scalar_id, ET::I8, 0},
                                   {"level", false, 0, ET::F32, 0}});
  const MavlinkMessageDef def{{3, 1, 2, 0}, fields, 77, 5};
  auto message = [&](std::vector<std::uint8_t> letters, std::int64_t small, std::int64_t sign) {
    er::DynamicStruct value;
    er::DynamicList list;
    for (std::uint8_t c : letters) list.elements.push_back(er::Data::make<std::uint8_t>(c));
    value.insert("letters", er::Data::make<er::DynamicList>(std::move(list)));
    value.insert("small", er::Data::make<std::int64_t>(small));
    value.insert("signed", er::Data::make<std::int64_t>(sign));
    value.insert("level", er::Data::make<float>(1.5f));
    return er::Data::make<er::DynamicStruct>(std::move(value));
  };
  // 1.5f little-endian, then 300 cut to a byte, -1 as a byte, two letters and a zero filler.
  auto encoded = encode_reflected_message(def, message({'a', 'b'}, 300, -1), locked());
  ASSERT_TRUE(encoded) << encoded.error().message;
  const auto& unframed = std::get<MavlinkPayloadWithCrc>(encoded->value);
  EXPECT_EQ(unframed.payload.payload, (Bytes{0x00, 0x00, 0xC0, 0x3F, 44, 0xFF, 'a', 'b'}));
  EXPECT_EQ(unframed.payload.id, 77u);
  EXPECT_EQ(unframed.crc_extra, 5);
  // Extra list elements are ignored.
  auto longer =
      encode_reflected_message(def, message({'a', 'b', 'c', 'd', 'e', 'f'}, 1, 1), locked());
  ASSERT_TRUE(longer);
  EXPECT_EQ(std::get<MavlinkPayloadWithCrc>(longer->value).payload.payload,
            (Bytes{0x00, 0x00, 0xC0, 0x3F, 1, 1, 'a', 'b', 'c'}));

  auto decoded = decode_reflected_message(def, *encoded, locked());
  ASSERT_TRUE(decoded.has_value());
  er::DataRef value = decoded->ref();
  ASSERT_EQ(value.field_count(), 4u);
  EXPECT_EQ(value.field_name_at(0), "letters");  // declaration order
  EXPECT_EQ(value.field_name_at(3), "level");
  EXPECT_EQ(value.field("letters").list_len(), 3u);
  EXPECT_EQ(*value.field("letters").list_at(2).downcast_ref<std::uint8_t>(), 0);
  EXPECT_EQ(*value.field("small").downcast_ref<std::int64_t>(), 44);
  EXPECT_EQ(*value.field("signed").downcast_ref<std::int64_t>(), -1);
  EXPECT_EQ(*value.field("level").downcast_ref<float>(), 1.5f);

  auto negative = encode_reflected_message(def, message({}, -1, 0), locked());
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message, "unexpected serialization");
}

TEST_F(MavlinkMessages, EncodingErrors) {
  const MavlinkMessageDef def = heartbeat_def();
  auto error_of = [&](const MavlinkMessageDef& d, const er::Data& value) {
    auto encoded = encode_reflected_message(d, value, locked());
    return encoded ? std::string("encoded") : encoded.error().message;
  };
  EXPECT_EQ(error_of(def, er::Data::make<std::uint8_t>(1)), "expected struct");
  er::DynamicStruct partial;
  partial.insert("custom_mode", er::Data::make<std::uint32_t>(1));
  EXPECT_EQ(error_of(def, er::Data::make<er::DynamicStruct>(std::move(partial))),
            "field not found");
  er::DynamicStruct wrong;
  wrong.insert("custom_mode", er::Data::make<std::uint64_t>(1));
  EXPECT_EQ(error_of(def, er::Data::make<er::DynamicStruct>(std::move(wrong))), "expected u32");
  MavlinkMessageDef faulty = def;
  faulty.wire_order = {6};
  EXPECT_EQ(error_of(faulty, heartbeat_value(0, 0, 0, 0, 0, 0)), "invalid index");
  MavlinkMessageDef array = def;
  array.fields = std::make_shared<std::vector<MavlinkFieldDef>>(
      std::vector<MavlinkFieldDef>{{"type", false, 0, ET::U8, 4}});
  array.wire_order = {0};
  EXPECT_EQ(error_of(array, heartbeat_value(0, 0, 0, 0, 0, 0)), "expected list");

  struct Element {
    ET type;
    std::function<er::Data()> value;
    std::string result;
    Bytes bytes;  // appended when written
  };
  const Element elements[] = {
      {ET::U8, [] { return er::Data::make<std::uint64_t>(1); }, "expected u8", {}},
      {ET::Char, [] { return er::Data::make<std::uint8_t>(1); }, "ok", {1}},
      {ET::U16, [] { return er::Data::make<std::int16_t>(1); }, "expected u16", {}},
      {ET::U16, [] { return er::Data::make<std::uint32_t>(1); }, "expected u16", {}},
      {ET::I16, [] { return er::Data::make<std::int16_t>(-2); }, "ok", {0xFE, 0xFF}},
      {ET::I32, [] { return er::Data::make<std::int32_t>(-2); }, "ok", {0xFE, 0xFF, 0xFF, 0xFF}},
      {ET::I64, [] { return er::Data::make<std::uint64_t>(1); }, "expected i64", {}},
      {ET::F32, [] { return er::Data::make<double>(1); }, "expected f32", {}},
      {ET::F64, [] { return er::Data::make<float>(1); }, "expected f64", {}},
      {ET::U64, [] { return er::Data{}; }, "ok", Bytes(8, 0)},
  };
  for (const Element& e : elements) {
    Bytes out = {0xAA};
    auto written = write_message_field({"x", false, 0, e.type, 0}, e.value(), out, locked());
    EXPECT_EQ(written ? std::string("ok") : written.error().message, e.result);
    if (written) {
      Bytes expected = {0xAA};
      expected.insert(expected.end(), e.bytes.begin(), e.bytes.end());
      EXPECT_EQ(out, expected) << e.result;
    }
  }
}

TEST_F(MavlinkMessages, FieldReadingKeepsTheCursorOnFailure) {
  const auto scalar = [&](std::string_view name) {
    return std::get<tb::PinConcrete>(*locked().get_type_id(name)).scalar;
  };
  struct Case {
    std::string what;
    MavlinkFieldDef field;
    Bytes bytes;
    std::string error;  // empty: reads
    std::size_t left;   // bytes left after the read
  };
  const Case cases[] = {
      {"u32 with three bytes", {"x", false, 0, ET::U32, 0}, {1, 2, 3}, "buffer too short", 3},
      {"u16 leaves the rest", {"x", false, 0, ET::U16, 0}, {1, 2, 3}, "", 1},
      // The enum type's own error, unchanged.
      {"enum that does not read",
       {"x", true, scalar("boolean"), ET::U8, 0},
       {1, 2},
       "invalid type: integer `1`, expected a boolean",
       2},
  };
  for (const Case& c : cases) {
    std::span<const std::uint8_t> cursor(c.bytes);
    Result<er::Data> read = read_message_field(c.field, cursor, locked());
    EXPECT_EQ(read.has_value(), c.error.empty()) << c.what;
    if (!read) {
      EXPECT_EQ(read.error().message, c.error) << c.what;
    }
    EXPECT_EQ(cursor.size(), c.left) << c.what;
  }
}

// ---- nodes ----

class FakeRun final : public er::RunContext {
 public:
  FakeRun(std::size_t inputs, std::size_t outputs) : inputs(inputs), outputs(outputs) {}
  std::size_t inputs_len() const override { return inputs.size(); }
  std::size_t outputs_len() const override { return outputs.size(); }
  er::Result<const er::Data*> input(std::size_t index) const override {
    if (index >= inputs.size()) return tb::fail(er::kInvalidInputIndex);
    if (inputs[index].is_null()) return tb::fail(er::kInputNotSet);
    return &inputs[index];
  }
  er::Result<void> set_output(std::size_t index, er::Data value) override {
    if (index >= outputs.size()) return tb::fail(er::kInvalidOutputIndex);
    outputs[index] = std::move(value);
    return {};
  }
  er::Result<void> debug_message(std::string, std::uint8_t) override { return {}; }
  std::vector<er::Data> inputs;
  std::vector<er::Data> outputs;
};

struct Pin {
  std::string name;
  PinDataType type;
  std::function<er::Data()> constant;
};

class MavlinkNodes : public MavlinkMessages {
 protected:
  PinDataType type(std::string_view name) { return *locked().get_type_id(name); }

  er::Result<er::NodeInstance> build(std::string_view id, const std::vector<Pin>& inputs,
                                     const std::vector<Pin>& outputs = {}) {
    er::GraphBuildContext context;
    context.registry_handle = registry_;
    context.name = "node";
    for (const Pin& pin : inputs) {
      context.inputs.push_back(
          er::BuildInputPin{pin.name, pin.type, pin.constant ? pin.constant() : er::Data{}});
    }
    for (const Pin& pin : outputs) context.outputs.push_back(er::NamedPin{pin.name, pin.type});
    context.finish_setup();
    const er::NodeDef* def = locked().get_node_type(id);
    guard_.reset();  // builds take the lock themselves
    return def->build(context);
  }
  std::string build_error(std::string_view id, const std::vector<Pin>& inputs,
                          const std::vector<Pin>& outputs = {}) {
    auto built = build(id, inputs, outputs);
    return built ? std::string("built") : built.error().message;
  }
  static std::function<er::Data()> text(std::string value) {
    return [value] { return er::Data::make<std::string>(value); };
  }
};

TEST_F(MavlinkNodes, MessagePinsRequireTheMavlinkTrait) {
  const er::Registry& r = locked();
  for (const char* id :
       {"mavlink/udp/send", "mavlink/udp/recv", "mavlink/encode", "mavlink/decode"}) {
    EXPECT_EQ(r.get_node_type(id)->signature(r).trait_requirements,
              (std::vector<tb::TraitRequirement>{{0, "MAVLinkMessage"}}))
        << id;
  }
  for (const char* id :
       {"mavlink/udp/send_frame", "mavlink/udp/recv_frame", "mavlink/encode/heartbeat"}) {
    EXPECT_TRUE(r.get_node_type(id)->signature(r).trait_requirements.empty()) << id;
  }
  tb::Signature encode = r.get_node_type("mavlink/encode")->signature(r);
  const std::vector<tb::ActualPin> outputs = {{type("mavlink_frame"), "Encoded"}};
  EXPECT_TRUE(r.check_node_signature(
      encode, std::vector<tb::ActualPin>{{heartbeat_type_, "Message"}}, outputs));
  auto refused = r.check_node_signature(
      encode, std::vector<tb::ActualPin>{{type("json"), "Message"}}, outputs);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("does not implement `MAVLinkMessage`"), std::string::npos);

  tb::Signature send = r.get_node_type("mavlink/udp/send")->signature(r);
  EXPECT_TRUE(send.inputs.at(1).is_const);   // Local
  EXPECT_FALSE(send.inputs.at(2).is_const);  // Remote
  tb::Signature decode = r.get_node_type("mavlink/decode")->signature(r);
  EXPECT_EQ(decode.outputs.size(), 3u);
}

TEST_F(MavlinkNodes, EncodeAndHeartbeatNodesRun) {
  auto encoder = build("mavlink/encode", {{"Message", heartbeat_type_, {}}},
                       {{"Encoded", type("mavlink_frame"), {}}});
  ASSERT_TRUE(encoder) << encoder.error().message;
  FakeRun run(1, 1);
  run.inputs[0] = heartbeat_value(0, 6, 8, 0, 4, 3);
  ASSERT_TRUE((*std::get<er::node_instance::Sync>(*encoder).runner)(run));
  ASSERT_NE(run.outputs[0].downcast_ref<MavlinkFrameOrPayload>(), nullptr);
  EXPECT_EQ(*run.outputs[0].downcast_ref<MavlinkFrameOrPayload>(), mavlink_heartbeat_payload());
  FakeRun bad(1, 1);
  bad.inputs[0] = er::Data::make<std::uint8_t>(1);
  auto failed = (*std::get<er::node_instance::Sync>(*encoder).runner)(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "expected struct");

  auto heartbeat =
      build("mavlink/encode/heartbeat", {}, {{"Heartbeat", type("mavlink_frame"), {}}});
  ASSERT_TRUE(heartbeat);
  FakeRun beat(0, 1);
  ASSERT_TRUE((*std::get<er::node_instance::Sync>(*heartbeat).runner)(beat));
  EXPECT_EQ(*beat.outputs[0].downcast_ref<MavlinkFrameOrPayload>(), mavlink_heartbeat_payload());
  auto json = locked().serialize_value(type("mavlink_frame"), beat.outputs[0].ref());
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_EQ(json->dump(),
            R"({"Payload":{"payload":{"id":0,"payload":[0,0,0,0,6,8,0,4,3],"length":9,)"
            R"("version":"V2"},"crc_extra":50}})");

  EXPECT_EQ(build_error("mavlink/encode", {{"Message", type("json"), {}}}),
            "type json is not a MAVLink message");
  EXPECT_EQ(build_error("mavlink/decode", {{"Encoded", type("mavlink_frame"), {}}},
                        {{"Message", type("u8"), {}}}),
            "type u8 is not a MAVLink message");
}

TEST_F(MavlinkNodes, DecodeBranchesOnFailure) {
  const MavlinkMessageDef def = heartbeat_def();
  FakeRun good(1, 1);
  good.inputs[0] = er::Data::make<MavlinkFrameOrPayload>(mavlink_heartbeat_payload());
  EXPECT_EQ(run_mavlink_decode(def, registry_, good), std::size_t{0});
  ASSERT_FALSE(good.outputs[0].is_null());
  EXPECT_EQ(*good.outputs[0].ref().field("type").downcast_ref<std::uint8_t>(), 6);

  // Same message id, another CRC extra: the other branch, output untouched, no error.
  FakeRun other(1, 1);
  other.inputs[0] = er::Data::make<MavlinkFrameOrPayload>(mavlink_heartbeat_payload());
  EXPECT_EQ(run_mavlink_decode(heartbeat_def(51), registry_, other), std::size_t{1});
  EXPECT_TRUE(other.outputs[0].is_null());

  // Frames as they came off the wire: decoded when their checksum holds for the type's CRC
  // extra, the other branch otherwise.
  const Bytes heartbeat_bytes = {0, 0, 0, 0, 6, 8, 0, 4, 3};
  FakeRun framed(1, 1);
  framed.inputs[0] =
      er::Data::make<MavlinkFrameOrPayload>({parsed(frame_v2(0, heartbeat_bytes, 50))});
  EXPECT_EQ(run_mavlink_decode(def, registry_, framed), std::size_t{0});
  ASSERT_FALSE(framed.outputs[0].is_null());
  EXPECT_EQ(*framed.outputs[0].ref().field("system_status").downcast_ref<std::uint8_t>(), 4);
  FakeRun misframed(1, 1);
  misframed.inputs[0] =
      er::Data::make<MavlinkFrameOrPayload>({parsed(frame_v2(0, heartbeat_bytes, 51))});
  EXPECT_EQ(run_mavlink_decode(def, registry_, misframed), std::size_t{1});
  EXPECT_TRUE(misframed.outputs[0].is_null());

  FakeRun wrong(1, 1);
  wrong.inputs[0] = er::Data::make<std::string>("frame");
  EXPECT_EQ(run_mavlink_decode(def, registry_, wrong).error().message, "invalid input type");
  FakeRun empty(1, 1);
  EXPECT_EQ(run_mavlink_decode(def, registry_, empty).error().message, "input is not set");

  // The built node continues through flow output 0 with the message, or 1 without it.
  auto decoder = build("mavlink/decode", {{"Encoded", type("mavlink_frame"), {}}},
                       {{"Message", heartbeat_type_, {}}});
  ASSERT_TRUE(decoder) << decoder.error().message;
  const er::NodeKey self{3, 1}, decoded_next{5, 1}, failed_next{6, 1};
  const std::vector<er::FlowTarget> outflows = {{decoded_next, 2}, {failed_next, 4}};
  struct Case {
    std::string what;
    MavlinkFrameOrPayload input;
    er::NodeKey next;
    std::uint64_t from_outflow;
    bool has_message;
  };
  auto wrong_id = std::get<MavlinkPayloadWithCrc>(mavlink_heartbeat_payload().value);
  wrong_id.payload.id = 1;
  const Case cases[] = {
      {"own message", mavlink_heartbeat_payload(), decoded_next, 0, true},
      {"other message id", {wrong_id}, failed_next, 1, false},
  };
  for (const Case& c : cases) {
    er::GraphState state(er::StateTemplate{});
    state.values.push_back(er::Data::make<MavlinkFrameOrPayload>(c.input));
    state.values.push_back(er::Data());
    er::NextFlow next;
    er::GraphRunContext run(self, 0, outflows, {}, state, next, 0, 1, 1, 2);
    auto ran = (*std::get<er::node_instance::Sync>(*decoder).runner)(run);
    ASSERT_TRUE(ran) << c.what << ": " << ran.error().message;
    ASSERT_TRUE(next.has_value()) << c.what;
    EXPECT_EQ(next->node, c.next) << c.what;
    EXPECT_EQ(next->from_outflow, c.from_outflow) << c.what;
    EXPECT_EQ(!state.values[1].is_null(), c.has_message) << c.what;
  }
}

TEST_F(MavlinkNodes, UdpNodeBuildsWithoutAnAgent) {
  const PinDataType string = type("string"), frame = type("mavlink_frame");
  const std::string tasks = "tasks are not available for this state";
  const std::string channel = "channel is not available";
  struct Case {
    std::string id;
    std::vector<Pin> inputs;
    std::vector<Pin> outputs;
    std::string error;
  };
  const std::vector<Pin> recv_out = {{"Remote", string, {}},
                                     {"Header", type("mavlink_header"), {}},
                                     {"Message", heartbeat_type_, {}}};
  const std::vector<Case> cases = {
      {"mavlink/udp/send",
       {{"Local", string, {}}, {"Remote", string, {}}, {"Message", heartbeat_type_, {}}},
       {},
       "`Local` missing"},
      {"mavlink/udp/send",
       {{"Local", string, [] { return er::Data::make<double>(1); }},
        {"Remote", string, {}},
        {"Message", heartbeat_type_, {}}},
       {},
       "`Local` is not a string"},
      {"mavlink/udp/send",
       {{"Local", string, text("127.0.0.1:0")},
        {"Remote", string, {}},
        {"Message", type("json"), {}}},
       {},
       "type json is not a MAVLink message"},
      {"mavlink/udp/send",
       {{"Local", string, text("no port")},
        {"Remote", string, {}},
        {"Message", heartbeat_type_, {}}},
       {},
       "invalid socket address"},
      {"mavlink/udp/send",
       {{"Local", string, text("127.0.0.1:0")},
        {"Remote", string, {}},
        {"Message", heartbeat_type_, {}}},
       {},
       tasks},
      {"mavlink/udp/send_frame",
       {{"Local", string, text("127.0.0.1:0")}, {"Remote", string, {}}, {"Frame", frame, {}}},
       {},
       tasks},
      {"mavlink/udp/recv",
       {{"Local", string, text("127.0.0.1:0")}, {"Remote", string, {}}},
       recv_out,
       "`Remote` missing"},
      {"mavlink/udp/recv",
       {{"Local", string, text("127.0.0.1:0")},
        {"Remote", string, [] { return er::Data::make<bool>(true); }}},
       recv_out,
       "`Remote` is not a string"},
      {"mavlink/udp/recv",
       {{"Local", string, text("127.0.0.1:0")}, {"Remote", string, text("any")}},
       {{"Remote", string, {}},
        {"Header", type("mavlink_header"), {}},
        {"Message", type("json"), {}}},
       "type json is not a MAVLink message"},
      {"mavlink/udp/recv",
       {{"Local", string, text("127.0.0.1:0")}, {"Remote", string, text("any")}},
       recv_out,
       channel},
      {"mavlink/udp/recv_frame",
       {{"Local", string, text("127.0.0.1:0")}, {"Remote", string, text("any")}},
       {{"Remote", string, {}}, {"Header", type("mavlink_header"), {}}, {"Frame", frame, {}}},
       channel},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_error(c.id, c.inputs, c.outputs), c.error) << c.id << " -> " << c.error;
  }
}

TEST_F(MavlinkNodes, BindFailureComesBeforeTheMissingTaskList) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket taken(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string local = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  const std::string error =
      build_error("mavlink/udp/send_frame", {{"Local", type("string"), text(local)},
                                             {"Remote", type("string"), {}},
                                             {"Frame", type("mavlink_frame"), {}}});
  EXPECT_NE(error, "tasks are not available for this state");
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
}

}  // namespace
}  // namespace exec_graph_connector::mavlink
