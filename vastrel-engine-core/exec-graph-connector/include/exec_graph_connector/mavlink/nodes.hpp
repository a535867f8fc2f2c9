#pragma once
// The seven MAVLink node types: UDP senders and receivers of messages and frames, the
// message encoder and decoder, and the heartbeat encoder.
//
// `message` pins are wildcard 0 and must implement "MAVLinkMessage"; only `Local` is a
// constant pin. Sending nodes are asynchronous, receiving nodes are entry nodes raised by
// the agent's event channel; both need the agent's sockets and tasks.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "exec_graph_connector/mavlink/trait.hpp"
#include "exec_graph_connector/mavlink/udp.hpp"
#include "exec_graph_runner/async/coro.hpp"
#include "exec_graph_runner/graph/graph.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_connector::mavlink {

using exec_graph_runner::BuildContext;
using exec_graph_runner::NodeInstance;
using exec_graph_runner::NodeType;
using exec_graph_runner::RunContext;
using exec_graph_runner::SharedRegistry;
using exec_graph_runner::Signature;

inline constexpr const char* kUdpReceiverNotAvailable = "udp receiver is not available";

// "mavlink/udp/send": flow in/out; `Local` (string, constant), `Remote` (string),
// `Message` (message).
class MavlinkUdpSend final : public exec_graph_runner::NodeDefOf<MavlinkUdpSend> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// "mavlink/udp/recv": flow out; inputs `Local` (constant), `Remote`; outputs `Remote`
// (string), `Header` (mavlink_header), `Message` (message).
class MavlinkUdpRecv final : public exec_graph_runner::NodeDefOf<MavlinkUdpRecv> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// "mavlink/udp/send_frame": as send, with `Frame` (mavlink_frame) for `Message`.
class MavlinkUdpSendFrame final : public exec_graph_runner::NodeDefOf<MavlinkUdpSendFrame> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// "mavlink/udp/recv_frame": as recv, with output `Frame` (mavlink_frame) for `Message`.
class MavlinkUdpRecvFrame final : public exec_graph_runner::NodeDefOf<MavlinkUdpRecvFrame> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// "mavlink/encode": `Message` (message) -> `Encoded` (mavlink_frame); no flow pins.
class MavlinkEncode final : public exec_graph_runner::NodeDefOf<MavlinkEncode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// "mavlink/decode": flow in; flow out 0 (decoded) and 1 ("Decode Failed");
// `Encoded` (mavlink_frame) -> `Message` (message).
class MavlinkDecode final : public exec_graph_runner::NodeDefOf<MavlinkDecode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// "mavlink/encode/heartbeat": -> `Heartbeat` (mavlink_frame); no flow pins, no inputs.
class MavlinkHeartbeat final : public exec_graph_runner::NodeDefOf<MavlinkHeartbeat> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// Documentation records: label, description and pins.
NodeType mavlink_send_docs();
NodeType mavlink_recv_docs();
NodeType mavlink_send_frame_docs();
NodeType mavlink_recv_frame_docs();
NodeType mavlink_encode_docs();
NodeType mavlink_decode_docs();
NodeType mavlink_heartbeat_docs();

// One run of the encoder: input 0 encoded into output 0.
Result<void> run_mavlink_encode(const MavlinkMessageDef& def, const SharedRegistry& registry,
                                RunContext& context);
// One run of the decoder without the flow step: sets output 0 and answers 0 when input 0
// decodes, answers 1 ("Decode Failed") and leaves the output alone when it does not.
// Fails only on a wrong input ("invalid input type", input errors), the lock or the output.
Result<std::size_t> run_mavlink_decode(const MavlinkMessageDef& def, const SharedRegistry& registry,
                                       RunContext& context);

// ---- UDP node behaviour below the agent ----

// What a receiving node raises in its agent: a graph run from the node with these output
// values, or the node's failure with a text.
struct NodeEvent {
  exec_graph_runner::NodeKey node;
  std::variant<std::vector<Data>, std::string> content;
};
// Delivers one event, waiting while the agent's channel is full; fails once it is closed.
using NodeEventSink = std::function<async::BoxFuture<Result<void>>(NodeEvent)>;

// What a receiving node's forward task keeps.
struct RecvForward {
  exec_graph_runner::NodeKey node;
  std::string remote;  // "any", or the one sender address text accepted
  // The node's message type; none for Mavlink Recv Frame, which forwards frames as they
  // came.
  std::optional<MavlinkMessageDef> message;
  SharedRegistry registry;
};

// The forward task of a receiving node: every frame from an accepted sender (of the node's
// message, checksum included) becomes an event with the outputs `Remote`, `Header` and
// `Message` / `Frame`; receive errors become failures of the node. A burst the fan-out
// channel could not hold is logged with the number lost and forwarding goes on. Ends with
// "channel closed" when the socket's receive task or the agent's channel is gone.
async::Async<Result<void>> mavlink_recv_forward(RecvForward node,
                                                async::broadcast::Receiver<UdpReceiveEvent> frames,
                                                NodeEventSink events);

// One run of a sending node: `Remote` and the value (a message of `message`'s type, or a
// `mavlink_frame` when `message` is null) framed for the socket's identity of `Remote` and
// sent as one datagram. Fails with "invalid input type", encoding, framing or send errors.
Result<void> send_mavlink_value(const UdpSocketEntry& socket, const Data& remote, const Data& value,
                                const MavlinkMessageDef* message, const SharedRegistry& registry);

}  // namespace exec_graph_connector::mavlink
