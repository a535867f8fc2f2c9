#pragma once
// The simulator program as a child process, driven through the protocol library's client: the
// benchmarks that measure it end to end start it on 127.0.0.1 and a free port, read its API
// address from its log and stop it when they drop it. VSR_SIM (environment) names another
// build of the program, so two builds can be measured side by side.

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "centrifugo_protocol/centrifugo.hpp"

namespace sim_process {

namespace cp = centrifugo_protocol;
using namespace std::chrono_literals;

inline bool several_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

// Waits until `ready()` (read under `mu`, told through `cv`) or `timeout`: false on a time-out.
// On more than one CPU it polls for 200 us before it sleeps, as the protocol's own threads do,
// so a figure is the round trip, not this thread's wake-up.
template <class Ready>
bool await(std::mutex& mu, std::condition_variable& cv, Ready ready,
           std::chrono::steady_clock::duration timeout) {
  static const bool poll = several_cpus();
  const auto poll_until = std::chrono::steady_clock::now() + 200us;
  while (poll && std::chrono::steady_clock::now() < poll_until) {
    {
      std::lock_guard lock(mu);
      if (ready()) return true;
    }
    std::this_thread::yield();
  }
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, ready);
}

// One running simulator and one connected client. `error` is empty when both are up.
struct SimProcess {
  pid_t pid = -1;
  std::shared_ptr<cp::Client> client;
  std::string error;

  // Runs the program with `args` from `folder` (by default the source folder, where its assets
  // live).
  explicit SimProcess(const std::vector<std::string>& args,
                      const std::string& folder = VSR_SOURCE_DIR) {
    signal(SIGPIPE, SIG_IGN);
    const char* other = std::getenv("VSR_SIM");
    const std::string binary = other && *other ? other : VSR_SIM_BINARY;
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) {
      error = "pipe failed";
      return;
    }
    pid = fork();
    if (pid == 0) {
      // A benchmark that dies leaves no simulator running on.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      if (chdir(folder.c_str()) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    const std::regex listening("Websocket API is listening on 127\\.0\\.0\\.1:([0-9]+)");
    std::string buffer;
    std::string port;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (port.empty() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::smatch m;
      if (std::regex_search(buffer, m, listening)) port = m[1];
    }
    // The simulator's later log goes nowhere.
    std::thread([fd = out[0]] {
      char chunk[4096];
      while (read(fd, chunk, sizeof chunk) > 0) {
      }
      close(fd);
    }).detach();
    if (port.empty()) {
      error = "the simulator (" + binary + ") did not report its API address";
      return;
    }
    client = cp::Client::create("ws://127.0.0.1:" + port + "/", cp::ClientConfig{});
    std::promise<cp::Result<void>> connected;
    client->connect([&](cp::Result<void> r) { connected.set_value(r); });
    if (!connected.get_future().get()) error = "could not connect";
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  // Asks the program to stop, and kills it when it has not within 10 s.
  ~SimProcess() {
    client.reset();
    if (pid <= 0 || kill(pid, SIGTERM) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  cp::Result<cp::Json> call(const std::string& method, cp::Json data) {
    struct Answer {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<cp::Result<cp::Json>> value;
    };
    // Shared: an answer that comes after the time-out finds it still there.
    auto answer = std::make_shared<Answer>();
    client->rpc(method, std::move(data), [answer](cp::Result<cp::Json> r) {
      {
        std::lock_guard lock(answer->mu);
        answer->value = std::move(r);
      }
      answer->cv.notify_one();
    });
    if (!await(answer->mu, answer->cv, [&] { return answer->value.has_value(); }, 30s)) {
      return cp::fail("no answer to " + method);
    }
    std::lock_guard lock(answer->mu);
    return std::move(*answer->value);
  }
  std::uint64_t time_us() {
    auto state = call("session.state", nullptr);
    return state ? (*state)["time_us"].get<std::uint64_t>() : 0;
  }
};

}  // namespace sim_process
