// The client: one connection to a server, its subscriptions and calls, reconnecting when lost.
#include "websocket_link.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <map>
#include <mutex>
#include <random>
#include <set>


namespace centrifugo_protocol {

namespace {

constexpr std::string_view kTarget = "centrifugo_protocol";

// Written through the default logger's sinks under this module's own name.
void log_line(spdlog::level::level_enum level, const std::string& text) {
  auto base = spdlog::default_logger();
  if (!base || !base->should_log(level)) return;
  spdlog::logger logger(std::string(kTarget), base->sinks().begin(), base->sinks().end());
  logger.set_level(base->level());
  logger.log(level, text);
}

}  // namespace

// How long a dropped client gives its last records to go out.
constexpr std::chrono::milliseconds kDrainBound{2000};

struct Client::Impl {
  Impl(ParsedUrl url_in, ClientConfig config_in)
      : url(std::move(url_in)), config(std::move(config_in)), backoff(io), drain_deadline(io) {}

  asio::io_context io;  // first: destroyed last, with the coroutine frames it still holds
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  ParsedUrl url;
  std::optional<Error> url_error;
  ClientConfig config;
  std::atomic<bool> connected{false};

  std::mutex handlers_mu;
  std::map<std::string, std::shared_ptr<PublicationHandler>> handlers;

  // Touched on the I/O thread only.
  asio::steady_timer backoff;
  // Bounds how long a dropped client waits for its last records to go out.
  asio::steady_timer drain_deadline;
  std::function<void()> on_stopped;  // run when the connection loop has ended
  bool drop_reported = false;        // a publication was dropped since the link went down
  bool wanted = false;
  bool running = false;
  std::set<std::string> subscriptions;
  std::vector<std::function<void(Result<void>)>> waiters;
  std::map<std::uint32_t, std::function<void(Result<Json>)>> pending_rpcs;
  std::uint32_t next_id = 1;
  std::shared_ptr<Link> link;
  bool link_ready = false;  // the connect reply arrived
  std::mt19937_64 jitter{std::random_device{}()};

  std::uint32_t take_id() {
    std::uint32_t id = next_id++;
    if (next_id == 0) next_id = 1;
    return id;
  }

  void answer_waiters(const Result<void>& outcome) {
    auto taken = std::move(waiters);
    waiters.clear();
    for (auto& waiter : taken) {
      if (waiter) waiter(outcome);
    }
  }

  void fail_rpcs(const std::string& text) {
    auto taken = std::move(pending_rpcs);
    pending_rpcs.clear();
    for (auto& [id, sender] : taken) sender(fail(text));
  }

  void send_subscribe(const std::string& channel) {
    if (link && link_ready) link->send(encode_command({take_id(), SubscribeRequest{channel}}));
  }

  void start() {
    if (running) return;
    running = true;
    asio::co_spawn(io, run_loop(), asio::detached);
  }

  // What was published before the request still goes out: a ready link sends its queued
  // records, then a close frame, and a peer that does not answer within the time-out loses
  // it. A link still connecting closes at once.
  void stop_link() {
    wanted = false;
    backoff.cancel();
    // Asked to go: no longer connected, even while the queue drains.
    connected = false;
    if (link) {
      link->by_request = true;
      if (link_ready && !link->closed) {
        link->close_with(static_cast<std::uint16_t>(websocket::close_code::normal), "");
        link->arm_watchdog(config.timeout, link);
      } else {
        link->close();
      }
    }
    answer_waiters(fail("disconnected"));
  }

  asio::awaitable<void> run_loop() {
    std::chrono::milliseconds delay = config.min_reconnect_delay;
    while (wanted) {
      const bool was_ready = co_await run_connection();
      if (was_ready) delay = config.min_reconnect_delay;
      if (!wanted) break;
      const auto spread = static_cast<std::uint64_t>(delay.count() / 2 + 1);
      const auto wait = delay / 2 + std::chrono::milliseconds(jitter() % spread);
      backoff.expires_after(wait);
      beast::error_code ec;
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      delay = std::min(delay * 2, config.max_reconnect_delay);
    }
    running = false;
    if (on_stopped) std::exchange(on_stopped, nullptr)();
  }

