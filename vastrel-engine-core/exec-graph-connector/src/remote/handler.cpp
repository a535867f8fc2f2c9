// The connection task of a remote node link, on the process's remote I/O thread.
#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <thread>
#include <unordered_map>

#include "exec_graph_connector/log.hpp"
#include "exec_graph_connector/remote/remote_node.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"

namespace exec_graph_connector::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using exec_graph_toolbox::fail;

namespace {

void log_error(const std::string& text) {
  if (log_enabled(spdlog::level::err)) log_to(kRemoteLogTarget, spdlog::level::err, text);
}

// The one thread that runs every remote link; it lives as long as the process.
asio::io_context& remote_io() {
  static asio::io_context* io = [] {
    auto* context = new asio::io_context(1);
    std::thread([context] {
      auto work = asio::make_work_guard(*context);
      context->run();
    }).detach();
    return context;
  }();
  return *io;
}

constexpr std::chrono::seconds kConnectLimit{30};

struct ParsedUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

Result<ParsedUrl> parse_url(std::string_view url) {
  ParsedUrl out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
    out.port = "80";
  } else if (url.starts_with("wss://")) {
    rest = url.substr(6);
    out.tls = true;
    out.port = "443";
  } else {
    return fail("URL error: URL scheme not supported");
  }
  const std::size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  out.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (const std::size_t hash = out.target.find('#'); hash != std::string::npos) {
    out.target.erase(hash);
  }
  if (out.target.empty() || out.target[0] != '/') out.target.insert(0, "/");
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("URL error: invalid IPv6 address");
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':')) out.port = std::string(authority.substr(1));
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  if (out.host.empty()) return fail("URL error: empty host");
  if (out.port.empty() || out.port.find_first_not_of("0123456789") != std::string::npos ||
      out.port.size() > 5 || std::stoul(out.port) > 65535) {
    return fail("URL error: invalid port number");
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      point = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      point = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (point < kMin[extra] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string io_error(const beast::error_code& ec) { return "IO error: " + ec.message(); }

struct Pending {
  async::oneshot::Sender<ReplySlotValue> reply;
  std::shared_ptr<asio::steady_timer> timer;
  std::uint64_t serial = 0;
};

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void pump() = 0;
};

// Wakes a session by posting its pump to the I/O thread; holds the session weakly.
class PumpWake final : public async::ArcWake {
 public:
  explicit PumpWake(std::weak_ptr<SessionBase> session) : session_(std::move(session)) {}

 private:
  void on_wake() const override {
    asio::post(remote_io(), [session = session_] {
      if (auto alive = session.lock()) alive->pump();
    });
  }
  std::weak_ptr<SessionBase> session_;
};

template <class Ws>
class Session final : public SessionBase {
 public:
  Session(Ws ws, ConnectionStart start) : ws_(std::move(ws)), start_(std::move(start)) {}

  void run() {
    auto* wake = new PumpWake(weak_from_this());
    waker_ = wake->make_waker();
    wake->release();
    ws_.read_message_max(kMaxReplyMessageBytes);
    do_read();
    pump();
  }

  void pump() override {
    if (finished_) return;
    async::Context cx(*waker_);
    // The close signal is looked at before anything else.
    if (reading_ && start_.close.poll_recv(cx).has_value()) {
      reading_ = false;
      signalled_ = true;
    }
    while (writer_alive_ && !writing_) {
      if (!reading_) {
        writer_alive_ = false;  // the reader has ended: so does the writer
        break;
      }
      auto next = start_.requests.poll_recv(cx);
      if (!next) break;
      if (!*next) {
        writer_alive_ = false;
        break;
      }
      write_one(std::move(**next));
    }
    maybe_finish();
  }

 private:
  void do_read() {
    ws_.async_read(buffer_,
                   [self = shared(), this](beast::error_code ec, std::size_t) { on_read(ec); });
  }

  std::shared_ptr<Session> shared() {
    return std::static_pointer_cast<Session>(shared_from_this());
  }

  void on_read(beast::error_code ec) {
    if (!reading_) return;
    if (ec) {
      if (ec != websocket::error::closed && ec != asio::error::eof &&
          ec != asio::error::operation_aborted) {
        report(ec == websocket::error::message_too_big
                   ? fmt::format("message larger than {} bytes", kMaxReplyMessageBytes)
                   : ec.message());
      }
      reading_ = false;
      link_ended_ = true;
      pump();
      return;
    }
    const auto data = buffer_.cdata();
    std::string payload(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());
    for (std::string_view line : split_reply_lines(payload)) handle_line(line);
    do_read();
  }

  void handle_line(std::string_view line) {
    if (!valid_utf8(line)) {
      report("stream did not contain valid UTF-8");
      return;
    }
    Result<ReplyWrapper> decoded = decode_reply(line);
    if (!decoded) {
      report(decoded.error().message);
      return;
    }
    if (decoded->id == 0) {
      handle_unsolicited(std::move(decoded->reply));
      return;
    }
    auto found = pending_.find(decoded->id);
    if (found == pending_.end()) {
      report(fmt::format("unknown reply id={}", decoded->id));
      return;
    }
    Pending entry = std::move(found->second);
    pending_.erase(found);
    if (entry.timer) entry.timer->cancel();
    (void)entry.reply.send(ReplySlotValue(std::move(decoded->reply)));
  }

  void handle_unsolicited(Reply reply) {
    const auto* message = std::get_if<reply::DebugMessage>(&reply.data);
    if (message == nullptr) {
      log_error("unexpected message from remote node " + start_.url);
      return;
    }
    const std::uint64_t id = reply.node ? *reply.node : start_.default_node.value_or(0);
    std::lock_guard lock(start_.nodes->mu);
    auto found = id == 0 ? start_.nodes->nodes.end() : start_.nodes->nodes.find(node_table_key(id));
    if (found == start_.nodes->nodes.end()) {
      log_error(fmt::format("remote node {} sent unknown node id: {}", start_.url, id));
      return;
    }
    using exec_graph_runner::DebugLog;
    ResourceSet& resources = found->second;
    if (!resources.contains(DebugLog::kResourceKey)) {
      resources.insert_typed(DebugLog::kResourceKey, DebugLog{});
    }
    if (auto log = resources.write_typed<DebugLog>(DebugLog::kResourceKey)) {
      const std::uint64_t key = node_table_key(id);
      (*log)->push(exec_graph_runner::NodeKey{static_cast<std::uint32_t>(key),
                                              static_cast<std::uint32_t>(key >> 32)},
                   exec_graph_runner::debug_content::Text{message->text, 0});
    }
  }

  void write_one(RemoteRequest request) {
    std::uint32_t id = next_id_++;
    if (id == 0) id = next_id_++;
    Pending entry{std::move(request.reply), nullptr, ++serial_};
    if (request.timeout != Duration{}) {
      entry.timer = std::make_shared<asio::steady_timer>(remote_io());
      entry.timer->expires_after(duration_to_chrono(request.timeout));
      entry.timer->async_wait([weak = weak_from_this(), this, id, serial = entry.serial,
                               timeout = request.timeout](beast::error_code ec) {
        if (ec) return;
        auto alive = weak.lock();
        if (!alive) return;
        auto found = pending_.find(id);
        if (found == pending_.end() || found->second.serial != serial) return;
        Pending timed_out = std::move(found->second);
        pending_.erase(found);
        (void)timed_out.reply.send(
            ReplySlotValue(RequestError{RequestError::Kind::Timeout, timeout}));
      });
    }
    if (auto old = pending_.find(id); old != pending_.end()) {
      if (old->second.timer) old->second.timer->cancel();
      pending_.erase(old);  // its waiter sees "channel closed"
    }
    pending_.emplace(id, std::move(entry));
    out_ = encode_request(CommandWrapper{id, request.node, std::move(request.data)});
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(out_), [self = shared(), this](beast::error_code ec, std::size_t) {
      writing_ = false;
      if (ec) {
        report(ec.message());
        writer_alive_ = false;
        link_ended_ = true;
      }
      pump();
    });
  }

  void report(const std::string& text) {
    log_error(fmt::format("remote node {} error:\n{}", start_.url, text));
  }

  void maybe_finish() {
    if (finished_ || reading_ || writer_alive_ || writing_) return;
    finished_ = true;
    for (auto& [id, entry] : pending_) {
      if (entry.timer) entry.timer->cancel();
      (void)entry.reply.send(ReplySlotValue(RequestError{RequestError::Kind::Closed, {}}));
    }
    pending_.clear();
    start_.requests.close();
    start_.close.close();
    waker_.reset();
    if (!link_ended_) {
      ws_.async_close(websocket::close_reason{}, [self = shared()](beast::error_code) {});
    } else {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }
  }

  Ws ws_;
  ConnectionStart start_;
  std::optional<async::Waker> waker_;
  beast::flat_buffer buffer_;
  std::string out_;
  bool reading_ = true;
  bool writer_alive_ = true;
  bool writing_ = false;
  bool signalled_ = false;
  bool link_ended_ = false;
  bool finished_ = false;
  std::uint32_t next_id_ = 1;
  std::uint64_t serial_ = 0;
  std::unordered_map<std::uint32_t, Pending> pending_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

asio::ssl::context& tls_context() {
  static asio::ssl::context* context = [] {
    auto* ctx = new asio::ssl::context(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  }();
  return *context;
}

// Resolve, connect, TLS, WebSocket handshake; then the session takes the link over.
template <class Ws>
class Opener : public std::enable_shared_from_this<Opener<Ws>> {
 public:
  Opener(ParsedUrl url, ConnectionStart start, async::oneshot::Sender<Result<void>> done)
      : url_(std::move(url)),
        start_(std::move(start)),
        done_(std::move(done)),
        resolver_(remote_io()),
        ws_(make_stream()) {}

  void run() {
    resolver_.async_resolve(
        url_.host, url_.port,
        [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
          self->on_resolved(ec, std::move(r));
        });
  }

 private:
  Ws make_stream() {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      return Ws(remote_io(), tls_context());
    } else {
      return Ws(remote_io());
    }
  }

  bool abandoned() const { return done_.is_closed(); }

  void failed(std::string text) { (void)done_.send(Result<void>(fail(std::move(text)))); }

  void on_resolved(beast::error_code ec, tcp::resolver::results_type results) {
    if (abandoned()) return;
    if (ec || results.empty()) {
      if (!ec || ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
        return failed("IO error: could not resolve to any address");
      }
      return failed(io_error(ec));
    }
    auto& lowest = beast::get_lowest_layer(ws_);
    // A graph build waits for its node's link: an address that never answers must not hold
    // it for the system's whole connect time-out.
    lowest.expires_after(kConnectLimit);
    lowest.async_connect(
        results, [self = this->shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
          self->on_connected(ec);
        });
  }

  void on_connected(beast::error_code ec) {
    if (abandoned()) return;
    if (ec) return failed(io_error(ec));
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto& tls = ws_.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str())) {
        return failed("TLS error: cannot set the server name");
      }
      tls.set_verify_callback(asio::ssl::host_name_verification(url_.host));
      tls.async_handshake(asio::ssl::stream_base::client,
                          [self = this->shared_from_this()](beast::error_code ec) {
                            if (self->abandoned()) return;
                            if (ec) return self->failed("TLS error: " + ec.message());
                            self->handshake();
                          });
    } else {
      handshake();
    }
  }

  void handshake() {
    // From here on the WebSocket's own time-outs apply (30 s for the handshake).
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    const bool default_port = url_.port == (url_.tls ? "443" : "80");
    ws_.async_handshake(
        default_port ? url_.host : url_.host + ":" + url_.port, url_.target,
        [self = this->shared_from_this()](beast::error_code ec) { self->on_handshake(ec); });
  }

  void on_handshake(beast::error_code ec) {
    if (abandoned()) return;
    if (ec) return failed("WebSocket protocol error: " + ec.message());
    auto session = std::make_shared<Session<Ws>>(std::move(ws_), std::move(start_));
    session->run();
    (void)done_.send(Result<void>());
  }

  ParsedUrl url_;
  ConnectionStart start_;
  async::oneshot::Sender<Result<void>> done_;
  tcp::resolver resolver_;
  Ws ws_;
};

}  // namespace

std::uint64_t node_table_key(std::uint64_t node_id) { return node_id | (std::uint64_t{1} << 32); }

void open_connection(ConnectionStart start, async::oneshot::Sender<Result<void>> done) {
  Result<ParsedUrl> url = parse_url(start.url);
  if (!url) {
    (void)done.send(Result<void>(std::unexpected(std::move(url.error()))));
    return;
  }
  asio::post(remote_io(), [url = std::move(*url), start = std::move(start),
                           done = std::move(done)]() mutable {
    if (url.tls) {
      std::make_shared<Opener<TlsWs>>(std::move(url), std::move(start), std::move(done))->run();
    } else {
      std::make_shared<Opener<PlainWs>>(std::move(url), std::move(start), std::move(done))->run();
    }
  });
}

}  // namespace exec_graph_connector::remote
