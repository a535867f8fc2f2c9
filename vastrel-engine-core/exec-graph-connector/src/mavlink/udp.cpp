#include "exec_graph_connector/mavlink/udp.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>
#include <utility>

#include "exec_graph_connector/connector.hpp"
#include "exec_graph_connector/log.hpp"
#include "exec_graph_connector/mavlink/agent_channel.hpp"
#include "exec_graph_connector/nodes/agent_id.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"

namespace exec_graph_connector::mavlink {

namespace {

using boost::asio::ip::udp;
using exec_graph_runner::connector::MavlinkHeader;
using exec_graph_toolbox::fail;

constexpr const char* kLogTarget = "exec_graph_connector::mavlink";
constexpr const char* kNoRuntime = "no async runtime to receive on";

// "host:port" or "[v6]:port" -> host and port texts.
Result<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) {
    return fail("invalid socket address");
  }
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

Result<std::vector<udp::endpoint>> resolve(std::string_view text) {
  auto parts = split_host_port(text);
  if (!parts) return std::unexpected(std::move(parts.error()));
  boost::system::error_code ec;
  // Addresses need no resolver (and no blocking name lookup).
  const boost::asio::ip::address address = boost::asio::ip::make_address(parts->first, ec);
  if (!ec) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(parts->second.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && !parts->second.empty() && port <= 65535) {
      return std::vector<udp::endpoint>{udp::endpoint(address, static_cast<std::uint16_t>(port))};
    }
  }
  boost::asio::io_context io;
  udp::resolver resolver(io);
  auto results = resolver.resolve(parts->first, parts->second, udp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  std::vector<udp::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  if (out.empty()) return fail("could not resolve to any addresses");
  return out;
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  const boost::asio::ip::address address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string header_text(const MavlinkFrameHeader& h) {
  return fmt::format(
      "MavlinkFrameHeader {{ version: {}, payload_length: {}, incompat_flags: {}, "
      "compat_flags: {}, sequence: {}, system_id: {}, component_id: {}, message_id: {} }}",
      h.version == MavlinkVersion::V1 ? "V1" : "V2", h.payload_length, h.incompat_flags,
      h.compat_flags, h.sequence, h.system_id, h.component_id, h.message_id);
}

}  // namespace

// ---- sockets ----

// The completed receive an outstanding operation leaves for the next poll.
struct ReceiveSlot {
  std::mutex mu;
  bool pending = false;  // an operation is outstanding
  std::optional<boost::system::error_code> done;
  std::size_t size = 0;
  udp::endpoint from;
  std::array<std::uint8_t, kUdpDatagramSize> buffer{};
  std::optional<async::Waker> waker;
};

struct UdpSocket::Impl {
  mutable std::mutex mu;
  // Declared before the socket: the runtime's I/O context must outlive it.
  std::optional<async::Handle> runtime;
  boost::asio::io_context own_io;  // the socket's home until a runtime polls it
  std::unique_ptr<udp::socket> socket;
  std::shared_ptr<ReceiveSlot> slot = std::make_shared<ReceiveSlot>();

  // Moves the socket onto the runtime that polls it, so receives complete there.
  Result<void> attach_locked(std::optional<async::Handle> current) {
    if (runtime) return {};
    if (!current) return fail(kNoRuntime);
    boost::system::error_code ec;
    const udp::endpoint local = socket->local_endpoint(ec);
    if (ec) return fail(ec.message());
    const auto native = socket->release(ec);
    if (ec) return fail(ec.message());
    runtime = std::move(current);
    socket = std::make_unique<udp::socket>(runtime->io_context(), local.protocol(), native);
    return {};
  }