  // One connection from dial to loss; true when the connect reply had arrived.
  asio::awaitable<bool> run_connection() {
    auto current = std::make_shared<Link>(io);
    link = current;
    link_ready = false;
    std::string failure;
    try {
      tcp::resolver resolver(io);
      auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
      if (current->closed) throw std::runtime_error("connection closed");
      current->arm_watchdog(config.timeout, current);
      if (url.tls) {
        asio::ssl::context ssl(asio::ssl::context::tls_client);
        ssl.set_default_verify_paths();
        ssl.set_verify_mode(asio::ssl::verify_peer);
        auto stream = std::make_unique<TlsWs>(io, ssl);
        auto* raw = stream.get();
        current->stream = std::move(stream);
        co_await beast::get_lowest_layer(raw->ws).async_connect(endpoints, asio::use_awaitable);
        beast::get_lowest_layer(raw->ws).socket().set_option(tcp::no_delay(true));
        if (!SSL_set_tlsext_host_name(raw->ws.next_layer().native_handle(), url.host.c_str())) {
          throw std::runtime_error("cannot set the TLS server name");
        }
        raw->ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(url.host));
        co_await raw->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                      asio::use_awaitable);
        co_await raw->ws.async_handshake(url.host, url.target, asio::use_awaitable);
      } else {
        auto stream = std::make_unique<PlainWs>(io);
        auto* raw = stream.get();
        current->stream = std::move(stream);
        co_await beast::get_lowest_layer(raw->ws).async_connect(endpoints, asio::use_awaitable);
        beast::get_lowest_layer(raw->ws).socket().set_option(tcp::no_delay(true));
        co_await raw->ws.async_handshake(url.host, url.target, asio::use_awaitable);
      }
      if (current->closed) throw std::runtime_error("connection closed");
      asio::co_spawn(io, write_loop(current), asio::detached);
      const std::uint32_t connect_id = take_id();
      current->send(
          encode_command({connect_id, ConnectRequest{config.token, config.name, config.version}}));
      for (;;) {
        std::string message = co_await current->stream->read();
        for (std::string_view record : split_records(message)) {
          handle_record(record, connect_id, current);
        }
        if (current->closed) break;
      }
    } catch (const std::exception& error) {
      failure = current->closed && !current->by_request && !link_ready ? "connection timed out"
                                                                       : error_text(error);
    }
    current->close();
    const bool was_ready = link_ready;
    if (link == current) link.reset();
    link_ready = false;
    connected = false;
    if (was_ready) log_line(spdlog::level::info, "live link closed");
    if (failure.empty()) failure = "connection closed";
    if (!current->by_request) answer_waiters(fail(failure));
    fail_rpcs("connection closed");
    co_return was_ready;
  }

  void handle_record(std::string_view record, std::uint32_t connect_id,
                     const std::shared_ptr<Link>& current) {
    Result<ServerMessage> message = decode_server_message(record);
    if (!message) {
      log_line(spdlog::level::warn, "invalid message from server: " + message.error().message);
      return;
    }
    if (std::holds_alternative<Ping>(*message)) {
      current->send("{}");
      rearm_ping(current);
      return;
    }
    if (auto* pub = std::get_if<Publication>(&*message)) {
      std::shared_ptr<PublicationHandler> handler;
      {
        std::lock_guard lock(handlers_mu);
        auto found = handlers.find(pub->channel);
        if (found != handlers.end()) handler = found->second;
      }
      if (handler && *handler) (*handler)(pub->data);
      return;
    }
    if (auto* gone = std::get_if<DisconnectPush>(&*message)) {
      log_line(spdlog::level::warn,
               fmt::format("server disconnected the live link: {} {}", gone->code, gone->reason));
      current->close();
      return;
    }
    auto& reply = std::get<Reply>(*message);
    if (reply.id == connect_id && !link_ready) {
      if (reply.error) {
        answer_waiters(
            fail(fmt::format("connect refused: {} {}", reply.error->code, reply.error->message)));
        current->close();
        return;
      }
      link_ready = true;
      connected = true;
      drop_reported = false;
      current->watchdog.cancel();
      ping_interval = std::chrono::milliseconds(0);
      if (auto ping = reply.result.find("ping");
          ping != reply.result.end() && ping->is_number_unsigned()) {
        ping_interval = std::chrono::seconds(ping->get<std::uint32_t>());
      }
      rearm_ping(current);
      for (const std::string& channel : subscriptions) send_subscribe(channel);
      answer_waiters({});
      return;
    }
    if (auto found = pending_rpcs.find(reply.id); found != pending_rpcs.end()) {
      auto sender = std::move(found->second);
      pending_rpcs.erase(found);
      if (reply.error) {
        sender(fail(reply.error->message));
      } else {
        auto data = reply.result.find("data");
        sender(data == reply.result.end() ? Json() : *data);
      }
      return;
    }
    if (reply.error) {
      log_line(spdlog::level::warn, fmt::format("{} refused: {} {}", reply.kind, reply.error->code,
                                                reply.error->message));
    }
  }

  void rearm_ping(const std::shared_ptr<Link>& current) {
    if (ping_interval.count() > 0) {
      current->arm_watchdog(ping_interval + config.max_server_ping_delay, current);
    }
  }

  std::chrono::milliseconds ping_interval{0};
};

