#pragma once
// MAVLink XML dialects of a type package: reading every dialect file into plain records,
// and registering those records as enumeration, bit-mask and message data types.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec_graph_connector/external_types/readers.hpp"
#include "exec_graph_connector/mavlink/trait.hpp"
#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_connector::external_types {

using MavlinkElementType = exec_graph_connector::mavlink::MavlinkElementType;

struct MavlinkEntrySpec {
  std::string name;
  std::string description;
  std::uint32_t value = 0;
  bool operator==(const MavlinkEntrySpec&) const = default;
};

struct MavlinkEnumSpec {
  std::string name;
  std::string description;
  std::vector<MavlinkEntrySpec> entries;
  bool bitmask = false;
  bool operator==(const MavlinkEnumSpec&) const = default;
};

struct MavlinkFieldSpec {
  std::string name;
  std::string description;
  std::optional<std::string> enum_name;
  MavlinkElementType element = MavlinkElementType::U8;
  std::uint8_t array_length = 0;  // 0: a single value
  bool operator==(const MavlinkFieldSpec&) const = default;
};

struct MavlinkMessageSpec {
  std::string name;
  std::string description;
  std::vector<MavlinkFieldSpec> fields;  // declaration order, extensions included
  std::vector<std::uint8_t> wire_order;
  std::uint32_t message_id = 0;
  std::uint8_t crc_extra = 0;
  bool operator==(const MavlinkMessageSpec&) const = default;
};

struct MavlinkPackageTypes {
  std::vector<MavlinkEnumSpec> enums;
  std::vector<MavlinkMessageSpec> messages;
  bool operator==(const MavlinkPackageTypes&) const = default;
};

// Every file with the extension "xml" below the package's top, in listing order. A dialect's
// `<include>` files (relative to it, through the same reader) are read before it; each
// file is read once. Files, enumerations and messages that cannot be used are logged and
// left out; the result may be empty.
MavlinkPackageTypes read_mavlink_dialects(const PackageReader& reader);

// The element type of an XML field type without its array suffix ("uint16_t", "char").
std::optional<MavlinkElementType> mavlink_element_type(std::string_view xml_type);
// The engine data type of one element: "u8", "u16", ... ("u8" for char and the version).
std::string_view mavlink_element_data_type(MavlinkElementType type);

// MAV_STATE_ACTIVE -> Mav_State_Active.
std::string mavlink_entry_name(std::string_view name);

// Registers the enumerations, then the messages with their "MAVLinkMessage" descriptions.
// Refusals are logged, one line per item. The first form takes the write lock for the whole
// import; the second is for a caller that holds it.
void import_mavlink_types(const MavlinkPackageTypes& types,
                          const exec_graph_runner::SharedRegistry& registry);
void import_mavlink_types(const MavlinkPackageTypes& types, exec_graph_runner::Registry& registry);

}  // namespace exec_graph_connector::external_types
