// libFuzzer target: a UDP datagram from anyone, as the MAVLink receive task sees it. It is
// cut into frames, each frame is written back and must give the bytes it came from, and
// each is decoded as several message shapes (scalars of every width, arrays, char arrays,
// extension fields, a wire order that names no field) both as a frame (checksum checked)
// and as a payload (checksum skipped, so the field decoding is reached).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "exec_graph_connector/mavlink/trait.hpp"

namespace {

using namespace exec_graph_connector::mavlink;
using ET = MavlinkElementType;

MavlinkMessageDef def(std::uint32_t id, std::uint8_t crc_extra, std::vector<MavlinkFieldDef> fields,
                      std::vector<std::uint8_t> wire_order) {
  return MavlinkMessageDef{std::move(wire_order),
                           std::make_shared<std::vector<MavlinkFieldDef>>(std::move(fields)), id,
                           crc_extra};
}

const std::vector<MavlinkMessageDef>& shapes() {
  static const std::vector<MavlinkMessageDef> kShapes = {
      def(0, 50,
          {{"custom_mode", false, 0, ET::U32, 0},
           {"type", false, 0, ET::U8, 0},
           {"autopilot", false, 0, ET::U8, 0},
           {"base_mode", false, 0, ET::U8, 0},
           {"system_status", false, 0, ET::U8, 0},
           {"mavlink_version", false, 0, ET::U8MavlinkVersion, 0}},
          {0, 1, 2, 3, 4, 5}),
      def(1, 124,
          {{"a", false, 0, ET::U64, 0},
           {"b", false, 0, ET::I64, 0},
           {"c", false, 0, ET::F64, 0},
           {"d", false, 0, ET::F32, 0},
           {"e", false, 0, ET::I32, 0},
           {"f", false, 0, ET::I16, 0},
           {"g", false, 0, ET::U16, 0},
           {"h", false, 0, ET::I8, 0},
           {"ext", false, 0, ET::U32, 0}},
          {0, 1, 2, 3, 4, 5, 6, 7, 8}),
      def(22, 220,
          {{"param_id", false, 0, ET::Char, 16},
           {"param_value", false, 0, ET::F32, 0},
           {"param_type", false, 0, ET::U8, 0},
           {"param_count", false, 0, ET::U16, 0},
           {"param_index", false, 0, ET::U16, 0}},
          {1, 3, 4, 0, 2}),
      // Needs more than 256 bytes: every decode must fail cleanly.
      def(2, 7, {{"wide", false, 0, ET::F64, 255}}, {0}),
      def(3, 9, {{"x", false, 0, ET::U8, 0}}, {0, 7}),
  };
  return kShapes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Registry registry;  // the shapes hold no enum fields: nothing is looked up
  const std::span<const std::uint8_t> datagram(data, size);
  const DatagramFrames split = split_mavlink_datagram(datagram);
  std::size_t offset = 0;
  for (const MavlinkFrame& frame : split.frames) {
    const std::size_t length = mavlink_frame_size(frame);
    if (offset + length > size) std::abort();  // read past the datagram
    std::vector<std::uint8_t> written;
    write_mavlink_frame(frame, written);
    if (written.size() != length ||
        !std::equal(written.begin(), written.end(), datagram.begin() + offset)) {
      std::abort();  // a frame did not write back as it came
    }
    offset += length;
    for (const MavlinkMessageDef& shape : shapes()) {
      (void)decode_reflected_message(shape, MavlinkFrameOrPayload{frame}, registry);
      MavlinkPayload payload = frame.payload;
      payload.id = shape.message_id;
      auto decoded = decode_reflected_message(
          shape, MavlinkFrameOrPayload{MavlinkPayloadWithCrc{payload, shape.crc_extra}}, registry);
      if (!decoded) continue;
      // What decoded encodes again, and that decodes and encodes to the same bytes (bytes,
      // not values: a NaN field is not equal to itself).
      auto encoded = encode_reflected_message(shape, decoded->ref(), registry);
      if (!encoded) std::abort();
      auto again = decode_reflected_message(shape, *encoded, registry);
      if (!again) std::abort();
      auto reencoded = encode_reflected_message(shape, again->ref(), registry);
      if (!reencoded || !(*reencoded == *encoded)) std::abort();
    }
  }
  return 0;
}
