#pragma once
// The processes of the WebSocket API tests: the simulator itself (headless, on a free port,
// read from its log) and clients of the npm `centrifuge` package under node.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "node_peer_support.hpp"

namespace ws_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child process with its stdout (and stderr) read line by line and its stdin written.
class Child {
 public:
  static std::expected<std::unique_ptr<Child>, std::string> start(std::vector<std::string> argv,
                                                                  const fs::path& cwd) {
    signal(SIGPIPE, SIG_IGN);
    int out[2];
    int in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return std::unexpected("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) return std::unexpected("fork failed");
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      dup2(in[0], STDIN_FILENO);
      for (int fd : {out[0], out[1], in[0], in[1]}) close(fd);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    return std::unique_ptr<Child>(new Child(pid, out[0], in[1]));
  }
  ~Child() {
    close(in_);
    if (!reaped_ && kill(pid_, SIGTERM) == 0 && !exited(5s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  // Whether the child has ended (and is reaped) within `wait`; its wait status in `status`.
  // Only an unreaped child is ever signalled: a reaped pid may already name another process.
  bool exited(std::chrono::milliseconds wait = 0ms, int* status = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!reaped_) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    if (reaped_ && status) *status = status_;
    return reaped_;
  }
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(in_, text.data(), text.size());
  }
  // The next line, or nothing at the end of the output or after `wait`.
  std::optional<std::string> read_line(std::chrono::milliseconds wait) {
    return node_peer::read_line(out_, buffer_, wait);
  }
  pid_t pid() const { return pid_; }

 private:
  Child(pid_t pid, int out, int in) : pid_(pid), out_(out), in_(in) {}
  pid_t pid_;
  int out_;
  int in_;
  bool reaped_ = false;
  int status_ = 0;
  std::string buffer_;
};

// `vastrel-sim --headless --no-script --port 0`, with the port its log names.
class Simulator {
 public:
  // `port` 0 lets the system choose; `options` replace "--no-script", `cwd` the source folder.
  static std::expected<std::unique_ptr<Simulator>, std::string> start(
      std::uint16_t port = 0, std::vector<std::string> options = {"--no-script"},
      const fs::path& cwd = VSR_SOURCE_DIR) {
    std::vector<std::string> argv{VSR_SIM_BINARY, "--headless"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--port", std::to_string(port)});
    auto child = Child::start(std::move(argv), cwd);
    if (!child) return std::unexpected(child.error());
    auto sim = std::unique_ptr<Simulator>(new Simulator(std::move(*child)));
    if (port != 0) {
      sim->port_ = port;
      return sim;
    }
    const std::regex listening("Websocket API is listening on 127\\.0\\.0\\.1:([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = sim->child_->read_line(1s);
      if (!line) continue;
      sim->log_.push_back(*line);
      std::smatch m;
      if (std::regex_search(*line, m, listening)) {
        sim->port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        return sim;
      }
    }
    return std::unexpected("the simulator did not report its API address within 60 s");
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Reads the log until a line holds `text`.
  bool wait_log(const std::string& text, std::chrono::milliseconds wait = 10s) {
    for (const auto& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = child_->read_line(200ms);
      if (!line) continue;
      log_.push_back(*line);
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }
  // How many lines read so far hold `text`, after reading for `settle`.
  std::size_t count_log(const std::string& text, std::chrono::milliseconds settle = 500ms) {
    const auto deadline = std::chrono::steady_clock::now() + settle;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto line = child_->read_line(50ms)) log_.push_back(*line);
    }
    std::size_t n = 0;
    for (const auto& line : log_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  explicit Simulator(std::unique_ptr<Child> child) : child_(std::move(child)) {}
  std::unique_ptr<Child> child_;
  std::vector<std::string> log_;
  std::uint16_t port_ = 0;
};

// `node peer.js <url>`: one JSON command per line in, one JSON event per line out.
class Peer {
 public:
  static std::expected<std::unique_ptr<Peer>, std::string> start(const std::string& url) {
    const fs::path dir = VSR_CENTRIFUGE_PEER_DIR;
    auto node = node_peer::find_on_path("node");
    if (!node) return std::unexpected("node is not installed: run scripts/setup.sh");
    if (!fs::exists(dir / "node_modules" / "centrifuge" / "package.json")) {
      return std::unexpected("the centrifuge peer is not installed in " + dir.string() +
                             ": run scripts/setup.sh (npm ci there)");
    }
    auto child = Child::start({node->string(), (dir / "peer.js").string(), url, ""}, dir);
    if (!child) return std::unexpected(child.error());
    auto peer = std::unique_ptr<Peer>(new Peer(std::move(*child)));
    if (!peer->wait_event("connected")) return std::unexpected("the npm client did not connect");
    return peer;
  }
  void send(const nlohmann::json& command) { child_->write_line(command.dump()); }
  // The first event (earlier unmatched ones included) for which `match` holds; the others
  // stay for later waits.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds wait = 10s) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (match(*it)) {
        nlohmann::json event = std::move(*it);
        backlog_.erase(it);
        return event;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = child_->read_line(left);
      if (!line) return std::nullopt;
      nlohmann::json event = nlohmann::json::parse(*line, nullptr, false);
      if (event.is_discarded()) continue;
      if (match(event)) return event;
      backlog_.push_back(std::move(event));
    }
  }
  std::optional<nlohmann::json> wait_event(const std::string& name,
                                           std::chrono::milliseconds wait = 10s) {
    return wait_for([&](const nlohmann::json& e) { return e.value("event", "") == name; }, wait);
  }
  // The next publication on `channel`.
  std::optional<nlohmann::json> publication(const std::string& channel,
                                            std::chrono::milliseconds wait = 10s) {
    auto e = wait_for(
        [&](const nlohmann::json& e) {
          return e.value("event", "") == "publication" && e.value("channel", "") == channel;
        },
        wait);
    if (!e) return std::nullopt;
    return (*e)["data"];
  }
  // An RPC and its answer: {"data":...} or {"code":...,"message":...}.
  nlohmann::json call(const std::string& method, const nlohmann::json& data,
                      bool without_data = false, std::chrono::milliseconds wait = 10s) {
    const int tag = ++tags_;
    nlohmann::json command = {{"op", "rpc"}, {"method", method}, {"tag", tag}};
    if (!without_data) command["data"] = data;
    send(command);
    auto answer = wait_for([&](const nlohmann::json& e) {
      const std::string kind = e.value("event", "");
      return (kind == "rpc" || kind == "rpc_error") && e.value("tag", 0) == tag;
    }, wait);
    if (!answer) return {{"timeout", true}};
    if ((*answer)["event"] == "rpc") return {{"data", (*answer)["data"]}};
    return {{"code", (*answer)["code"]}, {"message", (*answer)["message"]}};
  }
  void subscribe(const std::string& channel) { send({{"op", "subscribe"}, {"channel", channel}}); }
  void publish(const std::string& channel, const nlohmann::json& data) {
    send({{"op", "publish"}, {"channel", channel}, {"data", data}});
  }

 private:
  explicit Peer(std::unique_ptr<Child> child) : child_(std::move(child)) {}
  std::unique_ptr<Child> child_;
  std::vector<nlohmann::json> backlog_;
  int tags_ = 0;
};

}  // namespace ws_test
