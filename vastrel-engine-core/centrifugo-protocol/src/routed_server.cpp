// The routed server: rpc methods and channels by route, each subscription a feed that its
// handler publishes into.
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

struct RoutedSession;

}  // namespace

struct Feed::State {
  std::weak_ptr<RoutedSession> session;
  // The server's I/O context, reached only while the server (`owner`) lives.
  std::weak_ptr<void> owner;
  asio::io_context* io = nullptr;
  std::string channel;
  mutable std::mutex mu;
  bool ended = false;
  // I/O thread only.
  std::function<void(std::string)> on_client_publication;
  std::function<void()> on_end;
  bool client_stream_dropped = false;
  // Publications larger than this are not sent; `warn` tells why.
  std::size_t max_reply_bytes = std::numeric_limits<std::size_t>::max();
  std::function<void(const std::string&)> warn;
  bool warned_too_large = false;  // told once per subscription, not once per publication
};

namespace {

struct RoutedSubscription {
  std::shared_ptr<Feed::State> state;
  bool accepted = false;
  bool close_pending = false;
  std::vector<std::string> buffered;
};

struct RoutedSession {
  RoutedSession(asio::io_context& io, std::string peer_in, std::string address_in,
                std::uint64_t serial_in)
      : link(std::make_shared<Link>(io)),
        peer(std::move(peer_in)),
        address(std::move(address_in)),
        serial(serial_in),
        resume(io) {}
  std::shared_ptr<Link> link;
  std::string peer;
  // The peer's IP address, without the port; `serial` orders connections by arrival.
  std::string address;
  std::uint64_t serial = 0;
  // Its upgrade request came whole and was answered.
  bool upgraded = false;
  bool connected = false;
  std::map<std::string, RoutedSubscription, std::less<>> subscriptions;
  // Waiting for the peer to take what was written.
  std::vector<std::function<void()>> writable_waiters;
  std::size_t in_flight = 0;
  asio::steady_timer resume;
  // A malformed command came: nothing more is read, and the connection closes once the
  // commands before it have their replies.
  bool closing_soon = false;
};

// The data is moved in, not copied: a reply can be a whole camera frame.
OutRecord rpc_reply_record(std::uint32_t id, std::string data) {
  return {fmt::format(R"({{"id":{},"rpc":{{"data":)", id), std::move(data), "}}"};
}

// The size of rpc_reply_record without writing it.
std::size_t rpc_reply_bytes(std::uint32_t id, std::size_t data) {
  return fmt::formatted_size(R"({{"id":{},"rpc":{{"data":}}}})", id) + data;
}

OutRecord publication_record(const std::string& channel, std::string data) {
  return {fmt::format(R"({{"push":{{"channel":{},"pub":{{"data":)", Json(channel).dump()),
          std::move(data), "}}}"};
}

// Marks the feed ended; the end handler runs once, on the I/O thread.
void end_feed(const std::shared_ptr<Feed::State>& state) {
  {
    std::lock_guard lock(state->mu);
    state->ended = true;
  }
  if (auto on_end = std::exchange(state->on_end, nullptr)) on_end();
  state->on_client_publication = nullptr;
}

// Runs `f` on the server's I/O thread unless the server is gone.
template <class F>
void post_to_server(const std::shared_ptr<Feed::State>& state, F&& f) {
  if (auto owner = state->owner.lock()) asio::post(*state->io, std::forward<F>(f));
}

}  // namespace

bool Feed::publish(std::string json) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->ended) return false;
  }
  post_to_server(state_, [state = state_, json = std::move(json)]() mutable {
    auto session = state->session.lock();
    if (!session) return;
    auto found = session->subscriptions.find(state->channel);
    if (found == session->subscriptions.end() || found->second.state != state) return;
    if (json.size() > state->max_reply_bytes) {
      if (state->warn && !std::exchange(state->warned_too_large, true)) {
        state->warn(fmt::format("publication on channel \"{}\" not sent: {}", state->channel,
                                reply_too_large(json.size(), state->max_reply_bytes)));
      }
      return;
    }
    if (!found->second.accepted) {
      found->second.buffered.push_back(std::move(json));
      return;
    }
    session->link->send(publication_record(state->channel, std::move(json)));
  });
  return true;
}

