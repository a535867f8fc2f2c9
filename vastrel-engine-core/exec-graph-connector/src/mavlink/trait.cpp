#include "exec_graph_connector/mavlink/trait.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "exec_graph_runner/values/value_types.hpp"

namespace exec_graph_connector::mavlink {

using exec_graph_runner::Json;
using exec_graph_runner::ReflectKind;
using exec_graph_runner::connector::MavlinkMessageMarker;
using exec_graph_toolbox::fail;

namespace {

constexpr std::size_t kMaxPayload = 256;
constexpr std::uint8_t kStartV1 = 0xFE;
constexpr std::uint8_t kStartV2 = 0xFD;
constexpr std::size_t kSignatureSize = 13;

bool is_float(MavlinkElementType type) {
  return type == MavlinkElementType::F32 || type == MavlinkElementType::F64;
}

bool is_signed(MavlinkElementType type) {
  switch (type) {
    case MavlinkElementType::I8:
    case MavlinkElementType::I16:
    case MavlinkElementType::I32:
    case MavlinkElementType::I64:
      return true;
    default:
      return false;
  }
}

void put_le(std::uint64_t bits, std::size_t width, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

std::uint64_t get_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) bits |= std::uint64_t{bytes[i]} << (8 * i);
  return bits;
}

std::size_t header_size(MavlinkVersion version) { return version == MavlinkVersion::V1 ? 6 : 10; }

bool is_signed_frame(const MavlinkFrameHeader& header) {
  return header.version == MavlinkVersion::V2 && (header.incompat_flags & 0x01) != 0;
}

// Start byte, header and `payload_length` payload bytes: the checksum covers all but the
// first. Never reads past the stored payload bytes.
void write_checked_part(const MavlinkFrame& frame, std::vector<std::uint8_t>& out) {
  const MavlinkFrameHeader& h = frame.header;
  if (h.version == MavlinkVersion::V1) {
    out.insert(out.end(), {kStartV1, h.payload_length, h.sequence, h.system_id, h.component_id,
                           static_cast<std::uint8_t>(h.message_id)});
  } else {
    out.insert(out.end(), {kStartV2, h.payload_length, h.incompat_flags, h.compat_flags, h.sequence,
                           h.system_id, h.component_id});
    put_le(h.message_id, 3, out);
  }
  std::span<const std::uint8_t> bytes = significant_bytes(frame.payload);
  bytes = bytes.first(std::min<std::size_t>(bytes.size(), h.payload_length));
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.resize(out.size() + (h.payload_length - bytes.size()), 0);
}

template <class T>
Result<std::uint64_t> exact_bits(DataRef element, const char* message) {
  const T* value = element.downcast_ref<T>();
  if (value == nullptr) return fail(message);
  if constexpr (std::is_same_v<T, float>) {
    return std::uint64_t{std::bit_cast<std::uint32_t>(*value)};
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<std::uint64_t>(*value);
  } else {
    // Two's complement: the low bytes are the wire form of a signed value.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(*value));
  }
}

Result<std::uint64_t> primitive_bits(MavlinkElementType type, DataRef element) {
  switch (type) {
    case MavlinkElementType::U8:
    case MavlinkElementType::Char:
    case MavlinkElementType::U8MavlinkVersion:
      return exact_bits<std::uint8_t>(element, "expected u8");
    case MavlinkElementType::U16:
      return exact_bits<std::uint16_t>(element, "expected u16");
    case MavlinkElementType::U32:
      return exact_bits<std::uint32_t>(element, "expected u32");
    case MavlinkElementType::U64: {
      const auto* value = element.downcast_ref<std::uint64_t>();
      if (value == nullptr) return fail("expected u64");
      return *value;
    }
    case MavlinkElementType::I8:
      return exact_bits<std::int8_t>(element, "expected i8");
    case MavlinkElementType::I16:
      return exact_bits<std::int16_t>(element, "expected i16");
    case MavlinkElementType::I32:
      return exact_bits<std::int32_t>(element, "expected i32");
    case MavlinkElementType::I64:
      return exact_bits<std::int64_t>(element, "expected i64");
    case MavlinkElementType::F32:
      return exact_bits<float>(element, "expected f32");
    case MavlinkElementType::F64:
      return exact_bits<double>(element, "expected f64");
  }
  return fail("expected u8");
}

Result<std::uint64_t> enum_bits(const MavlinkFieldDef& field, DataRef element,
                                const Registry& registry) {
  const PinDataType type = exec_graph_runner::concrete(field.enum_type);
  auto impl = exec_graph_runner::require_serialize(
      registry.get_impl<exec_graph_runner::SerializeImpl>(type), registry, type);
  if (!impl) return std::unexpected(std::move(impl.error()));
  Result<Json> json = (*impl)->serialize(element, registry);
  if (!json) return std::unexpected(std::move(json.error()));
  if (is_signed(field.element)) {
    if (json->is_number_unsigned()) {
      const auto value = json->get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail("unexpected serialization");
      }
      return value;
    }
    if (json->is_number_integer()) return static_cast<std::uint64_t>(json->get<std::int64_t>());
    return fail("unexpected serialization");
  }
  if (json->is_number_unsigned()) return json->get<std::uint64_t>();
  if (json->is_number_integer() && json->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(json->get<std::int64_t>());
  }
  return fail("unexpected serialization");
}

