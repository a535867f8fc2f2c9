#pragma once
// Value types of the connector's data types, as plain records: references to other graphs
// ("task"), ROS 2 quality-of-service settings, topic and service names ("ros2_qos",
// "ros2_topic", "ros2_service"), and MAVLink messages and headers ("mavlink_frame",
// "mavlink_header"). Nothing here talks to a network; the bridges fill and read them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner::connector {

// Reference to another graph; no name means no reference.
struct TaskId {
  std::optional<std::string> name;
  bool operator==(const TaskId&) const = default;
};

struct RosTopic {
  std::string name;
  bool operator==(const RosTopic&) const = default;
};

struct RosService {
  std::string name;
  bool operator==(const RosService&) const = default;
};

// A QoS duration in seconds; none means infinite. Compares as a float (NaN equals nothing).
struct QoSDuration {
  std::optional<double> seconds;
  bool operator==(const QoSDuration&) const = default;
};

enum class Durability : std::uint8_t { Volatile, TransientLocal, Transient, Persistent };

enum class PresentationAccessScope : std::uint8_t { Instance, Topic, Group };

struct Presentation {
  PresentationAccessScope access_scope = PresentationAccessScope::Instance;
  bool coherent_access = false;
  bool ordered_access = false;
  bool operator==(const Presentation&) const = default;
};

struct Deadline {
  QoSDuration duration;
  bool operator==(const Deadline&) const = default;
};

struct LatencyBudget {
  QoSDuration duration;
  bool operator==(const LatencyBudget&) const = default;
};

// The strength belongs to the exclusive kind only, so it takes part in equality only there.
struct Ownership {
  struct Shared {
    bool operator==(const Shared&) const = default;
  };
  struct Exclusive {
    std::int32_t strength = 0;
    bool operator==(const Exclusive&) const = default;
  };
  std::variant<Shared, Exclusive> value;
  bool operator==(const Ownership&) const = default;
};

enum class LivelinessKind : std::uint8_t { Automatic, ManualByParticipant, ManualByTopic };

// Every kind carries a lease duration.
struct Liveliness {
  LivelinessKind kind = LivelinessKind::Automatic;
  QoSDuration lease_duration;
  bool operator==(const Liveliness&) const = default;
};

struct TimeBasedFilter {
  QoSDuration minimum_separation;
  bool operator==(const TimeBasedFilter&) const = default;
};

struct Reliability {
  struct BestEffort {
    bool operator==(const BestEffort&) const = default;
  };
  struct Reliable {
    QoSDuration max_blocking_time;
    bool operator==(const Reliable&) const = default;
  };
  std::variant<BestEffort, Reliable> value;
  bool operator==(const Reliability&) const = default;
};

enum class DestinationOrder : std::uint8_t { ByReceptionTimestamp, BySourceTimeStamp };

struct History {
  struct KeepLast {
    std::int32_t depth = 0;
    bool operator==(const KeepLast&) const = default;
  };
  struct KeepAll {
    bool operator==(const KeepAll&) const = default;
  };
  std::variant<KeepLast, KeepAll> value;
  bool operator==(const History&) const = default;
};

struct ResourceLimits {
  std::int32_t max_samples = 0;
  std::int32_t max_instances = 0;
  std::int32_t max_samples_per_instance = 0;
  bool operator==(const ResourceLimits&) const = default;
};

struct Lifespan {
  QoSDuration duration;
  bool operator==(const Lifespan&) const = default;
};

// The twelve DDS QoS policies; an unset one stays at the DDS stack's default. Equal when
// every policy is equal (unset equals only unset).
struct QosPolicies {
  static constexpr std::array<std::string_view, 12> kNames = {
      "durability",        "presentation", "deadline",          "latency_budget",
      "ownership",         "liveliness",   "time_based_filter", "reliability",
      "destination_order", "history",      "resource_limits",   "lifespan"};
  std::optional<Durability> durability;
  std::optional<Presentation> presentation;
  std::optional<Deadline> deadline;
  std::optional<LatencyBudget> latency_budget;
  std::optional<Ownership> ownership;
  std::optional<Liveliness> liveliness;
  std::optional<TimeBasedFilter> time_based_filter;
  std::optional<Reliability> reliability;
  std::optional<DestinationOrder> destination_order;
  std::optional<History> history;
  std::optional<ResourceLimits> resource_limits;
  std::optional<Lifespan> lifespan;
  bool operator==(const QosPolicies&) const = default;
};