void Feed::close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->ended) return;
  }
  post_to_server(state_, [state = state_] {
    auto session = state->session.lock();
    if (session) {
      auto found = session->subscriptions.find(state->channel);
      if (found != session->subscriptions.end() && found->second.state == state) {
        if (!found->second.accepted) {
          found->second.close_pending = true;
          return;
        }
        session->subscriptions.erase(found);
        session->link->send(encode_server_message(
            UnsubscribePush{state->channel, kUnsubscribeChannelClosed, "channel closed"}));
      }
    }
    end_feed(state);
  });
}

void Feed::on_client_publication(std::function<void(std::string)> handler) {
  post_to_server(state_, [state = state_, handler = std::move(handler)]() mutable {
    if (!state->ended) state->on_client_publication = std::move(handler);
  });
}

void Feed::on_end(std::function<void()> handler) {
  post_to_server(state_, [state = state_, handler = std::move(handler)]() mutable {
    bool ended;
    {
      std::lock_guard lock(state->mu);
      ended = state->ended;
    }
    if (ended) {
      handler();
    } else {
      state->on_end = std::move(handler);
    }
  });
}

void Feed::drop_client_stream() {
  post_to_server(state_, [state = state_] {
    state->client_stream_dropped = true;
    state->on_client_publication = nullptr;
  });
}

void Feed::run_on_server(std::function<void()> f) { post_to_server(state_, std::move(f)); }

void Feed::when_writable(std::function<void()> f) {
  post_to_server(state_, [state = state_, f = std::move(f)]() mutable {
    auto session = state->session.lock();
    if (!session || session->link->closed) return;
    if (!session->link->writing) return f();
    session->writable_waiters.push_back(std::move(f));
  });
}

bool Feed::ended() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

struct RoutedServer::Impl : std::enable_shared_from_this<RoutedServer::Impl> {
  Impl() : acceptor(io), backoff(io) {}

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  RoutedServerConfig config;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  std::string local;
  std::uint16_t port = 0;
  bool stopped = false;
  std::size_t refusing = 0;  // connections beyond the limit being answered 503
  std::uint64_t accepted = 0;
  // A flood of connections costs a line a second: the first of a second is logged, the rest
  // counted and their number logged when the second is over.
  struct CountedNotice {
    explicit CountedNotice(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    bool armed = false;
    std::size_t count = 0;
  };
  CountedNotice refused{io};
  CountedNotice evicted{io};
  RouteTable<RpcHandler> methods;
  RouteTable<ChannelHandler> channels;

  // I/O thread only.
  std::set<std::shared_ptr<RoutedSession>> sessions;

  void log(LogLevel level, const std::string& text) {
    if (config.log) config.log(level, text);
  }
  void event(ConnectionEvent kind, const std::string& peer, const std::string& detail = {}) {
    if (config.on_connection) config.on_connection(kind, peer, detail);
  }

  asio::awaitable<void> accept_loop() {
    auto delay = std::chrono::milliseconds(50);
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (stopped || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like pass; retry after a growing pause.
        log(LogLevel::Warn, "accept failed: " + ec.message());
        backoff.expires_after(delay);
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        delay = std::min(delay * 2, std::chrono::milliseconds(2000));
        continue;
      }
      delay = std::chrono::milliseconds(50);
      const tcp::endpoint remote = socket.remote_endpoint(ec);
      std::string peer = endpoint_text(remote);
      std::string address = ec ? peer : remote.address().to_string();
      if (sessions.size() >= config.max_connections && !make_room()) {
        note(refused, "connection limit reached, refused: " + peer,
             "connection limit reached: {} more connections refused in the last second");
        if (refusing < config.max_refusing) {
          ++refusing;
          asio::co_spawn(io, refuse_busy(std::move(socket)), asio::detached);
        } else {
          socket.close(ec);
        }
        continue;
      }
      // Replies and publications are small and latency-bound (lock-step round trips).
      socket.set_option(tcp::no_delay(true), ec);
      auto session =
          std::make_shared<RoutedSession>(io, std::move(peer), std::move(address), ++accepted);
      session->link->max_outbox_bytes = config.max_outbox_bytes;
      session->link->max_batch_bytes = config.max_reply_bytes;
      session->link->on_drained = [weak = std::weak_ptr<RoutedSession>(session)] {
        auto s = weak.lock();
        if (!s) return;
        auto waiters = std::move(s->writable_waiters);
        s->writable_waiters.clear();
        for (auto& waiter : waiters) waiter();
      };
      sessions.insert(session);
      event(ConnectionEvent::Accepted, session->peer);
      asio::co_spawn(io, serve(session, std::move(socket)), asio::detached);
    }
  }