template <class T>
T bits_as(std::uint64_t bits) {
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>(bits);
  } else {
    return static_cast<T>(bits);
  }
}

template <class T>
Data box_bits(std::uint64_t bits) {
  return Data::make<T>(bits_as<T>(bits));
}

// Calls `f` with the C++ type that holds one element of `type`.
template <class F>
Data with_element_type(MavlinkElementType type, F&& f) {
  switch (type) {
    case MavlinkElementType::U8:
    case MavlinkElementType::Char:
    case MavlinkElementType::U8MavlinkVersion:
      return f(std::type_identity<std::uint8_t>{});
    case MavlinkElementType::U16:
      return f(std::type_identity<std::uint16_t>{});
    case MavlinkElementType::U32:
      return f(std::type_identity<std::uint32_t>{});
    case MavlinkElementType::U64:
      return f(std::type_identity<std::uint64_t>{});
    case MavlinkElementType::I8:
      return f(std::type_identity<std::int8_t>{});
    case MavlinkElementType::I16:
      return f(std::type_identity<std::int16_t>{});
    case MavlinkElementType::I32:
      return f(std::type_identity<std::int32_t>{});
    case MavlinkElementType::I64:
      return f(std::type_identity<std::int64_t>{});
    case MavlinkElementType::F32:
      return f(std::type_identity<float>{});
    case MavlinkElementType::F64:
      return f(std::type_identity<double>{});
  }
  return f(std::type_identity<std::uint8_t>{});
}

Data box_primitive(MavlinkElementType type, std::uint64_t bits) {
  return with_element_type(type, [&]<class T>(std::type_identity<T>) { return box_bits<T>(bits); });
}

// An array of numbers as the value type of its data type ("array<u8>" holds a vector of
// bytes), so that it serialises, converts and compares like any other such array.
template <class T>
Data box_bits_array(std::span<const std::uint64_t> bits) {
  std::vector<T> out;
  out.reserve(bits.size());
  for (std::uint64_t b : bits) out.push_back(bits_as<T>(b));
  return Data::make<std::vector<T>>(std::move(out));
}

Data box_primitive_array(MavlinkElementType type, std::span<const std::uint64_t> bits) {
  return with_element_type(
      type, [&]<class T>(std::type_identity<T>) { return box_bits_array<T>(bits); });
}

// Sign-extends the low `width` bytes of `bits`.
std::int64_t sign_extend(std::uint64_t bits, std::size_t width) {
  if (width >= 8) return static_cast<std::int64_t>(bits);
  const unsigned shift = static_cast<unsigned>(64 - 8 * width);
  return static_cast<std::int64_t>(bits << shift) >> shift;
}

}  // namespace

