#pragma once
// MAVLink messages as graph values: the message description a message data type carries
// as its "MAVLinkMessage" implementation, and the conversions between message values
// (reflected structures) and `mavlink_frame` values, plus the fixed ground-station
// heartbeat and the reading of raw MAVLink 1 and 2 frames.
//
// Payloads are little-endian in MAVLink wire order. The conversions read the registry only
// (enum fields go through their data type's Serialize / Deserialize); callers hold its
// read lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/connector_values.hpp"

namespace exec_graph_connector::mavlink {

using exec_graph_runner::Data;
using exec_graph_runner::DataRef;
using exec_graph_runner::Error;
using exec_graph_runner::PinDataType;
using exec_graph_runner::Registry;
using exec_graph_runner::Result;
using exec_graph_runner::ScalarDataTypeId;
using exec_graph_runner::connector::make_mavlink_payload;
using exec_graph_runner::connector::MavlinkFrame;
using exec_graph_runner::connector::MavlinkFrameHeader;
using exec_graph_runner::connector::MavlinkFrameOrPayload;
using exec_graph_runner::connector::MavlinkPayload;
using exec_graph_runner::connector::MavlinkPayloadWithCrc;
using exec_graph_runner::connector::MavlinkSignature;
using exec_graph_runner::connector::MavlinkVersion;
using exec_graph_runner::connector::significant_bytes;

// Wire type of one element; `Char` and `U8MavlinkVersion` travel exactly like `U8`.
enum class MavlinkElementType : std::uint8_t {
  U8,
  U16,
  U32,
  U64,
  I8,
  I16,
  I32,
  I64,
  F32,
  F64,
  Char,
  U8MavlinkVersion,
};
// 1, 2, 4 or 8.
std::size_t element_width(MavlinkElementType type);

struct MavlinkFieldDef {
  std::string name;
  // Enum fields hold values of `enum_type` (an enumeration or bit mask data type), which
  // converts them to and from integers through its JSON form.
  bool is_enum = false;
  ScalarDataTypeId enum_type = 0;
  MavlinkElementType element = MavlinkElementType::U8;
  std::uint8_t array_length = 0;  // 0: scalar
};

struct MavlinkMessageDef {
  std::vector<std::uint8_t> wire_order;  // indexes into `fields`
  std::shared_ptr<const std::vector<MavlinkFieldDef>> fields;
  std::uint32_t message_id = 0;
  std::uint8_t crc_extra = 0;
};

struct MavlinkDecodeError {
  enum class Kind : std::uint8_t { MessageIdMismatch, ChecksumMismatch, FieldError, InvalidIndex };
  Kind kind = Kind::InvalidIndex;
  std::uint32_t expected = 0;  // MessageIdMismatch
  std::uint32_t found = 0;     // MessageIdMismatch
  std::optional<Error> error;  // FieldError
};

// ---- registry ----

// Records `def` as the "MAVLinkMessage" implementation of `type` (what dialect import does
// for every message it registers).
void insert_mavlink_message_impl(Registry& registry, const PinDataType& type,
                                 MavlinkMessageDef def);
// The description of a message data type, or null when `type` is not a MAVLink message.
const MavlinkMessageDef* mavlink_message_def(const Registry& registry, const PinDataType& type);

// ---- payloads and frames ----

// HEARTBEAT of a ground control station: id 0, bytes 00 00 00 00 06 08 00 04 03, V2,
// CRC extra 50.
MavlinkFrameOrPayload mavlink_heartbeat_payload();

// CRC-16/MCRF4XX as MAVLink uses it, continued from `crc`.
std::uint16_t mavlink_crc_accumulate(std::span<const std::uint8_t> bytes,
                                     std::uint16_t crc = 0xFFFF);

// One MAVLink 1 or 2 frame read from the start of `bytes` (its payload record made by the
// payload rule); fails with "invalid frame start" or "frame cut short".
Result<MavlinkFrame> read_mavlink_frame(std::span<const std::uint8_t> bytes);
// Bytes the frame takes on the wire: header, `payload_length` payload bytes, checksum and,
// when the signed flag is set, the 13-byte signature.
std::size_t mavlink_frame_size(const MavlinkFrame& frame);
// Appends the frame's wire form. The payload is written as `payload_length` bytes: the
// significant bytes, cut or zero-filled (zeros are what MAVLink 2 truncation removed).
void write_mavlink_frame(const MavlinkFrame& frame, std::vector<std::uint8_t>& out);
// The checksum the frame should carry for a message with `crc_extra`.
std::uint16_t mavlink_frame_checksum(const MavlinkFrame& frame, std::uint8_t crc_extra);

// The frames one datagram holds, in order. Reading stops at the first byte run that is not
// a whole frame (`error` then names why); nothing past `bytes` is read.
struct DatagramFrames {
  std::vector<MavlinkFrame> frames;
  std::optional<Error> error;
};
DatagramFrames split_mavlink_datagram(std::span<const std::uint8_t> bytes);

// ---- message conversions ----

Result<void> write_message_field(const MavlinkFieldDef& field, DataRef element,
                                 std::vector<std::uint8_t>& out, const Registry& registry);
// Reads one element at the front of `cursor` and advances it; a failed read leaves it.
Result<Data> read_message_field(const MavlinkFieldDef& field, std::span<const std::uint8_t>& cursor,
                                const Registry& registry);

// A structure value into a V2 `Payload` with the description's id and CRC extra.
Result<MavlinkFrameOrPayload> encode_reflected_message(const MavlinkMessageDef& def,
                                                       DataRef message, const Registry& registry);
// A `Frame` or `Payload` into a new dynamic structure with the fields in declaration order.
std::expected<Data, MavlinkDecodeError> decode_reflected_message(const MavlinkMessageDef& def,
                                                                 const MavlinkFrameOrPayload& value,
                                                                 const Registry& registry);

}  // namespace exec_graph_connector::mavlink