  // Logs `first` now when no second of notices is running; otherwise counts it, and the count
  // comes out through `summary` when the second ends.
  void note(CountedNotice& notice, const std::string& first, const char* summary) {
    if (notice.armed) {
      ++notice.count;
      return;
    }
    log(LogLevel::Warn, first);
    arm(notice, summary);
  }
  void arm(CountedNotice& notice, const char* summary) {
    notice.armed = true;
    notice.timer.expires_after(std::chrono::seconds(1));
    notice.timer.async_wait([this, &notice, summary](beast::error_code ec) {
      if (ec || stopped) return;
      if (notice.count == 0) {
        notice.armed = false;
        return;
      }
      log(LogLevel::Warn, fmt::format(fmt::runtime(summary), notice.count));
      notice.count = 0;
      arm(notice, summary);
    });
  }

  // With every slot taken: closes the oldest unfinished upgrade of the address holding the
  // most unfinished ones, when that is more than its share; whether a slot came free. An
  // upgraded connection keeps its slot until it connects or its connect time runs out.
  bool make_room() {
    std::map<std::string_view, std::size_t> unfinished;
    for (const auto& s : sessions) {
      if (!s->upgraded) ++unfinished[s->address];
    }
    std::string_view crowded;
    std::size_t most = 0;
    for (const auto& [address, n] : unfinished) {
      if (n > most) {
        most = n;
        crowded = address;
      }
    }
    if (most <= config.max_unfinished_per_address) return false;
    std::shared_ptr<RoutedSession> oldest;
    for (const auto& s : sessions) {
      if (!s->upgraded && s->address == crowded && (!oldest || s->serial < oldest->serial))
        oldest = s;
    }
    note(evicted,
         fmt::format("connection limit reached: closed an unfinished connection of {} ({} "
                     "unfinished) to make room",
                     oldest->address, most),
         "connection limit reached: {} more unfinished connections closed in the last second "
         "to make room");
    // Its slot is free now; its task ends once the closed socket fails its read.
    sessions.erase(oldest);
    oldest->link->close();
    return true;
  }