std::size_t element_width(MavlinkElementType type) {
  switch (type) {
    case MavlinkElementType::U16:
    case MavlinkElementType::I16:
      return 2;
    case MavlinkElementType::U32:
    case MavlinkElementType::I32:
    case MavlinkElementType::F32:
      return 4;
    case MavlinkElementType::U64:
    case MavlinkElementType::I64:
    case MavlinkElementType::F64:
      return 8;
    default:
      return 1;
  }
}

void insert_mavlink_message_impl(Registry& registry, const PinDataType& type,
                                 MavlinkMessageDef def) {
  registry.insert_impl_record(
      type, exec_graph_runner::graph_trait_id<MavlinkMessageMarker>(),
      exec_graph_runner::ImplRecord{exec_graph_runner::type_id_of<MavlinkMessageDef>(),
                                    std::make_shared<const MavlinkMessageDef>(std::move(def))});
}

const MavlinkMessageDef* mavlink_message_def(const Registry& registry, const PinDataType& type) {
  const exec_graph_runner::ImplRecord* record =
      registry.get_impl_record(type, exec_graph_runner::graph_trait_id<MavlinkMessageMarker>());
  if (record == nullptr || !(record->type == exec_graph_runner::type_id_of<MavlinkMessageDef>())) {
    return nullptr;
  }
  return static_cast<const MavlinkMessageDef*>(record->record.get());
}

MavlinkFrameOrPayload mavlink_heartbeat_payload() {
  static constexpr std::array<std::uint8_t, 9> kBytes = {0, 0, 0, 0, 6, 8, 0, 4, 3};
  return MavlinkFrameOrPayload{
      MavlinkPayloadWithCrc{make_mavlink_payload(0, kBytes, MavlinkVersion::V2), 50}};
}

std::uint16_t mavlink_crc_accumulate(std::span<const std::uint8_t> bytes, std::uint16_t crc) {
  for (std::uint8_t byte : bytes) {
    auto tmp = static_cast<std::uint8_t>(byte ^ static_cast<std::uint8_t>(crc & 0xff));
    tmp = static_cast<std::uint8_t>(tmp ^ (tmp << 4));
    crc = static_cast<std::uint16_t>((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4));
  }
  return crc;
}

Result<MavlinkFrame> read_mavlink_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail("frame cut short");
  MavlinkFrame frame;
  MavlinkFrameHeader& h = frame.header;
  if (bytes[0] == kStartV1) {
    h.version = MavlinkVersion::V1;
  } else if (bytes[0] == kStartV2) {
    h.version = MavlinkVersion::V2;
  } else {
    return fail("invalid frame start");
  }
  const std::size_t header = header_size(h.version);
  if (bytes.size() < header) return fail("frame cut short");
  h.payload_length = bytes[1];
  if (h.version == MavlinkVersion::V1) {
    h.sequence = bytes[2];
    h.system_id = bytes[3];
    h.component_id = bytes[4];
    h.message_id = bytes[5];
  } else {
    h.incompat_flags = bytes[2];
    h.compat_flags = bytes[3];
    h.sequence = bytes[4];
    h.system_id = bytes[5];
    h.component_id = bytes[6];
    h.message_id = static_cast<std::uint32_t>(get_le(bytes.subspan(7, 3)));
  }
  if (bytes.size() < mavlink_frame_size(frame)) return fail("frame cut short");
  frame.payload =
      make_mavlink_payload(h.message_id, bytes.subspan(header, h.payload_length), h.version);
  const std::size_t after_payload = header + h.payload_length;
  frame.checksum = static_cast<std::uint16_t>(get_le(bytes.subspan(after_payload, 2)));
  if (is_signed_frame(h)) {
    std::span<const std::uint8_t> sig = bytes.subspan(after_payload + 2, kSignatureSize);
    MavlinkSignature signature;
    signature.link_id = sig[0];
    signature.timestamp = get_le(sig.subspan(1, 6));
    std::copy(sig.begin() + 7, sig.end(), signature.value.begin());
    frame.signature = signature;
  }
  return frame;
}

