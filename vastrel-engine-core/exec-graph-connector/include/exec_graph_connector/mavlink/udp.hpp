#pragma once
// The UDP sockets of the MAVLink nodes, shared per agent and `Local` text.
//
// The first node naming a `Local` text binds the socket and starts its receive task on the
// agent's executor; later nodes of the same agent share the socket, the task and the
// socket's sender identities. The receive task cuts every datagram into MAVLink 1 and 2
// frames and hands each frame to every receiving node through a fan-out channel of 128
// items. Datagrams come from anyone on the network: a frame that is cut short or does not
// start a frame is dropped with a debug log and never read past the datagram's end.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "exec_graph_connector/mavlink/trait.hpp"
#include "exec_graph_runner/async/broadcast.hpp"
#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/values/resource_set.hpp"

namespace exec_graph_connector::mavlink {

namespace async = exec_graph_runner::async;
using exec_graph_runner::BuildContext;
using exec_graph_runner::ResourceSet;
using exec_graph_runner::Result;

inline constexpr std::size_t kUdpDatagramSize = 1500;
inline constexpr std::size_t kUdpFanOutCapacity = 128;
inline constexpr std::uint8_t kDefaultComponentId = 190;
inline constexpr std::size_t kSenderCacheSize = 64;
inline constexpr std::chrono::seconds kSenderLifetime{30};

// ---- sockets ----

// A sender's address as text: "1.2.3.4:5" or "[::1]:5".
struct UdpPeer {
  std::string text;
};

// One bound UDP socket, shared by reference count. Sends may come from any thread; the
// receive side is polled by the socket's receive task, which registers the socket with the
// runtime that polls it. Every operation on the socket takes one mutex.
class UdpSocket {
 public:
  // Binds to "host:port" ("[v6]:port" too); the candidates the text resolves to are tried
  // in order. Fails with "invalid socket address" or the resolver's or system's text.
  // Receives complete on `runtime` (an agent's runtime, whose threads run its I/O even
  // while a host ticks the agent from its own thread); without one, on the runtime that
  // first polls the receive side.
  static Result<std::shared_ptr<UdpSocket>> bind(std::string_view local,
                                                 std::optional<async::Handle> runtime);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The bound address as text (see `UdpPeer`).
  Result<std::string> local_address() const;
  std::uint16_t local_port() const;
  // One datagram to "host:port", resolved at every call; fails with the system's text.
  Result<void> send_to(std::span<const std::uint8_t> bytes, std::string_view remote);

  struct Received {
    std::size_t size = 0;  // bytes copied to the caller's buffer
    UdpPeer from;
  };
  // The next datagram, copied into `buffer` (longer ones are cut); pending until one has
  // arrived. Must be polled inside an asynchronous runtime.
  async::Poll<Result<Received>> poll_receive(async::Context& cx, std::span<std::uint8_t> buffer);

  struct Impl;

 private:
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- fan-out ----

// One item of a socket's fan-out channel.
struct UdpReceiveEvent {
  struct Frame {
    std::string remote;  // sender address text
    exec_graph_runner::connector::MavlinkHeader header;
    MavlinkFrame frame;
  };
  std::variant<Frame, std::string> value;  // a frame, or a receive error's text
};
using UdpFanOut = async::broadcast::Sender<UdpReceiveEvent>;

// The task that reads the socket forever and feeds the fan-out channel; it holds the
// channel's only sender, so receivers learn the channel is closed once the task is gone.
async::BoxFuture<Result<void>> udp_receive_task(std::shared_ptr<UdpSocket> socket,
                                                std::shared_ptr<UdpFanOut> channel);

// ---- sender identities ----

struct SenderIdentity {
  std::shared_ptr<std::atomic<std::uint8_t>> sequence;  // next sequence number, wraps
  std::uint8_t system_id = 255;
  std::uint8_t component_id = kDefaultComponentId;
};

// Per socket: one identity per `Remote` text, so the frames sent to one peer are numbered
// 0, 1, 2, ... An identity is kept for 30 seconds after its creation; at most 64 are kept,
// the oldest created going first.
class RemoteSenders {
 public:
  explicit RemoteSenders(SenderIdentity template_identity);
  SenderIdentity identity_for(std::string_view remote, std::chrono::steady_clock::time_point now);
  const SenderIdentity& template_identity() const { return template_; }

 private:
  struct Cached {
    std::string remote;
    SenderIdentity identity;
    std::chrono::steady_clock::time_point expiry;
  };
  SenderIdentity template_;
  std::mutex mu_;
  std::list<Cached> cache_;  // insertion order, oldest first
};

SenderIdentity sender_identity_for(RemoteSenders& senders, std::string_view remote);

// System id of an agent's frames: the low 8 bits of its network identifier, 255 when those
// are 0 or the agent has none.
std::uint8_t mavlink_system_id(std::optional<std::uint64_t> agent_id);

// A Frame as it is; a Payload framed as MAVLink 2 with the identity's next sequence number,
// its ids and the payload's CRC extra. Fails with "payload too large" (over 255 bytes) or
// "message id out of range" (over 24 bits).
Result<MavlinkFrame> build_mavlink_frame(const MavlinkFrameOrPayload& value,
                                         const SenderIdentity& identity);

// ---- the per-agent socket table ----

struct UdpSocketEntry {
  std::shared_ptr<UdpSocket> socket;
  std::weak_ptr<UdpFanOut> receiver_channel;
  std::shared_ptr<RemoteSenders> senders;
};

// Agent resource: `Local` text -> socket entry. Entries live as long as the resource set.
struct UdpSockets {
  static constexpr exec_graph_runner::ResourceKey kResourceKey{0x6d, 0x61, 0x76, 0x2d, 0x75, 0x64,
                                                               0x70, 0x91, 0x4e, 0x0c, 0xa7, 0x35,
                                                               0xd2, 0x18, 0x5b, 0xe3};
  struct Table {
    std::mutex mu;
    std::unordered_map<std::string, UdpSocketEntry> entries;
  };
  std::shared_ptr<Table> table = std::make_shared<Table>();
};

// Hands a background task to whoever runs it (the agent's executor task list).
using TaskSink = std::function<Result<void>(async::BoxFuture<Result<void>>)>;

// The socket entry of `local` in `resources`, binding it and starting its receive task
// through `add_task` when it is new. A failed bind or a refused task stores nothing. The
// socket receives on the runtime of the agent's connector when the resources hold one.
Result<UdpSocketEntry> udp_socket_for(const ResourceSet& resources, std::string_view local,
                                      const TaskSink& add_task);
// The same for the graph node being built, with the agent's executor task list.
Result<UdpSocketEntry> udp_socket_for(BuildContext& context, std::string_view local);

}  // namespace exec_graph_connector::mavlink
