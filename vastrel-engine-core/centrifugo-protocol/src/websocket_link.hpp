// The pieces shared by the client and the servers: WebSocket streams, plain or TLS, behind one
// face; one open connection with its writer; and the I/O thread that runs them.
#pragma once

#include "centrifugo_protocol/centrifugo.hpp"

// Before Boost: its coroutine header uses std::exchange without including it.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace centrifugo_protocol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class WsStream {
 public:
  virtual ~WsStream() = default;
  virtual asio::awaitable<std::string> read() = 0;
  // One text message made of the buffers in order.
  virtual asio::awaitable<void> write(const std::vector<asio::const_buffer>& parts) = 0;
  // Abrupt close of the socket; pending operations end with an error.
  virtual void close() = 0;
  // Sends a close frame with the code and reason.
  virtual asio::awaitable<void> close_with(websocket::close_reason reason) = 0;
};

template <class Stream>
class WsStreamOf final : public WsStream {
 public:
  template <class... Args>
  explicit WsStreamOf(Args&&... args) : ws(std::forward<Args>(args)...) {}
  asio::awaitable<std::string> read() override {
    // One buffer for the stream's life: a small message costs no allocation of its own.
    buffer.clear();
    if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
    co_await ws.async_read(buffer, asio::use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
  }
  asio::awaitable<void> write(const std::vector<asio::const_buffer>& parts) override {
    ws.text(true);
    co_await ws.async_write(parts, asio::use_awaitable);
  }
  asio::awaitable<void> close_with(websocket::close_reason reason) override {
    co_await ws.async_close(reason, asio::use_awaitable);
  }
  void close() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
  websocket::stream<Stream> ws;

 private:
  static constexpr std::size_t kKeptBufferBytes = 64 << 10;
  beast::flat_buffer buffer;
};

using PlainWs = WsStreamOf<beast::tcp_stream>;
using TlsWs = WsStreamOf<beast::ssl_stream<beast::tcp_stream>>;

// One record waiting to be written: its parts go out in order as they are, so a large body
// (a camera frame's reply) is never copied into an envelope.
struct OutRecord {
  std::string head;
  std::string body;
  std::string_view tail;  // static text
  std::size_t size() const { return head.size() + body.size() + tail.size(); }
};

// Parts of a batch smaller than this are copied together, so many small records still go out
// as one buffer; larger ones are written where they lie.
constexpr std::size_t kGatherBytes = 64 << 10;
// The writer keeps room for this many records of a batch between messages.
constexpr std::size_t kKeptRecords = 1024;

// One open connection and its writer.
struct Link {
  explicit Link(asio::io_context& io) : signal(io), watchdog(io) {}
  std::unique_ptr<WsStream> stream;
  std::deque<OutRecord> outbox;
  asio::steady_timer signal;
  asio::steady_timer watchdog;
  bool closed = false;
  bool by_request = false;  // closed by the owner, not lost
  // Set by `close_with`: the writer sends the queued records, then a close frame.
  std::optional<websocket::close_reason> closing;
  // Called on the I/O thread whenever the outbox has been written out.
  std::function<void()> on_drained;
  // A write is under way: the peer has not taken the last batch yet.
  bool writing = false;
  std::size_t outbox_bytes = 0;
  // A peer that leaves this much unread loses the connection.
  std::size_t max_outbox_bytes = std::numeric_limits<std::size_t>::max();
  // Records are batched into one message up to this size (a larger record goes alone).
  std::size_t max_batch_bytes = std::numeric_limits<std::size_t>::max();

  void send(std::string text) { send(OutRecord{std::move(text), {}, {}}); }
  void send(OutRecord record) {
    if (closed) return;
    outbox_bytes += record.size();
    outbox.push_back(std::move(record));
    signal.cancel();
    if (outbox_bytes > max_outbox_bytes) close();
  }
  // Ends the connection with a WebSocket close frame after what is queued.
  void close_with(std::uint16_t code, std::string reason) {
    if (closed || closing) return;
    closing = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    signal.cancel();
  }
  void close() {
    if (closed) return;
    closed = true;
    signal.cancel();
    watchdog.cancel();
    if (stream) stream->close();
  }
  // Closes the link unless re-armed or cancelled within `after`.
  void arm_watchdog(std::chrono::milliseconds after, const std::shared_ptr<Link>& self) {
    watchdog.expires_after(after);
    watchdog.async_wait([weak = std::weak_ptr<Link>(self)](beast::error_code ec) {
      if (ec) return;
      if (auto link = weak.lock()) link->close();
    });
  }
};

// The server's pings (empty objects) for as long as the link is open.

// The server's pings (empty objects) for as long as the link is open.
asio::awaitable<void> ping_loop(std::shared_ptr<Link> link, std::chrono::milliseconds interval);

// Writes what is queued, the records queued meanwhile batched into one message, one per line.
asio::awaitable<void> write_loop(std::shared_ptr<Link> link);

struct ParsedUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

Result<ParsedUrl> parse_ws_url(std::string_view url);

std::string error_text(const std::exception& error);

// Opens, binds and listens; the bound endpoint, or the system's text with the acceptor closed.
Result<tcp::endpoint> listen_on(tcp::acceptor& acceptor, const std::string& address,
                                std::uint16_t port);

// Runs the I/O context until it stops, polling for a while after each piece of work.
void run_io(asio::io_context& io);

// Runs `last` on the I/O thread, stops it there and waits for it. Sockets close at once; the
// coroutines still holding them go with the I/O context.
template <class Work>
void stop_io_thread(asio::io_context& io, Work& work, std::thread& thread,
                    std::function<void()> last) {
  if (!thread.joinable()) return;
  asio::post(io, [&io, last = std::move(last)] {
    last();
    io.stop();
  });
  work.reset();
  thread.join();
}

}  // namespace centrifugo_protocol
