// The plain server: clients connect, subscribe and publish on channels; rpc calls go to one
// handler.
#include "websocket_link.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <set>


namespace centrifugo_protocol {

namespace {

struct Session {
  Session(asio::io_context& io, std::uint64_t id_in)
      : link(std::make_shared<Link>(io)), id(id_in) {}
  std::shared_ptr<Link> link;
  std::uint64_t id;
  bool connected = false;
  std::set<std::string> channels;
};

}  // namespace

struct Server::Impl {
  explicit Impl(ServerConfig config_in) : config(std::move(config_in)), acceptor(io) {}

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  ServerConfig config;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  bool stopped = false;

  // I/O thread only.
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::uint64_t next_session = 1;

  // Counts for other threads.
  mutable std::mutex counts_mu;
  std::size_t connected = 0;
  std::map<std::string, std::size_t> subscriber_counts;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (stopped || !acceptor.is_open()) co_return;
        continue;
      }
      // Without it a reply of tens of kB waits for the peer's delayed acknowledgement (40 ms).
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  void push_to(const std::string& channel, const Json& data) {
    const std::string text = encode_server_message(Publication{channel, data});
    for (auto& [id, session] : sessions) {
      if (session->connected && session->channels.contains(channel)) session->link->send(text);
    }
  }

  void forget(const std::shared_ptr<Session>& session) {
    sessions.erase(session->id);
    std::lock_guard lock(counts_mu);
    if (session->connected) --connected;
    for (const std::string& channel : session->channels) --subscriber_counts[channel];
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto session = std::make_shared<Session>(io, next_session++);
    sessions.emplace(session->id, session);
    auto stream = std::make_unique<PlainWs>(std::move(socket));
    PlainWs* raw = stream.get();
    session->link->stream = std::move(stream);
    if (stopped) session->link->close();
    try {
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      beast::get_lowest_layer(raw->ws).expires_after(std::chrono::seconds(30));
      co_await http::async_read(beast::get_lowest_layer(raw->ws), buffer, request,
                                asio::use_awaitable);
      beast::get_lowest_layer(raw->ws).expires_never();
      if (!websocket::is_upgrade(request) || request.target() != config.path) {
        HttpAnswer answer{404, "not found", "text/plain"};
        if (config.http && !websocket::is_upgrade(request)) {
          answer = config.http(std::string_view(request.method_string()),
                               std::string_view(request.target()));
        }
        http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                                   request.version()};
        response.set(http::field::content_type, answer.content_type);
        response.body() = std::move(answer.body);
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(beast::get_lowest_layer(raw->ws), response, asio::use_awaitable);
        throw std::runtime_error("plain HTTP request answered");
      }
      co_await raw->ws.async_accept(request, asio::use_awaitable);
      asio::co_spawn(io, write_loop(session->link), asio::detached);
      for (;;) {
        std::string message = co_await raw->read();
        for (std::string_view record : split_records(message)) handle(session, record);
        if (session->link->closed) break;
      }
    } catch (const std::exception&) {
    }
    session->link->close();
    forget(session);
  }

  void reply(const std::shared_ptr<Session>& session, std::uint32_t id, std::string kind,
             Json result) {
    session->link->send(encode_server_message(Reply{id, std::move(kind), std::move(result), {}}));
  }
  void reply_error(const std::shared_ptr<Session>& session, std::uint32_t id, std::uint32_t code,
                   std::string message) {
    session->link->send(
        encode_server_message(Reply{id, "", Json::object(), ReplyError{code, std::move(message)}}));
  }

  void handle(const std::shared_ptr<Session>& session, std::string_view record) {
    Result<std::optional<Command>> decoded = decode_command(record);
    if (!decoded) {
      session->link->send(encode_server_message(DisconnectPush{3501, "bad request"}));
      session->link->close();
      return;
    }
    if (!*decoded) return;  // pong
    Command& command = **decoded;
    const std::uint32_t id = command.id;
    if (auto* connect = std::get_if<ConnectRequest>(&command.request)) {
      if (session->connected) return reply_error(session, id, kErrorBadRequest, "bad request");
      if (config.authenticate && !config.authenticate(connect->token)) {
        return reply_error(session, id, kErrorUnauthorized, "unauthorized");
      }
      session->connected = true;
      {
        std::lock_guard lock(counts_mu);
        ++connected;
      }
      const auto ping_seconds = std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(config.ping_interval).count());
      Json result = Json::object();
      result["client"] = random_uuid();
      result["version"] = "0.11.1";
      result["ping"] = ping_seconds;
      result["pong"] = true;
      reply(session, id, "connect", std::move(result));
      asio::co_spawn(io, ping_loop(session->link, config.ping_interval), asio::detached);
      return;
    }
    if (!session->connected) return reply_error(session, id, kErrorUnauthorized, "unauthorized");
    if (auto* subscribe = std::get_if<SubscribeRequest>(&command.request)) {
      if (!session->channels.insert(subscribe->channel).second) {
        return reply_error(session, id, 105, "already subscribed");
      }
      {
        std::lock_guard lock(counts_mu);
        ++subscriber_counts[subscribe->channel];
      }
      return reply(session, id, "subscribe", Json::object());
    }
    if (auto* unsubscribe = std::get_if<UnsubscribeRequest>(&command.request)) {
      if (session->channels.erase(unsubscribe->channel) != 0) {
        std::lock_guard lock(counts_mu);
        --subscriber_counts[unsubscribe->channel];
      }
      return reply(session, id, "unsubscribe", Json::object());
    }
    if (auto* publish = std::get_if<PublishRequest>(&command.request)) {
      if (!publish->data_error.empty()) {
        return reply_error(session, id, kErrorBadRequest, publish->data_error);
      }
      reply(session, id, "publish", Json::object());
      Publication publication{publish->channel, std::move(publish->data)};
      if (config.on_publish) config.on_publish(publication);
      push_to(publication.channel, publication.data);
      return;
    }
    if (std::holds_alternative<OtherRequest>(command.request)) {
      if (id != 0) reply_error(session, id, kErrorNotAvailable, "not available");
      return;
    }
    auto& rpc = std::get<RpcRequest>(command.request);
    if (!config.rpc) return reply_error(session, id, kErrorMethodNotFound, "method not found");
    if (!rpc.data_error.empty()) return reply_error(session, id, kErrorBadRequest, rpc.data_error);
    Result<Json> answer = config.rpc(rpc.method, rpc.data);
    if (!answer) return reply_error(session, id, kErrorInternal, answer.error().message);
    Json result = Json::object();
    result["data"] = std::move(*answer);
    reply(session, id, "rpc", std::move(result));
  }

  void close_all() {
    for (auto& [id, session] : sessions) session->link->close();
  }
};