std::shared_ptr<Client> Client::create(std::string url, ClientConfig config) {
  std::shared_ptr<Client> client(new Client());
  Result<ParsedUrl> parsed = parse_ws_url(url);
  client->impl_ = std::make_shared<Impl>(parsed ? *parsed : ParsedUrl{}, std::move(config));
  if (!parsed) client->impl_->url_error = parsed.error();
  client->impl_->work.emplace(client->impl_->io.get_executor());
  client->impl_->thread = std::thread([impl = client->impl_] { run_io(impl->io); });
  return client;
}

Client::~Client() {
  Impl* impl = impl_.get();
  // A ready link first sends what was published before (a client dropped right after its
  // last publications must not lose them), for at most a short while. Pending work (a slow
  // name resolution, say) is dropped with the I/O context.
  asio::post(impl->io, [impl] {
    const bool draining = impl->link && impl->link_ready && !impl->link->closed;
    impl->stop_link();
    impl->fail_rpcs("client dropped");
    if (!draining || !impl->running) {
      impl->io.stop();
      return;
    }
    impl->on_stopped = [impl] { impl->io.stop(); };
    impl->drain_deadline.expires_after(
        std::min<std::chrono::milliseconds>(impl->config.timeout, kDrainBound));
    impl->drain_deadline.async_wait([impl](beast::error_code ec) {
      if (!ec) impl->io.stop();
    });
  });
  impl->work.reset();
  if (impl->thread.get_id() == std::this_thread::get_id()) {
    impl->thread.detach();  // dropped from its own handler: the thread keeps the state alive
    return;
  }
  impl->thread.join();
}

void Client::connect(std::function<void(Result<void>)> done) {
  asio::post(impl_->io, [impl = impl_.get(), sender = std::move(done)]() mutable {
    if (impl->url_error) {
      if (sender) sender(fail(impl->url_error->message));
      return;
    }
    if (impl->link_ready) {
      if (sender) sender({});
      return;
    }
    impl->waiters.push_back(std::move(sender));
    impl->wanted = true;
    impl->backoff.cancel();
    impl->start();
  });
}

void Client::disconnect() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->stop_link(); });
}

bool Client::is_connected() const { return impl_->connected.load(); }

std::shared_ptr<Subscription> Client::new_subscription(const std::string& channel) {
  return std::shared_ptr<Subscription>(new Subscription(weak_from_this(), channel));
}

void Client::publish(const std::string& channel, std::string data) {
  Json value = Json::parse(data, nullptr, false);
  if (value.is_discarded()) {
    log_line(spdlog::level::warn, "publication dropped: data is not JSON");
    return;
  }
  asio::post(impl_->io, [impl = impl_.get(), channel, value = std::move(value)]() mutable {
    if (!impl->link || !impl->link_ready) {
      // Said once per outage at warning level, then at debug level (telemetry keeps coming).
      const bool first = !std::exchange(impl->drop_reported, true);
      log_line(first ? spdlog::level::warn : spdlog::level::debug,
               "publication on " + channel + " dropped: live link down");
      return;
    }
    impl->link->send(encode_command({impl->take_id(), PublishRequest{channel, std::move(value)}}));
  });
}

void Client::rpc(std::string method, Json data, std::function<void(Result<Json>)> done) {
  asio::post(impl_->io, [impl = impl_.get(), method = std::move(method), data = std::move(data),
                         sender = std::move(done)]() mutable {
    if (!impl->link || !impl->link_ready) {
      sender(fail("not connected"));
      return;
    }
    const std::uint32_t id = impl->take_id();
    impl->pending_rpcs.emplace(id, std::move(sender));
    impl->link->send(encode_command({id, RpcRequest{std::move(method), std::move(data)}}));
  });
}

void Subscription::subscribe() {
  auto client = client_.lock();
  if (!client) return;
  asio::post(client->impl_->io, [impl = client->impl_.get(), channel = channel_] {
    if (impl->subscriptions.insert(channel).second) impl->send_subscribe(channel);
  });
}

void Subscription::unsubscribe() {
  auto client = client_.lock();
  if (!client) return;
  asio::post(client->impl_->io, [impl = client->impl_.get(), channel = channel_] {
    if (impl->subscriptions.erase(channel) == 0) return;
    if (impl->link && impl->link_ready) {
      impl->link->send(encode_command({impl->take_id(), UnsubscribeRequest{channel}}));
    }
  });
}

void Subscription::set_on_publication(PublicationHandler handler) {
  auto client = client_.lock();
  if (!client) return;
  std::lock_guard lock(client->impl_->handlers_mu);
  client->impl_->handlers[channel_] = std::make_shared<PublicationHandler>(std::move(handler));
}
}  // namespace centrifugo_protocol