DatagramFrames split_mavlink_datagram(std::span<const std::uint8_t> bytes) {
  DatagramFrames out;
  while (!bytes.empty()) {
    Result<MavlinkFrame> frame = read_mavlink_frame(bytes);
    if (!frame) {
      out.error = std::move(frame.error());
      break;
    }
    // The reader checked that the whole frame lies inside `bytes`.
    bytes = bytes.subspan(std::min(mavlink_frame_size(*frame), bytes.size()));
    out.frames.push_back(std::move(*frame));
  }
  return out;
}

std::size_t mavlink_frame_size(const MavlinkFrame& frame) {
  return header_size(frame.header.version) + frame.header.payload_length + 2 +
         (is_signed_frame(frame.header) ? kSignatureSize : 0);
}

void write_mavlink_frame(const MavlinkFrame& frame, std::vector<std::uint8_t>& out) {
  write_checked_part(frame, out);
  put_le(frame.checksum, 2, out);
  if (frame.signature) {
    out.push_back(frame.signature->link_id);
    put_le(frame.signature->timestamp, 6, out);
    out.insert(out.end(), frame.signature->value.begin(), frame.signature->value.end());
  }
}

std::uint16_t mavlink_frame_checksum(const MavlinkFrame& frame, std::uint8_t crc_extra) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(header_size(frame.header.version) + frame.header.payload_length);
  write_checked_part(frame, bytes);
  const std::uint8_t extra[1] = {crc_extra};
  // The start byte is not covered.
  return mavlink_crc_accumulate(extra, mavlink_crc_accumulate(std::span(bytes).subspan(1)));
}

Result<void> write_message_field(const MavlinkFieldDef& field, DataRef element,
                                 std::vector<std::uint8_t>& out, const Registry& registry) {
  const std::size_t width = element_width(field.element);
  if (element.is_null()) {
    put_le(0, width, out);
    return {};
  }
  Result<std::uint64_t> bits = field.is_enum && !is_float(field.element)
                                   ? enum_bits(field, element, registry)
                                   : primitive_bits(field.element, element);
  if (!bits) return std::unexpected(std::move(bits.error()));
  put_le(*bits, width, out);
  return {};
}

Result<Data> read_message_field(const MavlinkFieldDef& field, std::span<const std::uint8_t>& cursor,
                                const Registry& registry) {
  const std::size_t width = element_width(field.element);
  if (cursor.size() < width) return fail("buffer too short");
  const std::uint64_t bits = get_le(cursor.first(width));
  // The cursor moves only past an element that was read.
  if (field.is_enum && !is_float(field.element)) {
    Json integer = is_signed(field.element) ? Json(sign_extend(bits, width)) : Json(bits);
    const PinDataType type = exec_graph_runner::concrete(field.enum_type);
    auto impl = exec_graph_runner::require_deserialize(
        registry.get_impl<exec_graph_runner::DeserializeImpl>(type), registry, type);
    if (!impl) return std::unexpected(std::move(impl.error()));
    Result<Data> value = (*impl)->deserialize(std::move(integer), registry);
    if (value) cursor = cursor.subspan(width);
    return value;
  }
  cursor = cursor.subspan(width);
  return box_primitive(field.element, bits);
}

Result<MavlinkFrameOrPayload> encode_reflected_message(const MavlinkMessageDef& def,
                                                       DataRef message, const Registry& registry) {
  if (message.kind() != ReflectKind::Struct) return fail("expected struct");
  static const std::vector<MavlinkFieldDef> kNoFields;
  const std::vector<MavlinkFieldDef>& fields = def.fields ? *def.fields : kNoFields;
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kMaxPayload);
  for (std::uint8_t index : def.wire_order) {
    if (index >= fields.size()) return fail("invalid index");
    const MavlinkFieldDef& field = fields[index];
    DataRef value = message.field(field.name);
    if (value.is_null()) return fail("field not found");
    if (field.array_length == 0) {
      Result<void> written = write_message_field(field, value, buffer, registry);
      if (!written) return std::unexpected(std::move(written.error()));
      continue;
    }
    if (value.kind() != ReflectKind::List) return fail("expected list");
    const std::size_t len = value.list_len();
    for (std::size_t i = 0; i < field.array_length; ++i) {
      DataRef element = i < len ? value.list_at(i) : DataRef{};
      Result<void> written = write_message_field(field, element, buffer, registry);
      if (!written) return std::unexpected(std::move(written.error()));
    }
  }
  return MavlinkFrameOrPayload{MavlinkPayloadWithCrc{
      make_mavlink_payload(def.message_id, buffer, MavlinkVersion::V2), def.crc_extra}};
}