Result<std::unique_ptr<Server>> Server::start(ServerConfig config) {
  std::unique_ptr<Server> server(new Server());
  server->impl_ = std::make_shared<Impl>(std::move(config));
  Impl& impl = *server->impl_;
  auto bound = listen_on(impl.acceptor, impl.config.address, impl.config.port);
  if (!bound) return std::unexpected(std::move(bound.error()));
  impl.port = bound->port();
  asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
  impl.work.emplace(impl.io.get_executor());
  impl.thread = std::thread([shared = server->impl_] { shared->io.run(); });
  return server;
}

Server::~Server() { stop(); }

void Server::stop() {
  Impl* impl = impl_.get();
  stop_io_thread(impl->io, impl->work, impl->thread, [impl] {
    impl->stopped = true;
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->close_all();
  });
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::publish(const std::string& channel, Json data) {
  asio::post(impl_->io, [impl = impl_.get(), channel, data = std::move(data)] {
    impl->push_to(channel, data);
  });
}

void Server::disconnect_all() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->close_all(); });
}

std::size_t Server::connected_clients() const {
  std::lock_guard lock(impl_->counts_mu);
  return impl_->connected;
}

std::size_t Server::subscribers(const std::string& channel) const {
  std::lock_guard lock(impl_->counts_mu);
  auto found = impl_->subscriber_counts.find(channel);
  return found == impl_->subscriber_counts.end() ? 0 : found->second;
}

}  // namespace centrifugo_protocol
