#include "exec_graph_connector/mavlink/nodes.hpp"

#include <string>
#include <utility>

#include "exec_graph_connector/executor.hpp"
#include "exec_graph_connector/log.hpp"
#include "exec_graph_connector/mavlink/agent_channel.hpp"
#include "exec_graph_connector/mavlink/udp.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"
#include "exec_graph_runner/graph/graph_run_context.hpp"
#include "fmt/format.h"

namespace exec_graph_connector::mavlink {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::AsyncRunContext;
using exec_graph_runner::Json;
using exec_graph_runner::RegistryReadGuard;
using exec_graph_runner::connector::MavlinkHeader;
using exec_graph_runner::connector::MavlinkMessageMarker;
using exec_graph_toolbox::fail;
using exec_graph_toolbox::SignaturePin;

namespace {

constexpr const char* kLocalHelp =
    "Local Host:Post to bind the socket to, use port 0 to automatically allocate a free port.";
constexpr const char* kSendRemoteHelp = "Remote Host:Post to send the message to.";
constexpr const char* kRecvRemoteHelp =
    "Remote Host:Post to receive message from, use `any` to receive from anywhere.";
constexpr const char* kSenderHelp = "Remote Host:Post that sent this message.";
constexpr const char* kHeaderHelp = "Header of the received message.";

// ---- signatures ----

SignaturePin data_pin(const Registry& registry, const exec_graph_runner::TypeId& value_type,
                      std::string_view what, bool is_const = false) {
  std::optional<PinDataType> type = registry.data_type_of(value_type);
  if (!type || !std::holds_alternative<exec_graph_toolbox::PinConcrete>(*type)) {
    exec_graph_toolbox::invariant_failed(
        fmt::format("mavlink nodes: `{}` is not registered", what));
  }
  return pins::data(*type, is_const);
}
SignaturePin string_pin(const Registry& registry, bool is_const = false) {
  return data_pin(registry, exec_graph_runner::type_id_of<std::string>(), "string", is_const);
}
SignaturePin header_pin(const Registry& registry) {
  return data_pin(registry, exec_graph_runner::type_id_of<MavlinkHeader>(), "mavlink_header");
}
SignaturePin frame_pin(const Registry& registry) {
  return data_pin(registry, exec_graph_runner::type_id_of<MavlinkFrameOrPayload>(),
                  "mavlink_frame");
}

Signature require_message_trait(Signature signature, const Registry& registry) {
  auto name = registry.get_trait_name(exec_graph_runner::graph_trait_id<MavlinkMessageMarker>());
  if (!name)
    exec_graph_toolbox::invariant_failed("mavlink nodes: `MAVLinkMessage` is not registered");
  return exec_graph_toolbox::signature_require_trait(std::move(signature), 0, std::string(*name));
}

// ---- builds ----

// A constant string pin read at build time ("`<pin>` missing", "`<pin>` is not a string").
Result<std::string> read_string_constant(const BuildContext& context, std::size_t index,
                                         std::string_view pin) {
  const exec_graph_runner::Data* constant =
      index < context.input_count() ? &context.input_pin(index).constant : nullptr;
  if (constant == nullptr || constant->is_null()) return fail(fmt::format("`{}` missing", pin));
  const auto* text = constant->downcast_ref<std::string>();
  if (text == nullptr) return fail(fmt::format("`{}` is not a string", pin));
  return *text;
}

Result<PinDataType> output_type(BuildContext& context, std::size_t index) {
  auto* graph = exec_graph_runner::as_graph_build_context(context);
  if (graph == nullptr) return fail("graph build context required");
  if (index >= graph->outputs.size()) return fail(exec_graph_runner::kInvalidOutputIndex);
  return graph->outputs[index].type;
}

Result<PinDataType> input_type(const BuildContext& context, std::size_t index) {
  if (index >= context.input_count()) return fail(exec_graph_runner::kInvalidInputIndex);
  return context.input_pin(index).type;
}

// A copy of the message description of `type`, read under the registry's read lock.
Result<MavlinkMessageDef> message_def_for(const SharedRegistry& registry,
                                          Result<PinDataType> type) {
  if (!type) return std::unexpected(std::move(type.error()));
  Result<RegistryReadGuard> guard = registry.read();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const MavlinkMessageDef* def = mavlink_message_def(guard->get(), *type);
  if (def == nullptr) {
    return fail(
        fmt::format("type {} is not a MAVLink message", guard->get().format_type_name(*type)));
  }
  return *def;
}

// ---- UDP nodes: the message and frame forms differ only in the value pin ----

SignaturePin udp_local_pin(const Registry& registry) { return string_pin(registry, true); }

Signature udp_send_signature(const Registry& registry, SignaturePin value) {
  Signature s;
  s.inputs = {pins::flow(), udp_local_pin(registry), string_pin(registry), std::move(value)};
  s.outputs = {pins::flow()};
  return s;
}

Signature udp_recv_signature(const Registry& registry, SignaturePin value) {
  Signature s;
  s.inputs = {udp_local_pin(registry), string_pin(registry)};
  s.outputs = {pins::flow(), string_pin(registry), header_pin(registry), std::move(value)};
  return s;
}

NodeType udp_send_docs(std::string_view label, std::string_view value_pin) {
  NodeType docs;
  docs.set_label(label).set_description("Publishes a Mavlink message over UDP.");
  docs.add_inflow("flow", "");
  docs.add_outflow("flow", "");
  docs.add_input("Local", kLocalHelp, Json("0.0.0.0:0"));
  docs.add_input("Remote", kSendRemoteHelp, Json("127.0.0.1:14550"));
  docs.add_input(value_pin, "Message to send.");
  return docs;
}

NodeType udp_recv_docs(std::string_view label, std::string_view value_pin) {
  NodeType docs;
  docs.set_label(label).set_description("Receives a Mavlink message over UDP.");
  docs.add_outflow("flow", "");
  docs.add_input("Local", kLocalHelp, Json("0.0.0.0:0"));
  docs.add_input("Remote", kRecvRemoteHelp, Json("any"));
  docs.add_output("Remote", kSenderHelp);
  docs.add_output("Header", kHeaderHelp);
  docs.add_output(value_pin, "Received message.");
  return docs;
}

async::Async<Result<void>> deliver_to_agent(ExecutorSender sender, ExecutorMessage message) {
  // Named before it is awaited: no temporary lives across the suspension.
  auto sending = sender.send(std::move(message));
  auto sent = co_await sending;
  if (!sent) co_return fail("channel closed");
  co_return Result<void>{};
}

// The sending side of the agent's channel as the forward tasks use it; waits while the
// channel is full.
NodeEventSink agent_event_sink(AgentChannelSender channel) {
  return [sender = std::move(channel.sender)](NodeEvent event) -> async::BoxFuture<Result<void>> {
    ExecutorMessage message;
    message.node = exec_graph_runner::key_to_u64(event.node);
    if (auto* values = std::get_if<std::vector<Data>>(&event.content)) {
      message.kind = ExecutorMessage::Kind::Run;
      message.values = std::move(*values);
    } else {
      message.kind = ExecutorMessage::Kind::Fail;
      message.text = std::move(std::get<std::string>(event.content));
    }
    return deliver_to_agent(sender, std::move(message));
  };
}

// The message description of a typed node's pin 2 (an input of senders, an output of
// receivers); none for the frame nodes.
Result<std::optional<MavlinkMessageDef>> pin_message_def(BuildContext& context, bool typed,
                                                         bool receives) {
  if (!typed) return std::optional<MavlinkMessageDef>();
  Result<MavlinkMessageDef> found = message_def_for(
      context.registry(), receives ? output_type(context, 2) : input_type(context, 2));
  if (!found) return std::unexpected(std::move(found.error()));
  return std::optional<MavlinkMessageDef>(std::move(*found));
}

Result<NodeInstance> build_udp_send(BuildContext& context, bool typed) {
  Result<std::string> local = read_string_constant(context, 0, "Local");
  if (!local) return std::unexpected(std::move(local.error()));
  Result<std::optional<MavlinkMessageDef>> def = pin_message_def(context, typed, false);
  if (!def) return std::unexpected(std::move(def.error()));
  Result<UdpSocketEntry> socket = udp_socket_for(context, *local);
  if (!socket) return std::unexpected(std::move(socket.error()));
  UdpSocketEntry entry{std::move(socket->socket), {}, std::move(socket->senders)};
  return NodeInstance{exec_graph_runner::node_instance::Async{
      exec_graph_runner::make_async_node_runner(
          [entry = std::move(entry), def = std::move(*def), registry = context.registry()](
              RunContext& ctx) -> std::unique_ptr<exec_graph_runner::AsyncNodeFuture> {
            Result<exec_graph_runner::GraphRunContext*> graph =
                exec_graph_runner::require_graph_run_context(ctx);
            Result<AsyncRunContext> run = graph ? Result<AsyncRunContext>(AsyncRunContext(**graph))
                                                : std::unexpected(std::move(graph.error()));
            // One datagram per run, sent at the first poll on the agent's runtime.
            return exec_graph_runner::make_async_node_work(async::poll_fn(
                [run = std::move(run), entry, def,
                 registry](async::Context&) mutable -> async::Poll<Result<AsyncRunContext>> {
                  if (!run) return Result<AsyncRunContext>(std::unexpected(std::move(run.error())));
                  Result<const Data*> remote = run->input(1);
                  if (!remote) return Result<AsyncRunContext>(std::unexpected(remote.error()));
                  Result<const Data*> value = run->input(2);
                  if (!value) return Result<AsyncRunContext>(std::unexpected(value.error()));
                  Result<void> sent =
                      send_mavlink_value(entry, **remote, **value, def ? &*def : nullptr, registry);
                  if (!sent) return Result<AsyncRunContext>(std::unexpected(sent.error()));
                  if (Result<void> next = run->continue_flow(0); !next) {
                    return Result<AsyncRunContext>(std::unexpected(next.error()));
                  }
                  return Result<AsyncRunContext>(std::move(*run));
                }));
          }),
      {}}};
}

Result<NodeInstance> build_udp_recv(BuildContext& context, bool typed) {
  Result<std::string> local = read_string_constant(context, 0, "Local");
  if (!local) return std::unexpected(std::move(local.error()));
  // Read once here: a wire connected to `Remote` does not feed it.
  Result<std::string> remote = read_string_constant(context, 1, "Remote");
  if (!remote) return std::unexpected(std::move(remote.error()));
  Result<std::optional<MavlinkMessageDef>> def = pin_message_def(context, typed, true);
  if (!def) return std::unexpected(std::move(def.error()));
  Result<AgentChannelSender> channel = get_agent_channel(context);
  if (!channel) return std::unexpected(std::move(channel.error()));
  Result<UdpSocketEntry> socket = udp_socket_for(context, *local);
  if (!socket) return std::unexpected(std::move(socket.error()));
  std::shared_ptr<UdpFanOut> fan_out = socket->receiver_channel.lock();
  if (!fan_out) return fail(kUdpReceiverNotAvailable);
  async::broadcast::Receiver<UdpReceiveEvent> frames = fan_out->subscribe();
  fan_out.reset();

  auto* graph = exec_graph_runner::as_graph_build_context(context);
  if (graph == nullptr) return fail(kTasksNotAvailable);
  RecvForward node{graph->key, std::move(*remote), std::move(*def), context.registry()};
  Result<void> added =
      nodes::add_executor_task(graph->resources, graph->channel_key,
                               mavlink_recv_forward(std::move(node), std::move(frames),
                                                    agent_event_sink(std::move(*channel))));
  if (!added) return std::unexpected(std::move(added.error()));
  return NodeInstance{exec_graph_runner::node_instance::EventEntry{}};
}

}  // namespace

// ---- documentation ----

NodeType mavlink_send_docs() { return udp_send_docs("Mavlink Send", "Message"); }
NodeType mavlink_recv_docs() { return udp_recv_docs("Mavlink Recv", "Message"); }
NodeType mavlink_send_frame_docs() { return udp_send_docs("Mavlink Send Frame", "Frame"); }
NodeType mavlink_recv_frame_docs() { return udp_recv_docs("Mavlink Recv Frame", "Frame"); }

NodeType mavlink_encode_docs() {
  NodeType docs;
  docs.set_label("Mavlink Encode").set_description("Encodes Mavlink message for transmission.");
  docs.add_input("Message", "Message to encode.");
  docs.add_output("Encoded", "Encoded frame.");
  return docs;
}

NodeType mavlink_decode_docs() {
  NodeType docs;
  docs.set_label("Mavlink Decode").set_description("Decodes received Mavlink frame.");
  docs.add_inflow("", "");
  docs.add_outflow("", "");
  docs.add_outflow("Decode Failed", "Triggered when decoding fails (e.g. wrong message type).");
  docs.add_input("Encoded", "Encoded frame.");
  docs.add_output("Message", "Decoded message.");
  return docs;
}

NodeType mavlink_heartbeat_docs() {
  NodeType docs;
  docs.set_label("Mavlink Heartbeat")
      .set_description("Encodes a Mavlink heartbeat message for transmission.");
  docs.add_output("Heartbeat", "Encoded frame");
  return docs;
}

// ---- UDP senders and receivers ----

Signature MavlinkUdpSend::signature(const Registry& registry) const {
  return require_message_trait(udp_send_signature(registry, pins::wildcard(0)), registry);
}

Result<NodeInstance> MavlinkUdpSend::build(BuildContext& context) const {
  return build_udp_send(context, true);
}

Signature MavlinkUdpRecv::signature(const Registry& registry) const {
  return require_message_trait(udp_recv_signature(registry, pins::wildcard(0)), registry);
}

Result<NodeInstance> MavlinkUdpRecv::build(BuildContext& context) const {
  return build_udp_recv(context, true);
}

Signature MavlinkUdpSendFrame::signature(const Registry& registry) const {
  return udp_send_signature(registry, frame_pin(registry));
}

Result<NodeInstance> MavlinkUdpSendFrame::build(BuildContext& context) const {
  return build_udp_send(context, false);
}

Signature MavlinkUdpRecvFrame::signature(const Registry& registry) const {
  return udp_recv_signature(registry, frame_pin(registry));
}

Result<NodeInstance> MavlinkUdpRecvFrame::build(BuildContext& context) const {
  return build_udp_recv(context, false);
}

// ---- encode, decode, heartbeat ----

Signature MavlinkEncode::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {pins::wildcard(0)};
  s.outputs = {frame_pin(registry)};
  return require_message_trait(std::move(s), registry);
}

