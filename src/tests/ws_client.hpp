#pragma once
// A blocking client of the simulator's WebSocket API for tests that run the simulator in their
// own process (a window test's loop): calls from a thread of the test, answered by the loop.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

namespace vsr_test {

class ApiClient {
 public:
  // Connects to 127.0.0.1:`port`; ok() says whether it did.
  explicit ApiClient(std::uint16_t port) : ws_(io_) {
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    boost::beast::get_lowest_layer(ws_).connect(
        {boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) ws_.handshake("127.0.0.1", "/", ec);
    ok_ = !ec && !exchange({{"connect", nlohmann::json::object()}}).is_null();
  }
  bool ok() const { return ok_; }
  // An RPC's reply: {"data": ...} or {"error": {...}}; null when no reply came within 30 s.
  nlohmann::json call(const std::string& method, const nlohmann::json& data = nullptr) {
    const nlohmann::json reply = exchange({{"rpc", {{"method", method}, {"data", data}}}});
    if (reply.is_null()) return reply;
    if (reply.contains("error")) return {{"error", reply["error"]}};
    return {{"data", reply["rpc"].value("data", nlohmann::json())}};
  }

 private:
  nlohmann::json exchange(nlohmann::json command) {
    if (!ws_.is_open()) return nullptr;
    const int id = next_id_++;
    command["id"] = id;
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
    ws_.text(true);
    ws_.write(boost::asio::buffer(command.dump()), ec);
    while (!ec) {
      boost::beast::flat_buffer buffer;
      ws_.read(buffer, ec);
      if (ec) break;
      const std::string text = boost::beast::buffers_to_string(buffer.data());
      // One message may hold several replies, a line each.
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        nlohmann::json reply = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
        at = end + 1;
        if (!reply.is_object()) continue;
        if (reply.empty()) {  // the server's ping
          ws_.write(boost::asio::buffer(std::string("{}")), ec);
          continue;
        }
        if (reply.value("id", 0) == id) return reply;
      }
    }
    return nullptr;
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  int next_id_ = 1;
  bool ok_ = false;
};

// Calls made on a thread of their own, so that the simulator's loop, which answers them, never
// waits: the loop posts a call and looks for its reply in later frames.
class ApiThread {
 public:
  ~ApiThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool started() const { return thread_.joinable(); }
  void start(std::uint16_t port) {
    thread_ = std::thread([this, port] {
      ApiClient client(port);
      std::unique_lock lock(mutex_);
      for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        auto [ticket, method, data] = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        nlohmann::json reply = client.ok() ? client.call(method, data) : nlohmann::json();
        if (reply.is_null()) reply = {{"error", "no reply to " + method}};
        lock.lock();
        replies_[ticket] = std::move(reply);
      }
    });
  }
  // A ticket for the reply.
  int post(std::string method, nlohmann::json data = nullptr) {
    std::lock_guard lock(mutex_);
    const int ticket = next_ticket_++;
    queue_.emplace_back(ticket, std::move(method), std::move(data));
    wake_.notify_all();
    return ticket;
  }
  // The reply ({"data": ...} or {"error": ...}) once it has come.
  std::optional<nlohmann::json> reply(int ticket) {
    std::lock_guard lock(mutex_);
    const auto it = replies_.find(ticket);
    if (it == replies_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::tuple<int, std::string, nlohmann::json>> queue_;
  std::map<int, nlohmann::json> replies_;
  int next_ticket_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vsr_test
