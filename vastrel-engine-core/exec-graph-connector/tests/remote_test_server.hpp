#pragma once
// A remote node server for tests: WebSocket (Beast) on 127.0.0.1 and a free port, one
// thread per connection. A handler decides what each request gets: reply payloads (one
// or several lines each), pauses, pings, or an abrupt close.

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace remote_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

struct Action {
  enum class Kind { Send, SendBinary, Pause, Ping, Drop };
  Kind kind = Kind::Send;
  std::string payload;
  int ms = 0;
};
inline Action send(std::string payload) { return {Action::Kind::Send, std::move(payload), 0}; }
inline Action send_binary(std::string payload) {
  return {Action::Kind::SendBinary, std::move(payload), 0};
}
inline Action pause_ms(int ms) { return {Action::Kind::Pause, {}, ms}; }
inline Action ping() { return {Action::Kind::Ping, {}, 0}; }
inline Action drop() { return {Action::Kind::Drop, {}, 0}; }

// The request as text and parsed; the actions to take.
using Handler = std::function<std::vector<Action>(const std::string& text, const json& request)>;

class Server {
 public:
  explicit Server(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::string url(const std::string& path = "/nodes") const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  int connections() const { return connections_.load(); }
  int close_frames() const { return close_frames_.load(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mu_);
      open_fds_.push_back(socket.native_handle());
      ++connections_;
      threads_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    // Forgotten before the socket closes, so the stop never shuts a reused descriptor.
    struct Forget {
      Server* server;
      int fd;
      ~Forget() {
        std::lock_guard lock(server->mu_);
        std::erase(server->open_fds_, fd);
      }
    } forget{this, ws.next_layer().native_handle()};
    beast::error_code ec;
    ws.accept(ec);
    if (ec) return;
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (ec == websocket::error::closed) {
        ++close_frames_;
        return;
      }
      if (ec) return;
      std::string text = beast::buffers_to_string(buffer.data());
      {
        std::lock_guard lock(mu_);
        requests_.push_back(text);
      }
      json request = json::parse(text, nullptr, false);
      for (const Action& action : handler_(text, request)) {
        switch (action.kind) {
          case Action::Kind::Send:
          case Action::Kind::SendBinary:
            ws.binary(action.kind == Action::Kind::SendBinary);
            ws.write(asio::buffer(action.payload), ec);
            break;
          case Action::Kind::Pause:
            std::this_thread::sleep_for(std::chrono::milliseconds(action.ms));
            break;
          case Action::Kind::Ping:
            ws.ping({}, ec);
            break;
          case Action::Kind::Drop:
            ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR);
            return;
        }
        if (ec) return;
      }
    }
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> close_frames_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// The "id" of a request, or 0.
inline std::uint64_t request_id(const json& request) {
  return request.is_object() && request.contains("id") ? request["id"].get<std::uint64_t>() : 0;
}

inline std::string reply(std::uint64_t id, const std::string& kind_and_value) {
  return "{\"id\":" + std::to_string(id) + "," + kind_and_value + "}";
}

// ---- log lines and waiting ----

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(fmt::format("{}|{}",
                                 std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                 std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Collects every log line while it lives.
class LogCapture {
 public:
  LogCapture()
      : sink_(std::make_shared<LineSink>()),
        logger_(std::make_shared<spdlog::logger>("test", sink_)),
        previous_(spdlog::default_logger()) {
    logger_->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger_);
  }
  // The capture logger is released here, not inside spdlog, as threads that still log may
  // hold it a moment longer.
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::vector<std::string> lines() const { return sink_->lines(); }
  bool has(const std::string& part) const {
    for (const auto& line : lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  // Waits up to five seconds for a line holding `part` (the I/O thread logs on its own).
  bool wait_for(const std::string& part) const {
    for (int i = 0; i < 500; ++i) {
      if (has(part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::shared_ptr<LineSink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
};

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace remote_test