struct MavlinkHeader {
  std::uint8_t system_id = 0;
  std::uint8_t component_id = 0;
  std::uint32_t message_id = 0;
  std::uint8_t sequence = 0;
  bool operator==(const MavlinkHeader&) const = default;
};

enum class MavlinkVersion : std::uint8_t { V1, V2 };

// A message body as framing sees it. `length` counts the significant bytes and is not
// checked against `payload` when read from JSON: users clamp it (significant_bytes).
struct MavlinkPayload {
  std::uint32_t id = 0;
  std::vector<std::uint8_t> payload;
  std::size_t length = 0;
  MavlinkVersion version = MavlinkVersion::V2;
  bool operator==(const MavlinkPayload&) const = default;
};

// Header fields of one frame as they are on the wire (MAVLink 1 has no flags; they stay 0).
struct MavlinkFrameHeader {
  MavlinkVersion version = MavlinkVersion::V2;
  std::uint8_t payload_length = 0;
  std::uint8_t incompat_flags = 0;
  std::uint8_t compat_flags = 0;
  std::uint8_t sequence = 0;
  std::uint8_t system_id = 0;
  std::uint8_t component_id = 0;
  std::uint32_t message_id = 0;
  bool operator==(const MavlinkFrameHeader&) const = default;
};

// The 13 trailing bytes of a signed MAVLink 2 frame; `timestamp` holds 48 bits.
struct MavlinkSignature {
  std::uint8_t link_id = 0;
  std::uint64_t timestamp = 0;
  std::array<std::uint8_t, 6> value{};
  bool operator==(const MavlinkSignature&) const = default;
};

// One complete MAVLink 1 or 2 frame.
struct MavlinkFrame {
  MavlinkFrameHeader header;
  MavlinkPayload payload;
  std::uint16_t checksum = 0;
  std::optional<MavlinkSignature> signature;
  bool operator==(const MavlinkFrame&) const = default;
};

// A message body still to be framed, with the CRC extra byte its checksum needs.
struct MavlinkPayloadWithCrc {
  MavlinkPayload payload;
  std::uint8_t crc_extra = 0;
  bool operator==(const MavlinkPayloadWithCrc&) const = default;
};

// Default: the payload form with message id 0, no bytes, length 255, V2, CRC extra 0.
struct MavlinkFrameOrPayload {
  std::variant<MavlinkFrame, MavlinkPayloadWithCrc> value{
      MavlinkPayloadWithCrc{MavlinkPayload{0, {}, 255, MavlinkVersion::V2}, 0}};
  bool operator==(const MavlinkFrameOrPayload&) const = default;
};

// A payload record from (id, bytes, version): the length is the byte count capped at 255;
// for V2 trailing zero bytes are cut, keeping at least one (a zero byte for an empty
// body); V1 keeps everything. The stored bytes are the first `length` ones.
MavlinkPayload make_mavlink_payload(std::uint32_t id, std::span<const std::uint8_t> bytes,
                                    MavlinkVersion version);
// The first `length` bytes, never past what is stored.
std::span<const std::uint8_t> significant_bytes(const MavlinkPayload& payload);
// The payload record of either variant.
const MavlinkPayload& payload_of(const MavlinkFrameOrPayload& value);

// JSON forms. Reading a task accepts a string (empty: no reference; else 1 to 99 of
// A-Z a-z 0-9 "_" "-") or null (no reference), so that what is written reads back.
Result<Json> task_id_to_json(const TaskId& value);
Result<TaskId> task_id_from_json(const Json& json);
// The object of the set policies in field order (unset ones left out). Reading also takes
// the twelve-element array form, ignores unknown keys and treats null as unset.
Result<Json> qos_to_json(const QosPolicies& value);
Result<QosPolicies> qos_from_json(const Json& json);
Result<Json> mavlink_header_to_json(const MavlinkHeader& value);
Result<MavlinkHeader> mavlink_header_from_json(const Json& json);
Result<Json> mavlink_message_to_json(const MavlinkFrameOrPayload& value);
Result<MavlinkFrameOrPayload> mavlink_message_from_json(const Json& json);

// "QosPolicies { durability: None, presentation: Some(Presentation { .. }), .. }".
void debug_qos(const QosPolicies& value, std::string& out, bool pretty);
// Only the payload record, as "Payload { id: .., payload: [..], length: .., version: V2 }";
// V2 lists the bytes up to the last non-zero one (at least one), V1 the first `length`.
void debug_mavlink_message(const MavlinkFrameOrPayload& value, std::string& out, bool pretty);

