#pragma once
// The engine's connection to one remote node server. `RemoteNode::connect` opens the
// WebSocket link and hands it to its connection task, which numbers the queued requests,
// matches replies to them by identifier, enforces per-request time-outs, delivers
// unsolicited debug messages to the graph state of the node they name, and completes what
// is still waiting with "connection closed" when the link ends. Discovery connections are
// short-lived; every remote node instance of a graph keeps its own connection.
//
// Links run on one I/O thread of their own, so a caller that blocks (a graph build
// waiting for its init reply) never holds up the link it waits on.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "exec_graph_connector/duration.hpp"
#include "exec_graph_connector/remote/messages.hpp"
#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_runner/async/mpsc.hpp"
#include "exec_graph_runner/async/oneshot.hpp"
#include "exec_graph_runner/values/resource_set.hpp"

namespace exec_graph_connector::remote {

namespace async = exec_graph_runner::async;
using exec_graph_runner::ResourceSet;

inline constexpr const char* kRemoteLogTarget = "exec_graph_connector::remote";
inline constexpr std::size_t kRequestQueueCapacity = 32;
// One received message (and so one reply line) may not be larger; a server that sends
// more has its link ended as failed.
inline constexpr std::size_t kMaxReplyMessageBytes = std::size_t{16} << 20;
inline constexpr const char* kChannelClosed = "channel closed";
inline constexpr const char* kConnectionClosed = "connection closed";

// Why a queued request got no reply.
struct RequestError {
  enum class Kind : std::uint8_t { Timeout, Closed };
  Kind kind = Kind::Closed;
  Duration timeout;
  std::string text() const;  // "request timed out after 2s" / "connection closed"
};

using ReplySlotValue = std::variant<Reply, RequestError>;

struct RemoteRequest {
  std::optional<std::uint64_t> node;
  CommandData data;
  async::oneshot::Sender<ReplySlotValue> reply;
  Duration timeout;  // zero: none
};

// Node instances of one connection and the resource sets of the graph states holding them,
// keyed by the node's 64-bit identifier with the lowest version bit set.
struct NodeTable {
  std::mutex mu;
  std::unordered_map<std::uint64_t, ResourceSet> nodes;
};
using SharedNodeTable = std::shared_ptr<NodeTable>;

// The table key of a 64-bit node identifier: version (high half) with its lowest bit set.
std::uint64_t node_table_key(std::uint64_t node_id);

class RemoteNode {
 public:
  // Opens the link; the WebSocket client's error text on failure (logged as
  // "failed to connect to remote node <url>:\n<text>").
  static async::BoxFuture<Result<std::shared_ptr<RemoteNode>>> connect(
      std::string url, std::optional<std::uint64_t> default_node);

  RemoteNode(std::string url, SharedNodeTable nodes, async::mpsc::Sender<RemoteRequest> requests,
             std::optional<std::uint64_t> default_node, async::mpsc::Sender<async::Unit> close);
  // Signals the connection task to close the link; never waits.
  ~RemoteNode();
  RemoteNode(const RemoteNode&) = delete;
  RemoteNode& operator=(const RemoteNode&) = delete;

  const std::string& url() const { return *url_; }
  const SharedNodeTable& nodes() const { return nodes_; }
  std::optional<std::uint64_t> default_node() const { return default_node_; }

  // Queues one request (waiting while 32 wait) and awaits its slot: the reply, or the
  // failure "request timed out after ...", "connection closed" or "channel closed".
  async::BoxFuture<Result<Reply>> request(std::optional<std::uint64_t> node, CommandData data,
                                          Duration timeout) const;
  // The server's `Discovery`; failures logged as "discovery failed for <url>:\n<text>".
  async::BoxFuture<Result<Discovery>> discovery(Duration timeout) const;
  // Enters the own node with `resources` in the node table, then sends init; failures
  // logged as "failed to init remote node <url>:\n<text>".
  async::BoxFuture<Result<void>> init(InitRequest init, ResourceSet resources,
                                      Duration timeout) const;
  // One exec of the own node; failures logged as "failed to call remote node <url>:\n<text>".
  async::BoxFuture<Result<ExecReply>> exec(ExecRequest exec, Duration timeout) const;

 private:
  std::shared_ptr<const std::string> url_;
  SharedNodeTable nodes_;
  async::mpsc::Sender<RemoteRequest> requests_;
  std::optional<std::uint64_t> default_node_;
  std::optional<async::mpsc::Sender<async::Unit>> close_;
};

using SharedRemoteNode = std::shared_ptr<RemoteNode>;

// Connects without own node, asks for discovery without time-out and releases the link.
async::BoxFuture<Result<Discovery>> connect_and_discover(std::string url);

// ---- the connection task (runs on the I/O thread) ----

struct ConnectionStart {
  std::string url;
  SharedNodeTable nodes;
  std::optional<std::uint64_t> default_node;
  async::mpsc::Receiver<RemoteRequest> requests;
  async::mpsc::Receiver<async::Unit> close;
};

// Opens the link to `start.url` on the I/O thread and, once open, runs the connection
// task on it; `done` gets success or the client's error text.
void open_connection(ConnectionStart start, async::oneshot::Sender<Result<void>> done);

}  // namespace exec_graph_connector::remote
