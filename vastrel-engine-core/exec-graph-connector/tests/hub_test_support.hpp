#pragma once
// Peers of the hub tests: a loopback HTTP server answering from a table of paths, and the
// npm `centrifuge` client run with node as an independent live-link peer.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node_peer_support.hpp"

#ifndef VSR_CENTRIFUGE_PEER_DIR
#error "VSR_CENTRIFUGE_PEER_DIR names the folder of the centrifuge peer"
#endif

namespace hub_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the loopback hub answers on one path.
struct Answer {
  int status = 200;
  std::string body;
  bool never = false;    // keeps the connection open and answers nothing
  bool chunked = false;  // states no length
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::string authorization;
  std::string user_agent;
};

// HTTP/1.1 on 127.0.0.1 and a free port, one thread per connection.
class LoopbackHttp {
 public:
  LoopbackHttp() : acceptor_(io_) {
    namespace asio = boost::asio;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackHttp() {
    stopping_ = true;
    boost::system::error_code ec;
    {
      // A blocking accept wakes for a connection, not for a close from another thread.
      boost::asio::ip::tcp::socket wake(io_);
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      thread_.join();
    }
    acceptor_.close(ec);
    {
      std::lock_guard lock(mu_);
      for (auto* socket : open_) socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
    stop_cv_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    for (;;) {
      auto socket = std::make_unique<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(std::unique_ptr<boost::asio::ip::tcp::socket> socket) {
    namespace http = boost::beast::http;
    {
      std::lock_guard lock(mu_);
      open_.push_back(socket.get());
    }
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(*socket, buffer, request, ec);
      if (ec) break;
      Answer answer{404, "{}"};
      {
        std::lock_guard lock(mu_);
        seen_.push_back({std::string(request.method_string()), std::string(request.target()),
                         std::string(request[http::field::authorization]),
                         std::string(request[http::field::user_agent])});
        auto found = answers_.find(std::string(request.target()));
        if (found != answers_.end()) answer = found->second;
      }
      if (answer.never) {
        std::unique_lock lock(mu_);
        stop_cv_.wait(lock, [&] { return stopping_.load(); });
        break;
      }
      http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                                 request.version()};
      response.set(http::field::content_type, "application/json");
      response.body() = answer.body;
      if (answer.chunked) {
        response.chunked(true);
      } else {
        response.prepare_payload();
      }
      http::write(*socket, response, ec);
      if (ec) break;
    }
    boost::system::error_code ec;
    std::lock_guard lock(mu_);
    std::erase(open_, socket.get());
    socket->close(ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<std::thread> workers_;
  std::vector<boost::asio::ip::tcp::socket*> open_;
  std::map<std::string, Answer> answers_;
  std::vector<SeenRequest> seen_;
};

// `node peer.js <url> <token>`: JSON commands in, JSON events out.
class CentrifugePeer {
 public:
  // Fails with what is missing and how to get it.
  static std::expected<std::unique_ptr<CentrifugePeer>, std::string> start(
      const std::string& url, const std::string& token) {
    signal(SIGPIPE, SIG_IGN);  // a peer that has exited must not end the test
    const fs::path dir = VSR_CENTRIFUGE_PEER_DIR;
    std::optional<fs::path> node = node_peer::find_on_path("node");
    if (!node) return std::unexpected("node is not installed: run scripts/setup.sh");
    if (!fs::exists(dir / "node_modules" / "centrifuge" / "package.json") ||
        !fs::exists(dir / "node_modules" / "ws" / "package.json")) {
      return std::unexpected("the centrifuge peer is not installed in " + dir.string() +
                             ": run scripts/setup.sh (npm ci there)");
    }
    int out[2];
    int in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return std::unexpected("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) return std::unexpected("fork failed");
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(in[0], STDIN_FILENO);
      close(out[0]);
      close(out[1]);
      close(in[0]);
      close(in[1]);
      node_peer::exec_node(*node, dir / "peer.js", {url, token});
    }
    close(out[1]);
    close(in[0]);
    return std::unique_ptr<CentrifugePeer>(new CentrifugePeer(pid, out[0], in[1]));
  }

  ~CentrifugePeer() {
    close(in_);
    close(out_);
    if (kill(pid_, SIGTERM) == 0) waitpid(pid_, nullptr, 0);
  }

  void send(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    const ssize_t written = write(in_, line.data(), line.size());
    (void)written;
  }

  // The first event for which `match` holds, skipping others; nothing after `wait`.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds wait = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<std::string> line = node_peer::read_line(out_, buffer_, left);
      if (!line) return std::nullopt;
      nlohmann::json event = nlohmann::json::parse(*line, nullptr, false);
      events_.push_back(event);
      if (match(event)) return event;
    }
  }
  std::optional<nlohmann::json> wait_event(const std::string& name,
                                           std::chrono::milliseconds wait = 10000ms) {
    return wait_for([&](const nlohmann::json& e) { return e.value("event", "") == name; }, wait);
  }
  // Every event read so far.
  const std::vector<nlohmann::json>& events() const { return events_; }

 private:
  CentrifugePeer(pid_t pid, int out, int in) : pid_(pid), out_(out), in_(in) {}
  pid_t pid_;
  int out_;
  int in_;
  std::string buffer_;
  std::vector<nlohmann::json> events_;
};

// Polls `done` until it holds or `wait` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds wait = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace hub_test