  // Tells a client beyond the connection limit so in HTTP, instead of resetting it.
  asio::awaitable<void> refuse_busy(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    try {
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      stream.expires_after(
          std::min<std::chrono::milliseconds>(config.connect_timeout, std::chrono::seconds(2)));
      co_await http::async_read(stream, buffer, request, asio::use_awaitable);
      http::response<http::string_body> response{http::status::service_unavailable,
                                                 request.version()};
      response.set(http::field::content_type, "text/plain");
      response.set(http::field::retry_after, "1");
      response.body() = "too many connections";
      response.keep_alive(false);
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::use_awaitable);
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    } catch (const std::exception&) {
    }
    --refusing;
  }

  static std::string endpoint_text(const tcp::endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint;
    return out.str();
  }

  // Reads the upgrade request; refuses other hosts' web pages; completes the handshake.
  asio::awaitable<std::optional<std::string>> handshake(PlainWs& raw) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto& lowest = beast::get_lowest_layer(raw.ws);
    lowest.expires_after(std::min(config.upgrade_timeout, config.connect_timeout));
    co_await http::async_read(lowest, buffer, request, asio::use_awaitable);
    lowest.expires_never();
    if (config.loopback_origins_only) {
      auto origin = request.find(http::field::origin);
      const std::string_view value(origin == request.end() ? "" : origin->value().data(),
                                   origin == request.end() ? 0 : origin->value().size());
      if (origin != request.end() && !is_loopback_origin(value)) {
        http::response<http::string_body> response{http::status::forbidden, request.version()};
        response.set(http::field::content_type, "text/plain");
        response.body() = "origin not allowed";
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(lowest, response, asio::use_awaitable);
        co_return "origin not allowed: " + std::string(value);
      }
    }
    raw.ws.read_message_max(config.max_message_bytes);
    // A message leaves as one frame: split into the default 4 KiB fragments, a camera frame's
    // reply of megabytes took thousands of writes.
    raw.ws.auto_fragment(false);
    raw.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    co_await raw.ws.async_accept(request, asio::use_awaitable);
    co_return std::nullopt;
  }

  asio::awaitable<void> serve(std::shared_ptr<RoutedSession> session, tcp::socket socket) {
    auto stream = std::make_unique<PlainWs>(std::move(socket));
    PlainWs* raw = stream.get();
    session->link->stream = std::move(stream);
    bool handshaken = false;
    // Upgraded or not, a connection that does not connect in time gives its slot back.
    session->link->arm_watchdog(config.connect_timeout, session->link);
    try {
      std::optional<std::string> refused = co_await handshake(*raw);
      if (refused) throw std::runtime_error(*refused);
      handshaken = true;
      session->upgraded = true;
      asio::co_spawn(io, write_loop(session->link), asio::detached);
      while (!session->link->closed && !session->link->closing && !session->closing_soon) {
        while (session->in_flight >= config.max_in_flight && !session->link->closed) {
          beast::error_code ec;
          session->resume.expires_at(asio::steady_timer::time_point::max());
          co_await session->resume.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        std::string message = co_await raw->read();
        for (std::string_view record : split_records(message)) {
          if (session->link->closing || session->closing_soon) break;
          handle(session, record);
        }
      }
      if (session->closing_soon) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        asio::steady_timer pause(io);
        while (session->in_flight > 0 && !session->link->closed &&
               std::chrono::steady_clock::now() < until) {
          beast::error_code ec;
          pause.expires_after(std::chrono::milliseconds(10));
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        session->link->close_with(static_cast<std::uint16_t>(kDisconnectBadRequest), "bad request");
      }
    } catch (const std::exception& error) {
      if (!handshaken) event(ConnectionEvent::HandshakeFailed, session->peer, error_text(error));
    }
    if (!session->link->closing) session->link->close();
    session->link->on_drained = nullptr;
    session->writable_waiters.clear();
    for (auto& [channel, subscription] : session->subscriptions) end_feed(subscription.state);
    session->subscriptions.clear();
    sessions.erase(session);
    if (handshaken) event(ConnectionEvent::Closed, session->peer);
  }

  void reply(const std::shared_ptr<RoutedSession>& session, std::uint32_t id, std::string kind,
             Json result = Json::object()) {
    session->link->send(encode_server_message(Reply{id, std::move(kind), std::move(result), {}}));
  }
  void reply_error(const std::shared_ptr<RoutedSession>& session, std::uint32_t id,
                   std::uint32_t code, std::string message) {
    session->link->send(
        encode_server_message(Reply{id, "", Json::object(), ReplyError{code, std::move(message)}}));
  }
  void bad_request(const std::shared_ptr<RoutedSession>& session) { session->closing_soon = true; }
  void call_done(const std::shared_ptr<RoutedSession>& session) {
    if (session->in_flight-- >= config.max_in_flight) session->resume.cancel();
  }

  void handle(const std::shared_ptr<RoutedSession>& session, std::string_view record) {
    Result<std::optional<Command>> decoded = decode_command(record);
    if (!decoded) {
      log(LogLevel::Debug, "invalid command: " + decoded.error().message);
      return bad_request(session);
    }
    if (!*decoded) return;  // pong
    Command& command = **decoded;
    const std::uint32_t id = command.id;
    if (auto* connect = std::get_if<ConnectRequest>(&command.request)) {
      if (session->connected) return bad_request(session);
      session->connected = true;
      session->link->watchdog.cancel();
      log(LogLevel::Debug, fmt::format("client connected: name \"{}\", version \"{}\"",
                                       connect->name, connect->version));
      Json result = Json::object();
      result["client"] = random_uuid();
      result["version"] = "";
      result["ping"] = std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(config.ping_interval).count());
      result["pong"] = true;
      reply(session, id, "connect", std::move(result));
      asio::co_spawn(io, ping_loop(session->link, config.ping_interval), asio::detached);
      return;
    }
    if (!session->connected) {
      log(LogLevel::Debug, "expected connect request, got: " + std::string(record));
      return bad_request(session);
    }
    if (std::holds_alternative<OtherRequest>(command.request)) {
      if (id != 0) reply_error(session, id, kErrorNotAvailable, "not available");
      return;
    }
    if (auto* subscribe = std::get_if<SubscribeRequest>(&command.request)) {
      return handle_subscribe(session, id, std::move(subscribe->channel));
    }
    if (auto* unsubscribe = std::get_if<UnsubscribeRequest>(&command.request)) {
      auto found = session->subscriptions.find(unsubscribe->channel);
      if (found != session->subscriptions.end()) {
        auto state = found->second.state;
        session->subscriptions.erase(found);
        end_feed(state);
      }
      return reply(session, id, "unsubscribe");
    }
    if (auto* publish = std::get_if<PublishRequest>(&command.request)) {
      auto found = session->subscriptions.find(publish->channel);
      if (found == session->subscriptions.end() || !found->second.accepted) {
        return reply_error(session, id, kErrorPermissionDenied, "not subscribed");
      }
      auto& state = *found->second.state;
      if (state.client_stream_dropped || !state.on_client_publication) {
        return reply_error(session, id, kErrorInternal, "channel closed");
      }
      if (!publish->data_error.empty()) {
        return reply_error(session, id, kErrorBadRequest, publish->data_error);
      }
      reply(session, id, "publish");
      state.on_client_publication(std::move(publish->data_text));
      return;
    }
    auto& rpc = std::get<RpcRequest>(command.request);
    auto route = methods.match(rpc.method);
    if (!route) return reply_error(session, id, kErrorMethodNotFound, "method not found");
    if (!rpc.data_error.empty()) return reply_error(session, id, kErrorBadRequest, rpc.data_error);
    ++session->in_flight;
    // The data as the client wrote it: the API's readers refuse repeated keys themselves.
    RpcCall call{rpc.method, rpc.has_data ? std::move(rpc.data_text) : std::string(),
                 std::move(route->second), session->peer};
    std::weak_ptr<RoutedSession> weak = session;
    std::weak_ptr<Impl> owner = weak_from_this();
    (*route->first)(std::move(call), [owner, weak, id](std::expected<std::string, CallError> out) {
      auto alive = owner.lock();
      if (!alive) return;
      Impl* self = alive.get();
      asio::post(self->io, [self, weak, id, out = std::move(out)]() mutable {
        auto session = weak.lock();
        if (!session) return;
        self->call_done(session);
        if (!out) return self->reply_error(session, id, out.error().code, out.error().message);
        // Too large to send: the client learns why, and keeps its connection.
        const std::size_t bytes = rpc_reply_bytes(id, out->size());
        if (bytes > self->config.max_reply_bytes) {
          return self->reply_error(session, id, kErrorLimitExceeded,
                                   reply_too_large(bytes, self->config.max_reply_bytes));
        }
        if (session->link->outbox_bytes + bytes > self->config.max_outbox_bytes) {
          return self->reply_error(session, id, kErrorLimitExceeded,
                                   reply_over_unread(bytes, self->config.max_outbox_bytes));
        }
        session->link->send(rpc_reply_record(id, std::move(*out)));
      });
    });
  }

  void handle_subscribe(const std::shared_ptr<RoutedSession>& session, std::uint32_t id,
                        std::string channel) {
    if (session->subscriptions.contains(channel)) {
      return reply_error(session, id, kErrorAlreadySubscribed, "already subscribed");
    }
    if (session->subscriptions.size() >= config.max_subscriptions) {
      log(LogLevel::Warn, "subscription limit exceeded");
      return reply_error(session, id, kErrorLimitExceeded, "limit exceeded");
    }
    auto route = channels.match(channel);
    if (!route) return reply_error(session, id, kErrorUnknownChannel, "unknown channel");
    auto state = std::make_shared<Feed::State>();
    state->session = session;
    state->io = &io;
    state->owner = weak_from_this();
    state->channel = channel;
    state->max_reply_bytes = config.max_reply_bytes;
    state->warn = [this](const std::string& text) { log(LogLevel::Warn, text); };
    session->subscriptions.emplace(channel, RoutedSubscription{state, false, false, {}});
    ++session->in_flight;
    std::weak_ptr<RoutedSession> weak = session;
    std::weak_ptr<Impl> owner = weak_from_this();
    SubscribeCall call{channel, std::move(route->second), std::make_shared<Feed>(state)};
    (*route->first)(std::move(call), [owner, weak, id, state](std::expected<void, CallError> out) {
      auto alive = owner.lock();
      if (!alive) return;
      Impl* self = alive.get();
      asio::post(self->io, [self, weak, id, state, out = std::move(out)] {
        auto session = weak.lock();
        if (!session) return end_feed(state);
        self->call_done(session);
        auto found = session->subscriptions.find(state->channel);
        const bool current = found != session->subscriptions.end() && found->second.state == state;
        if (!out) {
          if (current) session->subscriptions.erase(found);
          end_feed(state);
          return self->reply_error(session, id, out.error().code, out.error().message);
        }
        self->reply(session, id, "subscribe");
        if (!current) return end_feed(state);
        for (std::string& data : found->second.buffered) {
          session->link->send(publication_record(state->channel, std::move(data)));
        }
        found->second.buffered.clear();
        found->second.accepted = true;
        if (found->second.close_pending) {
          session->subscriptions.erase(found);
          session->link->send(encode_server_message(
              UnsubscribePush{state->channel, kUnsubscribeChannelClosed, "channel closed"}));
          end_feed(state);
        }
      });
    });
  }
};