std::expected<Data, MavlinkDecodeError> decode_reflected_message(const MavlinkMessageDef& def,
                                                                 const MavlinkFrameOrPayload& value,
                                                                 const Registry& registry) {
  using Kind = MavlinkDecodeError::Kind;
  auto field_error = [](Error error) {
    return std::unexpected(MavlinkDecodeError{Kind::FieldError, 0, 0, std::move(error)});
  };
  const auto* frame = std::get_if<MavlinkFrame>(&value.value);
  const auto* unframed = std::get_if<MavlinkPayloadWithCrc>(&value.value);
  const std::uint32_t id = frame ? frame->header.message_id : unframed->payload.id;
  if (id != def.message_id) {
    return std::unexpected(MavlinkDecodeError{Kind::MessageIdMismatch, def.message_id, id, {}});
  }
  const bool checksum_ok = frame ? mavlink_frame_checksum(*frame, def.crc_extra) == frame->checksum
                                 : unframed->crc_extra == def.crc_extra;
  if (!checksum_ok) return std::unexpected(MavlinkDecodeError{Kind::ChecksumMismatch, 0, 0, {}});
  std::span<const std::uint8_t> significant =
      significant_bytes(frame ? frame->payload : unframed->payload);
  if (significant.size() > kMaxPayload) return field_error(Error("payload too large"));
  // Zero-filled to the full size: restores the trailing zeros MAVLink 2 cut off.
  std::array<std::uint8_t, kMaxPayload> buffer{};
  std::copy(significant.begin(), significant.end(), buffer.begin());

  static const std::vector<MavlinkFieldDef> kNoFields;
  const std::vector<MavlinkFieldDef>& fields = def.fields ? *def.fields : kNoFields;
  std::vector<Data> slots(fields.size());
  std::span<const std::uint8_t> cursor(buffer);
  for (std::uint8_t index : def.wire_order) {
    if (index >= fields.size()) return std::unexpected(MavlinkDecodeError{});
    const MavlinkFieldDef& field = fields[index];
    if (field.array_length == 0) {
      Result<Data> element = read_message_field(field, cursor, registry);
      if (!element) return field_error(std::move(element.error()));
      slots[index] = std::move(*element);
      continue;
    }
    if (!field.is_enum || is_float(field.element)) {
      const std::size_t width = element_width(field.element);
      if (cursor.size() < width * field.array_length) {
        return field_error(Error("buffer too short"));
      }
      std::vector<std::uint64_t> bits(field.array_length);
      for (std::size_t i = 0; i < field.array_length; ++i) {
        bits[i] = get_le(cursor.first(width));
        cursor = cursor.subspan(width);
      }
      slots[index] = box_primitive_array(field.element, bits);
      continue;
    }
    // Enumeration values have no vector type of their own: a list of them.
    exec_graph_runner::DynamicList list;
    list.elements.reserve(field.array_length);
    for (std::size_t i = 0; i < field.array_length; ++i) {
      Result<Data> element = read_message_field(field, cursor, registry);
      if (!element) return field_error(std::move(element.error()));
      list.elements.push_back(std::move(*element));
    }
    slots[index] = Data::make<exec_graph_runner::DynamicList>(std::move(list));
  }
  exec_graph_runner::DynamicStruct out;
  out.fields.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (slots[i].is_null()) return std::unexpected(MavlinkDecodeError{});
    out.insert(fields[i].name, std::move(slots[i]));
  }
  return Data::make<exec_graph_runner::DynamicStruct>(std::move(out));
}

}  // namespace exec_graph_connector::mavlink
