#include "exec_graph_connector/nodes/network.hpp"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "exec_graph_connector/connector.hpp"
#include "exec_graph_connector/log.hpp"
#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_connector/payload.hpp"
#include "exec_graph_runner/async/coro.hpp"
#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"

namespace exec_graph_connector::nodes {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::BuildContext;
using exec_graph_runner::Data;
using exec_graph_runner::GraphRunContext;
using exec_graph_runner::NodeInstance;
using exec_graph_runner::NodeType;
using exec_graph_runner::Registry;
using exec_graph_runner::Result;
using exec_graph_runner::RunContext;
using exec_graph_runner::SharedRegistry;
using exec_graph_runner::Signature;
using exec_graph_toolbox::fail;

// ---- channel identifiers ----

namespace {

std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void sha1_block(std::array<std::uint32_t, 5>& h, const std::uint8_t* block) {
  std::array<std::uint32_t, 80> w{};
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f = 0;
    std::uint32_t k = 0;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes) {
  std::array<std::uint32_t, 5> h{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  std::size_t offset = 0;
  for (; offset + 64 <= bytes.size(); offset += 64) sha1_block(h, bytes.data() + offset);
  // Padding: 0x80, zeros, then the length in bits as 64-bit big endian.
  std::array<std::uint8_t, 128> tail{};
  const std::size_t rest = bytes.size() - offset;
  if (rest > 0) std::memcpy(tail.data(), bytes.data() + offset, rest);
  tail[rest] = 0x80;
  const std::size_t tail_len = rest + 9 <= 64 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t block = 0; block < tail_len; block += 64) sha1_block(h, tail.data() + block);
  std::array<std::uint8_t, 20> digest{};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
  }
  return digest;
}

Result<ChannelId> channel_id(const SharedRegistry& registry, std::span<const PinDataType> types) {
  Result<exec_graph_runner::RegistryReadGuard> guard = registry.read();
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::string input;
  for (const PinDataType& type : types) {
    input += guard->get().format_type_name(type);
    input += '\xff';
  }
  const auto digest =
      sha1(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  ChannelId id{};
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

// ---- documentation ----

NodeType send_docs() {
  NodeType docs;
  docs.set_description("Send a message to an agent");
  docs.add_inflow("flow", "").add_outflow("flow", "");
  docs.add_input("ReceiverId", "Agent ID to send this message to.");
  docs.add_input("User Defined", "");
  return docs;
}

NodeType send_all_docs() {
  NodeType docs;
  docs.set_description("Send a message to all other agents");
  docs.add_inflow("flow", "").add_outflow("flow", "");
  docs.add_input("User Defined", "");
  return docs;
}

NodeType recv_docs() {
  NodeType docs;
  docs.set_description("Receive a message from an agent");
  docs.add_outflow("flow", "");
  docs.add_output("SenderId", "Agent ID that sent this message.");
  docs.add_output("User Defined", "");
  return docs;
}

NodeType telemetry_docs() {
  NodeType docs;
  docs.set_description("Send a telemetry message");
  docs.add_inflow("flow", "").add_outflow("flow", "");
  docs.add_input("User Defined", "");
  return docs;
}

// ---- send and send_all ----

namespace {

// Built once per node, shared by all of its runs.
struct SendState {
  ChannelId channel{};
  SharedRegistry registry;
  std::vector<PinDataType> types;  // every input's resolved type
  bool has_recipient = false;      // input 0 is the "ReceiverId"
};

std::vector<PinDataType> input_types(const BuildContext& context) {
  std::vector<PinDataType> types;
  types.reserve(context.input_count());
  for (std::size_t i = 0; i < context.input_count(); ++i) {
    types.push_back(context.input_pin(i).type);
  }
  return types;
}

Result<NodeInstance> send_instance(BuildContext& context, bool has_recipient) {
  auto state = std::make_shared<SendState>();
  state->registry = context.registry();
  state->types = input_types(context);
  state->has_recipient = has_recipient;
  const std::size_t first = has_recipient ? 1 : 0;
  if (state->types.size() < first) return fail(exec_graph_runner::kInvalidInputIndex);
  Result<ChannelId> channel = channel_id(state->registry, std::span(state->types).subspan(first));
  if (!channel) return std::unexpected(std::move(channel.error()));
  state->channel = *channel;
  return exec_graph_runner::sync_instance(exec_graph_runner::builtin::graph_runner(
      [state = std::shared_ptr<const SendState>(std::move(state))](
          GraphRunContext& ctx) -> Result<void> {
        OutgoingNetworkMessage message;
        message.channel = state->channel;
        std::size_t first_value = 0;
        if (state->has_recipient) {
          Result<const std::int64_t*> recipient = ctx.input_as<std::int64_t>(0);
          if (!recipient) return std::unexpected(std::move(recipient.error()));
          message.recipient = **recipient;
          first_value = 1;
        }
        Result<exec_graph_runner::RegistryReadGuard> registry = state->registry.read();
        if (!registry) return std::unexpected(std::move(registry.error()));
        message.data.reserve(state->types.size() - first_value);
        for (std::size_t i = first_value; i < state->types.size(); ++i) {
          Result<const Data*> value = ctx.input(i);
          if (!value) return std::unexpected(std::move(value.error()));
          Result<Json> json = registry->get().serialize_value(state->types[i], **value);
          if (!json) return std::unexpected(std::move(json.error()));
          message.data.push_back(std::move(*json));
        }
        auto queue = ctx.state().resource_mut<NetworkMessages>();
        if (!queue) return fail(kResourceNotFound);
        (*queue)->messages.push_back(std::move(message));
        return {};
      }));
}

}  // namespace

Signature send_signature(const Registry& registry) {
  Signature s;
  s.inputs = {
      pins::flow(),
      pins::data(exec_graph_runner::builtin::registered_type<std::int64_t>(registry, "i64")),
      pins::zero_or_more(pins::user_defined(), 1)};
  s.outputs = {pins::flow()};
  return s;
}

Result<NodeInstance> build_send(BuildContext& context) { return send_instance(context, true); }

Signature send_all_signature(const Registry&) {
  Signature s;
  s.inputs = {pins::flow(), pins::zero_or_more(pins::user_defined(), 1)};
  s.outputs = {pins::flow()};
  return s;
}

Result<NodeInstance> build_send_all(BuildContext& context) { return send_instance(context, false); }

// ---- recv ----

Signature recv_signature(const Registry& registry) {
  Signature s;
  s.outputs = {
      pins::flow(),
      pins::data(exec_graph_runner::builtin::registered_type<std::int64_t>(registry, "i64")),
      pins::zero_or_more(pins::user_defined(), 1)};
  return s;
}

namespace {

constexpr std::string_view kNetworkTarget = "exec_graph_connector::nodes::network";

struct ReceiveTask {
  ChannelId channel{};
  std::int64_t agent_id = 0;
  std::uint64_t node = 0;
  SharedConnector connector;
  SharedRegistry registry;
  std::optional<ExecutorSender> events;
  std::vector<PinDataType> types;  // the outputs after "SenderId"
};

async::Async<Result<void>> receive_messages(ReceiveTask task) {
  async::broadcast::Receiver<SharedNetworkMessage> messages =
      task.connector->subscribe_channel(task.channel, task.agent_id);
  task.connector.reset();
  for (;;) {
    auto next = messages.recv();
    auto item = co_await next;
    if (!item) {
      if (item.error().kind == async::broadcast::RecvError::Kind::Lagged) {
        // The lost messages are gone; the receiver goes on with the oldest one kept.
        log_to(kNetworkTarget, spdlog::level::warn,
               fmt::format("network receiver of agent {} fell behind: {} messages lost",
                           task.agent_id, item.error().skipped));
        continue;
      }
      co_return Result<void>();
    }
    const NetworkMessage& message = **item;
    // A message that names a recipient is for that agent alone.
    if (message.recipient && *message.recipient != task.agent_id) continue;
    ExecutorMessage event;
    event.node = task.node;
    Result<std::vector<Data>> values = [&] {
      Result<exec_graph_runner::RegistryReadGuard> guard = task.registry.read();
      if (!guard) exec_graph_toolbox::invariant_failed(guard.error().message);
      return decode_payload_values(message.data, task.types, guard->get());
    }();
    if (values) {
      event.kind = ExecutorMessage::Kind::Run;
      event.values.reserve(values->size() + 1);
      event.values.push_back(Data::make<std::int64_t>(message.sender));
      for (Data& value : *values) event.values.push_back(std::move(value));
    } else {
      event.kind = ExecutorMessage::Kind::Fail;
      event.text = exec_graph_toolbox::error_fmt(values.error());
    }
    auto sent = task.events->try_send(std::move(event));
    if (!sent) {
      const bool closed = sent.error().kind == async::mpsc::TrySendErrorKind::Closed;
      log_to(kNetworkTarget, spdlog::level::err,
             std::string("failed to send network message: ") +
                 (closed ? "channel closed" : "channel full"));
      if (closed) co_return Result<void>();
    }
  }
}

}  // namespace

Result<NodeInstance> build_recv(BuildContext& context) {
  Result<AgentChannelSender> sender = get_agent_channel(context);
  if (!sender) return std::unexpected(std::move(sender.error()));
  Result<exec_graph_runner::GraphBuildContext*> graph =
      exec_graph_runner::builtin::require_graph_build_context(context);
  if (!graph) return std::unexpected(std::move(graph.error()));
  ReceiveTask task;
  {
    auto connector =
        (*graph)->resources.read_typed<ConnectorResource>(ConnectorResource::kResourceKey);
    if (!connector) return fail(kConnectorNotFound);
    task.connector = (*connector)->connector;
    task.agent_id = (*connector)->agent_id;
  }
  for (std::size_t i = 1; i < (*graph)->outputs.size(); ++i) {
    task.types.push_back((*graph)->outputs[i].type);
  }
  Result<ChannelId> channel = channel_id(context.registry(), task.types);
  if (!channel) return std::unexpected(std::move(channel.error()));
  task.channel = *channel;
  task.node = sender->node;
  task.events = std::move(sender->sender);
  task.registry = context.registry();
  Result<void> added = add_executor_task((*graph)->resources, (*graph)->channel_key,
                                         receive_messages(std::move(task)));
  if (!added) return std::unexpected(std::move(added.error()));
  return NodeInstance{exec_graph_runner::node_instance::EventEntry{}};
}

// ---- telemetry ----

exec_graph_runner::NodeRunner telemetry_runner(SharedRegistry registry, PinDataType type) {
  ScalarDataTypeId type_id = 0;
  if (const auto* concrete = std::get_if<exec_graph_toolbox::PinConcrete>(&type)) {
    type_id = concrete->scalar;
  }
  return exec_graph_runner::builtin::graph_runner(
      [registry = std::move(registry), type, type_id](GraphRunContext& ctx) -> Result<void> {
        Result<exec_graph_runner::RegistryReadGuard> guard = registry.read();
        if (!guard) return std::unexpected(std::move(guard.error()));
        Result<const Data*> value = ctx.input(0);
        if (!value) return std::unexpected(std::move(value.error()));
        Result<Json> json = guard->get().serialize_value(type, **value);
        if (!json) return std::unexpected(std::move(json.error()));
        auto queue = ctx.state().resource_mut<TelemetryMessages>();
        if (!queue) return fail(kResourceNotFound);
        (*queue)->messages.push_back(OutgoingTelemetryMessage{type_id, std::move(*json)});
        return {};
      });
}

Signature telemetry_signature(const Registry&) {
  Signature s;
  s.inputs = {pins::flow(), pins::user_defined()};
  s.outputs = {pins::flow()};
  return s;
}

Result<NodeInstance> build_telemetry(BuildContext& context) {
  // Outside the graph builder there are no agent resources, so no connector either.
  auto* graph = exec_graph_runner::as_graph_build_context(context);
  if (graph == nullptr) return fail(kConnectorNotFound);
  SharedConnector connector;
  std::int64_t agent_id = 0;
  {
    auto resource = graph->resources.read_typed<ConnectorResource>(ConnectorResource::kResourceKey);
    if (!resource) return fail(kConnectorNotFound);
    connector = (*resource)->connector;
    agent_id = (*resource)->agent_id;
  }
  if (context.input_count() == 0) return fail(exec_graph_runner::kInvalidInputIndex);
  const PinDataType type = context.input_pin(0).type;
  if (const auto* concrete = std::get_if<exec_graph_toolbox::PinConcrete>(&type)) {
    std::string name;
    {
      Result<exec_graph_runner::RegistryReadGuard> guard = context.registry().read();
      if (!guard) exec_graph_toolbox::invariant_failed(guard.error().message);
      name = guard->get().format_type_name(type);
    }
    // Ignored: several nodes of one type, or a type the host registered, are fine.
    (void)connector->backend().register_telemetry(agent_id, concrete->scalar, std::move(name));
  }
  return exec_graph_runner::sync_instance(
      telemetry_runner(context.registry(), context.input_pin(0).type));
}

}  // namespace exec_graph_connector::nodes
