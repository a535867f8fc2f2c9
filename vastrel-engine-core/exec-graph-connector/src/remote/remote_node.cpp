#include "exec_graph_connector/remote/remote_node.hpp"

#include <fmt/format.h>

#include "exec_graph_connector/log.hpp"
#include "exec_graph_runner/async/coro.hpp"

namespace exec_graph_connector::remote {

using exec_graph_toolbox::fail;

namespace {

void log_error(const std::string& text) {
  if (log_enabled(spdlog::level::err)) log_to(kRemoteLogTarget, spdlog::level::err, text);
}

async::Async<Result<std::shared_ptr<RemoteNode>>> connect_impl(
    std::string url, std::optional<std::uint64_t> default_node) {
  // No structured bindings in coroutines: g++ 12 can destroy their objects too early.
  auto nodes = std::make_shared<NodeTable>();
  auto requests = async::mpsc::channel<RemoteRequest>(kRequestQueueCapacity);
  auto close = async::mpsc::channel<async::Unit>(1);
  auto done = async::oneshot::channel<Result<void>>();
  open_connection(ConnectionStart{url, nodes, default_node, std::move(requests.second),
                                  std::move(close.second)},
                  std::move(done.first));
  Result<Result<void>> opened = co_await done.second;
  std::string error;
  if (!opened) {
    error = opened.error().message;
  } else if (!*opened) {
    error = opened->error().message;
  }
  if (!error.empty()) {
    log_error(fmt::format("failed to connect to remote node {}:\n{}", url, error));
    co_return fail(std::move(error));
  }
  co_return std::make_shared<RemoteNode>(std::move(url), std::move(nodes),
                                         std::move(requests.first), default_node,
                                         std::move(close.first));
}

async::Async<Result<Reply>> request_impl(async::mpsc::Sender<RemoteRequest> requests,
                                         std::optional<std::uint64_t> node, CommandData data,
                                         Duration timeout) {
  auto reply = async::oneshot::channel<ReplySlotValue>();
  // Awaited futures are named locals: g++ 12 mishandles temporaries across suspensions.
  auto sending =
      requests.send(RemoteRequest{node, std::move(data), std::move(reply.first), timeout});
  auto queued = co_await sending;
  if (!queued) co_return fail(kChannelClosed);
  Result<ReplySlotValue> slot = co_await reply.second;
  if (!slot) co_return fail(kChannelClosed);
  if (auto* error = std::get_if<RequestError>(&*slot)) co_return fail(error->text());
  co_return std::get<Reply>(std::move(*slot));
}

// The accepted reply of a node request: absent node or the own one.
bool names_own_node(const Reply& reply, std::optional<std::uint64_t> own) {
  return !reply.node || (own && node_table_key(*reply.node) == node_table_key(*own));
}

async::Async<Result<Discovery>> discovery_impl(async::BoxFuture<Result<Reply>> request,
                                               std::shared_ptr<const std::string> url) {
  Result<Reply> reply = co_await request;
  Result<Discovery> out = [&]() -> Result<Discovery> {
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (auto* ok = std::get_if<reply::DiscoveryOk>(&reply->data); ok && !reply->node) {
      return std::move(ok->discovery);
    }
    if (auto* error = std::get_if<reply::Error>(&reply->data)) return fail(error->text);
    return fail("unexpected reply: " + render_reply(*reply));
  }();
  if (!out) log_error(fmt::format("discovery failed for {}:\n{}", *url, out.error().message));
  co_return out;
}

async::Async<Result<void>> init_impl(async::BoxFuture<Result<Reply>> request,
                                     std::shared_ptr<const std::string> url,
                                     std::optional<std::uint64_t> own) {
  Result<Reply> reply = co_await request;
  Result<void> out = [&]() -> Result<void> {
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (std::holds_alternative<reply::InitOk>(reply->data) && names_own_node(*reply, own)) {
      return {};
    }
    if (auto* error = std::get_if<reply::Error>(&reply->data)) return fail(error->text);
    return fail("unexpected reply: " + render_reply(*reply));
  }();
  if (!out) log_error(fmt::format("failed to init remote node {}:\n{}", *url, out.error().message));
  co_return out;
}

async::Async<Result<ExecReply>> exec_impl(async::BoxFuture<Result<Reply>> request,
                                          std::shared_ptr<const std::string> url,
                                          std::optional<std::uint64_t> own) {
  Result<Reply> reply = co_await request;
  Result<ExecReply> out = [&]() -> Result<ExecReply> {
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (auto* ok = std::get_if<reply::ExecOk>(&reply->data); ok && names_own_node(*reply, own)) {
      return std::move(ok->exec);
    }
    if (auto* error = std::get_if<reply::Error>(&reply->data)) return fail(error->text);
    return fail("unexpected reply: " + render_reply(*reply));
  }();
  if (!out) log_error(fmt::format("failed to call remote node {}:\n{}", *url, out.error().message));
  co_return out;
}

async::Async<Result<Discovery>> connect_and_discover_impl(std::string url) {
  auto connecting = RemoteNode::connect(std::move(url), {});
  Result<std::shared_ptr<RemoteNode>> node = co_await connecting;
  if (!node) co_return std::unexpected(std::move(node.error()));
  auto asking = (*node)->discovery(Duration{});
  Result<Discovery> discovery = co_await asking;
  node->reset();  // released in every outcome
  co_return discovery;
}

}  // namespace

std::string RequestError::text() const {
  if (kind == Kind::Timeout) return "request timed out after " + format_duration(timeout);
  return kConnectionClosed;
}

async::BoxFuture<Result<std::shared_ptr<RemoteNode>>> RemoteNode::connect(
    std::string url, std::optional<std::uint64_t> default_node) {
  return connect_impl(std::move(url), default_node);
}

RemoteNode::RemoteNode(std::string url, SharedNodeTable nodes,
                       async::mpsc::Sender<RemoteRequest> requests,
                       std::optional<std::uint64_t> default_node,
                       async::mpsc::Sender<async::Unit> close)
    : url_(std::make_shared<const std::string>(std::move(url))),
      nodes_(std::move(nodes)),
      requests_(std::move(requests)),
      default_node_(default_node),
      close_(std::move(close)) {}

RemoteNode::~RemoteNode() {
  std::optional<async::mpsc::Sender<async::Unit>> close = std::move(close_);
  close_.reset();
  if (close) (void)close->try_send(async::Unit{});
}

async::BoxFuture<Result<Reply>> RemoteNode::request(std::optional<std::uint64_t> node,
                                                    CommandData data, Duration timeout) const {
  // The own node is never written: the server knows it from the connection.
  if (node && default_node_ && *node == *default_node_) node.reset();
  return request_impl(requests_, node, std::move(data), timeout);
}

async::BoxFuture<Result<Discovery>> RemoteNode::discovery(Duration timeout) const {
  return discovery_impl(request(std::nullopt, DiscoveryCommand{}, timeout), url_);
}

async::BoxFuture<Result<void>> RemoteNode::init(InitRequest init, ResourceSet resources,
                                                Duration timeout) const {
  if (default_node_) {
    std::lock_guard lock(nodes_->mu);
    nodes_->nodes.insert_or_assign(node_table_key(*default_node_), std::move(resources));
  }
  return init_impl(request(default_node_, std::move(init), timeout), url_, default_node_);
}

async::BoxFuture<Result<ExecReply>> RemoteNode::exec(ExecRequest exec, Duration timeout) const {
  return exec_impl(request(default_node_, std::move(exec), timeout), url_, default_node_);
}

async::BoxFuture<Result<Discovery>> connect_and_discover(std::string url) {
  return connect_and_discover_impl(std::move(url));
}

}  // namespace exec_graph_connector::remote
