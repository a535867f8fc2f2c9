#pragma once
// Agent-to-agent messages and telemetry: "robotics/network/send", "robotics/network/send_all",
// "robotics/network/recv" and "robotics/telemetry".
//
// Send and telemetry runs queue their message in the graph state; the agent's tick forwards
// the queues to the connector. A message channel is derived from the payload's data types,
// so a sender and a receiver meet exactly when they carry the same types in the same order.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "exec_graph_connector/function_node.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_connector::nodes {

using exec_graph_runner::Json;
using exec_graph_runner::PinDataType;
using exec_graph_runner::ScalarDataTypeId;

// 16 bytes, most significant first.
using ChannelId = std::array<std::uint8_t, 16>;

// SHA-1 of `bytes`.
std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes);

// The first 16 bytes of the SHA-1 of each type's registry name followed by 0xFF. Takes the
// registry's read lock ("registry lock poisoned").
exec_graph_runner::Result<ChannelId> channel_id(const exec_graph_runner::SharedRegistry& registry,
                                                std::span<const PinDataType> types);

struct OutgoingNetworkMessage {
  ChannelId channel{};
  std::optional<std::int64_t> recipient;  // none: every agent
  std::vector<Json> data;
  bool operator==(const OutgoingNetworkMessage&) const = default;
};

// Graph-state resource: messages queued by send nodes, in order, until the next tick.
struct NetworkMessages {
  static constexpr exec_graph_runner::ResourceKey kResourceKey{0xd5, 0x64, 0xc6, 0xe8, 0x23, 0x5b,
                                                               0x47, 0x14, 0xb6, 0x4e, 0xf6, 0xe5,
                                                               0xc8, 0xca, 0x40, 0x0e};
  std::vector<OutgoingNetworkMessage> messages;
};

struct OutgoingTelemetryMessage {
  ScalarDataTypeId type_id = 0;
  Json data;
  bool operator==(const OutgoingTelemetryMessage&) const = default;
};

// Graph-state resource: telemetry values queued by telemetry nodes until the next tick.
struct TelemetryMessages {
  static constexpr exec_graph_runner::ResourceKey kResourceKey{0x82, 0x30, 0xd4, 0x5c, 0x4f, 0xba,
                                                               0x43, 0x1d, 0x96, 0xe3, 0x5d, 0xf0,
                                                               0x9a, 0xa6, 0xbb, 0xb3};
  std::vector<OutgoingTelemetryMessage> messages;
};

// The runner of a telemetry node whose input 0 has `type`. Its build keeps this after
// registering the type with the agent's connector.
exec_graph_runner::NodeRunner telemetry_runner(exec_graph_runner::SharedRegistry registry,
                                               PinDataType type);

exec_graph_runner::NodeType send_docs();
exec_graph_runner::NodeType send_all_docs();
exec_graph_runner::NodeType recv_docs();
exec_graph_runner::NodeType telemetry_docs();

Signature send_signature(const Registry& registry);
Result<NodeInstance> build_send(BuildContext& context);
using SendNode = FunctionNodeDef<send_signature, build_send>;

Signature send_all_signature(const Registry& registry);
Result<NodeInstance> build_send_all(BuildContext& context);
using SendAllNode = FunctionNodeDef<send_all_signature, build_send_all>;

Signature recv_signature(const Registry& registry);
Result<NodeInstance> build_recv(BuildContext& context);
using RecvNode = FunctionNodeDef<recv_signature, build_recv>;

Signature telemetry_signature(const Registry& registry);
Result<NodeInstance> build_telemetry(BuildContext& context);
using TelemetryNode = FunctionNodeDef<telemetry_signature, build_telemetry>;

}  // namespace exec_graph_connector::nodes