  void start_receive_locked() {
    std::shared_ptr<ReceiveSlot> target = slot;
    target->pending = true;
    socket->async_receive_from(boost::asio::buffer(target->buffer), target->from,
                               [target](const boost::system::error_code& ec, std::size_t size) {
                                 std::optional<async::Waker> waker;
                                 {
                                   std::lock_guard lock(target->mu);
                                   target->pending = false;
                                   target->done = ec;
                                   target->size = size;
                                   waker = std::move(target->waker);
                                   target->waker.reset();
                                 }
                                 if (waker) std::move(*waker).wake();
                               });
  }
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpSocket::~UdpSocket() {
  std::lock_guard lock(impl_->mu);
  boost::system::error_code ignored;
  impl_->socket->close(ignored);
  // The cancelled receive keeps the slot until its handler runs or the runtime goes; the
  // waker would keep the task (and through it the runtime) alive in a cycle.
  std::lock_guard slot_lock(impl_->slot->mu);
  impl_->slot->waker.reset();
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(std::string_view local,
                                                   std::optional<async::Handle> runtime) {
  Result<std::vector<udp::endpoint>> candidates = resolve(local);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  auto impl = std::make_unique<Impl>();
  impl->socket = std::make_unique<udp::socket>(impl->own_io);
  boost::system::error_code error = boost::asio::error::host_not_found;
  for (const udp::endpoint& candidate : *candidates) {
    impl->socket->open(candidate.protocol(), error);
    if (error) continue;
    impl->socket->bind(candidate, error);
    if (!error) {
      if (runtime) {
        if (Result<void> attached = impl->attach_locked(std::move(runtime)); !attached) {
          return std::unexpected(std::move(attached.error()));
        }
      }
      return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
    }
    boost::system::error_code ignored;
    impl->socket->close(ignored);
  }
  return fail(error.message());
}

Result<std::string> UdpSocket::local_address() const {
  std::lock_guard lock(impl_->mu);
  boost::system::error_code ec;
  const udp::endpoint bound = impl_->socket->local_endpoint(ec);
  if (ec) return fail(ec.message());
  return endpoint_text(bound);
}

std::uint16_t UdpSocket::local_port() const {
  std::lock_guard lock(impl_->mu);
  boost::system::error_code ec;
  const udp::endpoint bound = impl_->socket->local_endpoint(ec);
  return ec ? 0 : bound.port();
}

Result<void> UdpSocket::send_to(std::span<const std::uint8_t> bytes, std::string_view remote) {
  Result<std::vector<udp::endpoint>> targets = resolve(remote);
  if (!targets) return std::unexpected(std::move(targets.error()));
  std::lock_guard lock(impl_->mu);
  boost::system::error_code ec;
  const udp::endpoint local = impl_->socket->local_endpoint(ec);
  if (ec) return fail(ec.message());
  // A name may resolve to both families; the socket's own is the one it can reach.
  const udp::endpoint* target = &targets->front();
  for (const udp::endpoint& candidate : *targets) {
    if (candidate.protocol() == local.protocol()) {
      target = &candidate;
      break;
    }
  }
  impl_->socket->send_to(boost::asio::buffer(bytes.data(), bytes.size()), *target, 0, ec);
  if (ec) return fail(ec.message());
  return {};
}

async::Poll<Result<UdpSocket::Received>> UdpSocket::poll_receive(async::Context& cx,
                                                                 std::span<std::uint8_t> buffer) {
  std::lock_guard lock(impl_->mu);
  std::optional<async::Handle> current = async::Handle::try_current();
  // Polled outside any runtime (and bound without one): nothing can complete a receive.
  if (!impl_->runtime && !current) return async::Pending;
  if (Result<void> attached = impl_->attach_locked(std::move(current)); !attached) {
    return Result<Received>(std::unexpected(std::move(attached.error())));
  }
  ReceiveSlot& slot = *impl_->slot;
  {
    std::lock_guard slot_lock(slot.mu);
    if (slot.done) {
      const boost::system::error_code ec = *slot.done;
      slot.done.reset();
      if (ec) return Result<Received>(fail(ec.message()));
      const std::size_t size = std::min(slot.size, buffer.size());
      std::copy_n(slot.buffer.begin(), size, buffer.begin());
      return Result<Received>(Received{size, UdpPeer{endpoint_text(slot.from)}});
    }
    async::register_waker(slot.waker, cx);
    if (slot.pending) return async::Pending;
  }
  impl_->start_receive_locked();
  return async::Pending;
}

// ---- receive task ----

namespace {

class UdpReceiveTask {
 public:
  using Output = Result<void>;

  UdpReceiveTask(std::shared_ptr<UdpSocket> socket, std::shared_ptr<UdpFanOut> channel)
      : socket_(std::move(socket)),
        channel_(std::move(channel)),
        buffer_(std::make_unique<std::array<std::uint8_t, kUdpDatagramSize>>()) {}

  async::Poll<Output> poll(async::Context& cx) {
    // A bounded number of datagrams per poll, so one busy socket cannot hold a worker.
    for (int i = 0; i < 64; ++i) {
      buffer_->fill(0);
      async::Poll<Result<UdpSocket::Received>> received = socket_->poll_receive(cx, *buffer_);
      if (!received) return async::Pending;
      if (!*received) {
        (void)channel_->send(UdpReceiveEvent{received->error().message});
        break;  // yield before trying again: the error may repeat at once
      }
      forward(std::span(*buffer_).first((*received)->size), (*received)->from.text);
    }
    cx.waker().wake_by_ref();
    return async::Pending;
  }

 private:
  void forward(std::span<const std::uint8_t> bytes, const std::string& remote) {
    if (log_enabled(spdlog::level::trace)) {
      log_to(kLogTarget, spdlog::level::trace,
             fmt::format("received {} bytes from {}", bytes.size(), remote));
    }
    DatagramFrames split = split_mavlink_datagram(bytes);
    for (MavlinkFrame& frame : split.frames) {
      if (log_enabled(spdlog::level::trace)) {
        log_to(kLogTarget, spdlog::level::trace, "received message: " + header_text(frame.header));
      }
      MavlinkHeader header{frame.header.system_id, frame.header.component_id,
                           frame.header.message_id, frame.header.sequence};
      // With no receiving node the item is simply not kept.
      (void)channel_->send(
          UdpReceiveEvent{UdpReceiveEvent::Frame{remote, std::move(header), std::move(frame)}});
    }
    if (split.error && log_enabled(spdlog::level::debug)) {
      log_to(kLogTarget, spdlog::level::debug,
             fmt::format("dropped the rest of a datagram from {} ({} frames read): {}", remote,
                         split.frames.size(), split.error->message));
    }
  }

  std::shared_ptr<UdpSocket> socket_;
  std::shared_ptr<UdpFanOut> channel_;
  std::unique_ptr<std::array<std::uint8_t, kUdpDatagramSize>> buffer_;
};

}  // namespace

async::BoxFuture<Result<void>> udp_receive_task(std::shared_ptr<UdpSocket> socket,
                                                std::shared_ptr<UdpFanOut> channel) {
  return UdpReceiveTask(std::move(socket), std::move(channel));
}

// ---- sender identities ----

RemoteSenders::RemoteSenders(SenderIdentity template_identity)
    : template_(std::move(template_identity)) {}

SenderIdentity RemoteSenders::identity_for(std::string_view remote,
                                           std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->remote != remote) continue;
    if (it->expiry >= now) return it->identity;
    cache_.erase(it);  // expired: a fresh counter, at the newest position
    break;
  }
  SenderIdentity identity{std::make_shared<std::atomic<std::uint8_t>>(
                              template_.sequence ? template_.sequence->load() : std::uint8_t{0}),
                          template_.system_id, template_.component_id};
  cache_.push_back(Cached{std::string(remote), identity, now + kSenderLifetime});
  if (cache_.size() > kSenderCacheSize) cache_.pop_front();
  return identity;
}

SenderIdentity sender_identity_for(RemoteSenders& senders, std::string_view remote) {
  return senders.identity_for(remote, std::chrono::steady_clock::now());
}

std::uint8_t mavlink_system_id(std::optional<std::uint64_t> agent_id) {
  const auto low = static_cast<std::uint8_t>(agent_id.value_or(0) & 0xFF);
  return low == 0 ? 255 : low;
}

Result<MavlinkFrame> build_mavlink_frame(const MavlinkFrameOrPayload& value,
                                         const SenderIdentity& identity) {
  if (const auto* frame = std::get_if<MavlinkFrame>(&value.value)) return *frame;
  const auto& unframed = std::get<MavlinkPayloadWithCrc>(value.value);
  std::span<const std::uint8_t> bytes = significant_bytes(unframed.payload);
  if (bytes.size() > 255) return fail("payload too large");
  if (unframed.payload.id > 0xFFFFFF) return fail("message id out of range");
  MavlinkFrame frame;
  frame.header.version = MavlinkVersion::V2;
  frame.header.payload_length = static_cast<std::uint8_t>(bytes.size());
  frame.header.sequence = identity.sequence->fetch_add(1);
  frame.header.system_id = identity.system_id;
  frame.header.component_id = identity.component_id;
  frame.header.message_id = unframed.payload.id;
  frame.payload =
      MavlinkPayload{unframed.payload.id, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                     bytes.size(), MavlinkVersion::V2};
  frame.checksum = mavlink_frame_checksum(frame, unframed.crc_extra);
  return frame;
}

// ---- the per-agent socket table ----

Result<UdpSocketEntry> udp_socket_for(const ResourceSet& resources, std::string_view local,
                                      const TaskSink& add_task) {
  std::shared_ptr<UdpSockets::Table> table;
  {
    // The shard is held only to find the table; the table's own mutex serialises the rest,
    // which reads and writes other resources of the same set.
    ResourceSet writable = resources;
    auto sockets = writable.get_or_insert_typed<UdpSockets>(UdpSockets::kResourceKey,
                                                            [] { return UdpSockets{}; });
    table = sockets->table;
  }
  std::lock_guard lock(table->mu);
  if (auto found = table->entries.find(std::string(local)); found != table->entries.end()) {
    return found->second;
  }

  std::optional<async::Handle> runtime;
  if (auto agent = resources.read_typed<ConnectorResource>(ConnectorResource::kResourceKey)) {
    if ((*agent)->connector) runtime = (*agent)->connector->runtime_handle();
  }
  if (!runtime) runtime = async::Handle::try_current();
  Result<std::shared_ptr<UdpSocket>> socket = UdpSocket::bind(local, std::move(runtime));
  if (!socket) return std::unexpected(std::move(socket.error()));
  if (log_enabled(spdlog::level::debug)) {
    Result<std::string> bound = (*socket)->local_address();
    if (!bound) return std::unexpected(std::move(bound.error()));
    log_to(kLogTarget, spdlog::level::debug, "UDP server is listening on " + *bound);
  }
  auto channel = std::make_shared<UdpFanOut>(
      async::broadcast::channel<UdpReceiveEvent>(kUdpFanOutCapacity).first);
  std::weak_ptr<UdpFanOut> weak_channel = channel;
  // Refused, the task goes and takes the socket and channel with it.
  if (Result<void> added = add_task(udp_receive_task(*socket, std::move(channel))); !added) {
    return std::unexpected(std::move(added.error()));
  }

  std::optional<std::uint64_t> agent_id;
  if (auto id = resources.read_typed<nodes::NetworkAgentId>(nodes::NetworkAgentId::kResourceKey)) {
    agent_id = (*id)->id;
  } else {
    log_to(kLogTarget, spdlog::level::warn, "agent id not found, using default");
  }
  SenderIdentity identity{std::make_shared<std::atomic<std::uint8_t>>(0),
                          mavlink_system_id(agent_id), kDefaultComponentId};
  UdpSocketEntry entry{std::move(*socket), std::move(weak_channel),
                       std::make_shared<RemoteSenders>(std::move(identity))};
  table->entries.emplace(std::string(local), entry);
  return entry;
}

Result<UdpSocketEntry> udp_socket_for(BuildContext& context, std::string_view local) {
  auto* graph = exec_graph_runner::as_graph_build_context(context);
  if (graph == nullptr) return fail(kTasksNotAvailable);
  const ResourceSet resources = graph->resources;
  const std::uint64_t key = graph->channel_key;
  return udp_socket_for(resources, local, [&](async::BoxFuture<Result<void>> task) {
    return nodes::add_executor_task(resources, key, std::move(task));
  });
}

}  // namespace exec_graph_connector::mavlink