Result<void> run_mavlink_encode(const MavlinkMessageDef& def, const SharedRegistry& registry,
                                RunContext& context) {
  Result<const exec_graph_runner::Data*> message = context.input(0);
  if (!message) return std::unexpected(std::move(message.error()));
  Result<MavlinkFrameOrPayload> encoded = [&]() -> Result<MavlinkFrameOrPayload> {
    Result<RegistryReadGuard> guard = registry.read();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return encode_reflected_message(def, (*message)->ref(), guard->get());
  }();
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return context.set_output_value(0, std::move(*encoded));
}

Result<NodeInstance> MavlinkEncode::build(BuildContext& context) const {
  Result<MavlinkMessageDef> def = message_def_for(context.registry(), input_type(context, 0));
  if (!def) return std::unexpected(std::move(def.error()));
  return exec_graph_runner::sync_instance(exec_graph_runner::make_node_runner(
      [def = std::move(*def), registry = context.registry()](RunContext& ctx) {
        return run_mavlink_encode(def, registry, ctx);
      }));
}

Signature MavlinkDecode::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {pins::flow(), frame_pin(registry)};
  s.outputs = {pins::flow(), pins::flow(), pins::wildcard(0)};
  return require_message_trait(std::move(s), registry);
}

Result<std::size_t> run_mavlink_decode(const MavlinkMessageDef& def, const SharedRegistry& registry,
                                       RunContext& context) {
  Result<const MavlinkFrameOrPayload*> encoded = context.input_as<MavlinkFrameOrPayload>(0);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  Result<RegistryReadGuard> guard = registry.read();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto decoded = decode_reflected_message(def, **encoded, guard->get());
  // The cause is dropped on purpose: a frame of another message is an ordinary branch.
  if (!decoded) return std::size_t{1};
  Result<void> stored = context.set_output(0, std::move(*decoded));
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::size_t{0};
}

