#pragma once
// A blocking client of the simulator's WebSocket API written straight on a socket: single calls,
// and commands batched in one message. ApiThread makes calls from a thread of their own, for
// tests whose own loop runs the simulator (a window test's).

#include <algorithm>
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
#include <vector>

namespace vsr_test {

class ApiClient {
 public:
  // Connects to 127.0.0.1:`port`; ok() says whether it did.
  explicit ApiClient(std::uint16_t port) : ws_(io_) {
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    boost::beast::get_lowest_layer(ws_).connect({boost::asio::ip::make_address("127.0.0.1"), port},
                                                ec);
    if (!ec) ws_.handshake("127.0.0.1", "/", ec);
    ok_ = !ec && !batch({R"({"connect":{}})"}).empty();
  }
  bool ok() const { return ok_; }
  // An RPC's reply: {"data": ...} or {"error": {...}}; null when no reply came within 30 s.
  nlohmann::json call(const std::string& method, const nlohmann::json& data = nullptr) {
    const nlohmann::json command = {{"rpc", {{"method", method}, {"data", data}}}};
    const auto got = replies(send({command.dump()}), 1, std::chrono::seconds(30));
    if (got.empty()) return nullptr;
    const nlohmann::json& reply = got.front();
    if (reply.contains("error")) return {{"error", reply["error"]}};
    return {{"data", reply["rpc"].value("data", nlohmann::json())}};
  }
  // Sends `commands` (JSON objects without ids) in one message, as the npm client never does,
  // and answers their replies in order; empty when they did not all come.
  std::vector<nlohmann::json> batch(const std::vector<std::string>& commands) {
    const int first = send(commands);
    return replies(first, commands.size());
  }
  // Sends `commands` together without waiting; answers the id of the first.
  int send(const std::vector<std::string>& commands) {
    std::string text;
    const int first = next_id_;
    for (const auto& c : commands) {
      if (!text.empty()) text += '\n';
      text += "{\"id\":" + std::to_string(next_id_++) + "," + c.substr(1);
    }
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    if (ec) ok_ = false;
    return first;
  }
  // Whether some reply has reached the socket and waits to be read.
  bool reply_arrived() {
    boost::beast::error_code ec;
    return boost::beast::get_lowest_layer(ws_).socket().available(ec) > 0;
  }
  // The replies of the `count` commands sent from id `first` on, in order; empty when they did
  // not all come within `wait`. The server's pings are answered meanwhile.
  std::vector<nlohmann::json> replies(int first, std::size_t count,
                                      std::chrono::seconds wait = std::chrono::seconds(60)) {
    boost::beast::error_code ec =
        ws_.is_open() ? boost::beast::error_code{} : boost::asio::error::not_connected;
    boost::beast::get_lowest_layer(ws_).expires_after(wait);
    std::vector<nlohmann::json> out(count);
    std::size_t got = 0;
    while (!ec && got < count) {
      boost::beast::flat_buffer buffer;
      ws_.read(buffer, ec);
      if (ec) break;
      const std::string text = boost::beast::buffers_to_string(buffer.data());
      // One message may hold several replies, a line each.
      for (std::size_t at = 0; !ec && at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        nlohmann::json reply = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
        at = end + 1;
        if (!reply.is_object()) continue;
        if (reply.empty()) {  // the server's ping
          ws_.write(boost::asio::buffer(std::string("{}")), ec);
          continue;
        }
        const int id = reply.value("id", 0);
        if (id < first || id >= first + static_cast<int>(count)) continue;
        out[static_cast<std::size_t>(id - first)] = std::move(reply);
        ++got;
      }
    }
    if (ec) return {};
    return out;
  }

 private:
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