// Trait marker of imported MAVLink message types ("MAVLinkMessage").
struct MavlinkMessageMarker {};

}  // namespace exec_graph_runner::connector

namespace exec_graph_runner {

template <>
struct ValueType<connector::TaskId> {
  static constexpr std::string_view type_path = "exec_graph_connector::nodes::task::TaskId";
  static constexpr std::string_view short_path = "TaskId";
  static constexpr ReflectKind kind = ReflectKind::TupleStruct;
  static constexpr std::array fields = {field<&connector::TaskId::name>("")};
  static Result<Json> to_json(const connector::TaskId& v) { return connector::task_id_to_json(v); }
  static Result<connector::TaskId> from_json(const Json& j) {
    return connector::task_id_from_json(j);
  }
};

template <>
struct ValueType<connector::RosTopic> {
  static constexpr std::string_view type_path = "exec_graph_connector::ros2::types::RosTopic";
  static constexpr std::string_view short_path = "RosTopic";
  static constexpr ReflectKind kind = ReflectKind::TupleStruct;
  static constexpr std::array fields = {field<&connector::RosTopic::name>("")};
  static Result<Json> to_json(const connector::RosTopic& v) { return Json(v.name); }
  static Result<connector::RosTopic> from_json(const Json& j) {
    Result<std::string> name = json_read_string(j);
    if (!name) return std::unexpected(std::move(name.error()));
    return connector::RosTopic{std::move(*name)};
  }
};

template <>
struct ValueType<connector::RosService> {
  static constexpr std::string_view type_path = "exec_graph_connector::ros2::types::RosService";
  static constexpr std::string_view short_path = "RosService";
  static constexpr ReflectKind kind = ReflectKind::TupleStruct;
  static constexpr std::array fields = {field<&connector::RosService::name>("")};
  static Result<Json> to_json(const connector::RosService& v) { return Json(v.name); }
  static Result<connector::RosService> from_json(const Json& j) {
    Result<std::string> name = json_read_string(j);
    if (!name) return std::unexpected(std::move(name.error()));
    return connector::RosService{std::move(*name)};
  }
};

template <>
struct ValueType<connector::QosPolicies> {
  static constexpr std::string_view type_path = "exec_graph_connector::ros2::types::QosPolicies";
  static constexpr std::string_view short_path = "QosPolicies";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const connector::QosPolicies& v, std::string& out, bool pretty) {
    connector::debug_qos(v, out, pretty);
  }
  static Result<Json> to_json(const connector::QosPolicies& v) { return connector::qos_to_json(v); }
  static Result<connector::QosPolicies> from_json(const Json& j) {
    return connector::qos_from_json(j);
  }
};

template <>
struct ValueType<connector::MavlinkHeader> {
  static constexpr std::string_view type_path =
      "exec_graph_connector::mavlink::message::MavlinkHeader";
  static constexpr std::string_view short_path = "MavlinkHeader";
  static constexpr ReflectKind kind = ReflectKind::Struct;
  static constexpr std::array fields = {
      field<&connector::MavlinkHeader::system_id>("system_id"),
      field<&connector::MavlinkHeader::component_id>("component_id"),
      field<&connector::MavlinkHeader::message_id>("message_id"),
      field<&connector::MavlinkHeader::sequence>("sequence")};
  static Result<Json> to_json(const connector::MavlinkHeader& v) {
    return connector::mavlink_header_to_json(v);
  }
  static Result<connector::MavlinkHeader> from_json(const Json& j) {
    return connector::mavlink_header_from_json(j);
  }
};

template <>
struct ValueType<connector::MavlinkFrameOrPayload> {
  static constexpr std::string_view type_path =
      "exec_graph_connector::mavlink::message::MavlinkFrameOrPayload";
  static constexpr std::string_view short_path = "MavlinkFrameOrPayload";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const connector::MavlinkFrameOrPayload& v, std::string& out, bool pretty) {
    connector::debug_mavlink_message(v, out, pretty);
  }
  static Result<Json> to_json(const connector::MavlinkFrameOrPayload& v) {
    return connector::mavlink_message_to_json(v);
  }
  static Result<connector::MavlinkFrameOrPayload> from_json(const Json& j) {
    return connector::mavlink_message_from_json(j);
  }
};

}  // namespace exec_graph_runner