Result<NodeInstance> MavlinkDecode::build(BuildContext& context) const {
  Result<MavlinkMessageDef> def = message_def_for(context.registry(), output_type(context, 0));
  if (!def) return std::unexpected(std::move(def.error()));
  return exec_graph_runner::sync_instance(exec_graph_runner::make_node_runner(
      [def = std::move(*def), registry = context.registry()](RunContext& ctx) -> Result<void> {
        Result<exec_graph_runner::GraphRunContext*> graph =
            exec_graph_runner::require_graph_run_context(ctx);
        if (!graph) return std::unexpected(std::move(graph.error()));
        Result<std::size_t> outflow = run_mavlink_decode(def, registry, ctx);
        if (!outflow) return std::unexpected(std::move(outflow.error()));
        return (*graph)->continue_flow(*outflow);
      }));
}

Signature MavlinkHeartbeat::signature(const Registry& registry) const {
  Signature s;
  s.outputs = {frame_pin(registry)};
  return s;
}

Result<NodeInstance> MavlinkHeartbeat::build(BuildContext&) const {
  return exec_graph_runner::sync_instance(exec_graph_runner::make_node_runner(
      [](RunContext& ctx) { return ctx.set_output_value(0, mavlink_heartbeat_payload()); }));
}

}  // namespace exec_graph_connector::mavlink