RoutedServer::RoutedServer() : impl_(std::make_shared<Impl>()) {}

RoutedServer::~RoutedServer() { stop(); }

Result<void> RoutedServer::add_method(std::string_view route, RpcHandler handler) {
  return impl_->methods.insert(route, std::move(handler));
}

Result<void> RoutedServer::add_channel(std::string_view route, ChannelHandler handler) {
  return impl_->channels.insert(route, std::move(handler));
}

std::vector<std::string> RoutedServer::method_routes() const { return impl_->methods.patterns(); }

std::vector<std::string> RoutedServer::channel_routes() const { return impl_->channels.patterns(); }

Result<void> RoutedServer::start(RoutedServerConfig config) {
  Impl& impl = *impl_;
  if (impl.thread.joinable()) return fail("server already started");
  impl.config = std::move(config);
  auto bound = listen_on(impl.acceptor, impl.config.address, impl.config.port);
  if (!bound) return std::unexpected(std::move(bound.error()));
  impl.port = bound->port();
  impl.local = Impl::endpoint_text(*bound);
  asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
  impl.work.emplace(impl.io.get_executor());
  impl.thread = std::thread([shared = impl_] { run_io(shared->io); });
  return {};
}

std::string RoutedServer::local_address() const { return impl_->local; }

std::uint16_t RoutedServer::port() const { return impl_->port; }

void RoutedServer::stop() {
  Impl* impl = impl_.get();
  stop_io_thread(impl->io, impl->work, impl->thread, [impl] {
    impl->stopped = true;
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->backoff.cancel();
    impl->refused.timer.cancel();
    impl->evicted.timer.cancel();
    for (const auto& session : impl->sessions) {
      for (auto& [channel, subscription] : session->subscriptions) end_feed(subscription.state);
      session->subscriptions.clear();
      session->link->close();
    }
  });
}

}  // namespace centrifugo_protocol
