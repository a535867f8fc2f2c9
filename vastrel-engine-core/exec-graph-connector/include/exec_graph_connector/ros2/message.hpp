#pragma once
// ROS 2 messages from and to engine values, for any data type the registry can reflect: a
// structure is its fields in order, a list a 32-bit count and its elements, a primitive
// or string itself. No message type is known here.
//
// Writing follows the value, or the data type where one is given; reading follows the data
// type: a type registered from a field list (imported messages) by its fields, with fixed
// arrays written and read without a count, any other by the reflection of its value type.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "exec_graph_connector/ros2/cdr.hpp"
#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_connector::ros2 {

using exec_graph_runner::Data;
using exec_graph_runner::DataRef;
using exec_graph_runner::PinDataType;
using exec_graph_runner::SharedRegistry;

inline constexpr const char* kRegistryLockPoisoned = "registry lock poisoned";

// One member of a legacy service message.
struct RosField {
  std::shared_ptr<const std::string> name;
  PinDataType data_type;
};
using RosFields = std::shared_ptr<const std::vector<RosField>>;

// A value to publish or to send as a request.
struct RosDataSerialize {
  SharedRegistry registry;
  Data value;
  // The message's data type: fixed arrays and bounds of imported types follow it.
  std::optional<PinDataType> data_type = std::nullopt;
  exec_graph_toolbox::Result<void> serialize(CdrWriter& out) const;
};

// Values written one after another as the members of one structure; names are not written.
struct RosFieldsSerialize {
  SharedRegistry registry;
  std::vector<std::pair<std::string, Data>> values;
  exec_graph_toolbox::Result<void> serialize(CdrWriter& out) const;
};

// Reads one new value of `data_type`.
struct RosDataSeed {
  SharedRegistry registry;
  PinDataType data_type;
  exec_graph_toolbox::Result<Data> deserialize(CdrReader& in) const;
};

// Reads one new value per field, in field order.
struct RosFieldsSeed {
  SharedRegistry registry;
  RosFields fields;
  exec_graph_toolbox::Result<std::vector<Data>> deserialize(CdrReader& in) const;
};

// Whole payloads: the representation header and the message.
template <class Adapter>
Result<Bytes> serialize_payload(const Adapter& adapter) {
  CdrWriter out;
  if (auto written = adapter.serialize(out); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::move(out).take();
}
template <class Seed>
auto deserialize_payload(const Seed& seed, std::span<const std::uint8_t> payload)
    -> decltype(seed.deserialize(std::declval<CdrReader&>())) {
  Result<CdrReader> in = CdrReader::open(payload);
  if (!in) return std::unexpected(std::move(in.error()));
  return seed.deserialize(*in);
}

}  // namespace exec_graph_connector::ros2