namespace exec_graph_connector::mavlink {

namespace {
constexpr const char* kLogTarget = "exec_graph_connector::mavlink";
}

Result<void> send_mavlink_value(const UdpSocketEntry& socket, const Data& remote, const Data& value,
                                const MavlinkMessageDef* message, const SharedRegistry& registry) {
  const auto* remote_text = remote.downcast_ref<std::string>();
  if (remote_text == nullptr) return fail(exec_graph_runner::kInvalidInputType);
  const auto* as_frame = value.downcast_ref<MavlinkFrameOrPayload>();
  if (message == nullptr && as_frame == nullptr) return fail(exec_graph_runner::kInvalidInputType);
  const SenderIdentity identity = sender_identity_for(*socket.senders, *remote_text);
  MavlinkFrameOrPayload encoded;
  if (message != nullptr) {
    Result<RegistryReadGuard> guard = registry.read();
    if (!guard) return std::unexpected(std::move(guard.error()));
    Result<MavlinkFrameOrPayload> made = encode_reflected_message(*message, value, guard->get());
    if (!made) return std::unexpected(std::move(made.error()));
    encoded = std::move(*made);
    as_frame = &encoded;
  }
  Result<MavlinkFrame> frame = build_mavlink_frame(*as_frame, identity);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (log_enabled(spdlog::level::trace)) {
    log_to(kLogTarget, spdlog::level::trace,
           fmt::format("sending message: MavlinkHeader {{ system_id: {}, component_id: {}, "
                       "message_id: {}, sequence: {} }}",
                       frame->header.system_id, frame->header.component_id,
                       frame->header.message_id, frame->header.sequence));
  }
  std::vector<std::uint8_t> bytes;
  write_mavlink_frame(*frame, bytes);
  return socket.socket->send_to(bytes, *remote_text);
}

async::Async<Result<void>> mavlink_recv_forward(RecvForward node,
                                                async::broadcast::Receiver<UdpReceiveEvent> frames,
                                                NodeEventSink events) {
  using RecvError = async::broadcast::RecvError;
  for (;;) {
    auto next = frames.recv();
    std::expected<UdpReceiveEvent, RecvError> item = co_await next;
    if (!item) {
      if (item.error().kind == RecvError::Kind::Lagged) {
        // The frames are lost, the node is not: it takes the next one kept.
        log_to(kLogTarget, spdlog::level::warn,
               fmt::format("channel lagged by {}", item.error().skipped));
        continue;
      }
      co_return fail("channel closed");
    }
    if (auto* error = std::get_if<std::string>(&item->value)) {
      // Futures are named before they are awaited: no temporary lives across a suspension.
      async::BoxFuture<Result<void>> delivery = events(NodeEvent{node.node, std::move(*error)});
      Result<void> sent = co_await delivery;
      if (!sent) co_return fail("channel closed");
      continue;
    }
    auto& received = std::get<UdpReceiveEvent::Frame>(item->value);
    if (node.remote != "any" && node.remote != received.remote) continue;
    Data message;
    if (node.message) {
      std::optional<std::expected<Data, MavlinkDecodeError>> decoded;
      {
        // Held for this one conversion, never across a wait.
        Result<RegistryReadGuard> guard = node.registry.read();
        if (!guard) co_return std::unexpected(std::move(guard.error()));
        decoded = decode_reflected_message(*node.message, MavlinkFrameOrPayload{received.frame},
                                           guard->get());
      }
      if (!*decoded) {
        if (decoded->error().kind == MavlinkDecodeError::Kind::ChecksumMismatch &&
            log_enabled(spdlog::level::debug)) {
          log_to(kLogTarget, spdlog::level::debug,
                 fmt::format("dropped a frame of message {} from {}: bad checksum",
                             received.frame.header.message_id, received.remote));
        }
        continue;
      }
      message = std::move(**decoded);
    } else {
      message = Data::make<MavlinkFrameOrPayload>(MavlinkFrameOrPayload{std::move(received.frame)});
    }
    std::vector<Data> outputs;
    outputs.reserve(3);
    outputs.push_back(Data::make<std::string>(std::move(received.remote)));
    outputs.push_back(Data::make<MavlinkHeader>(received.header));
    outputs.push_back(std::move(message));
    async::BoxFuture<Result<void>> delivery = events(NodeEvent{node.node, std::move(outputs)});
    Result<void> sent = co_await delivery;
    if (!sent) co_return fail("channel closed");
  }
}

}  // namespace exec_graph_connector::mavlink
