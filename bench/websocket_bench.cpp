// The WebSocket API of the simulator program, measured through its own protocol client:
// calls per second (answered without the main thread, a sequential property read, reads
// pipelined 16 and 256 deep), lock-step steps per second at several commit strides and
// `session.step` by call, against free running. Runs `vastrel-sim --headless --no-script
// --port 0` once for the whole run. The benchmark's thread waits for an answer as the protocol's
// own threads do: on more than one CPU it polls for 200 us before it sleeps, so the figures are
// the round trip, not this thread's wake-up.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "centrifugo_protocol/centrifugo.hpp"

namespace {

namespace cp = centrifugo_protocol;
using namespace std::chrono_literals;

constexpr std::uint64_t kStepUs = 15625;         // 64 steps per second of simulated time
constexpr std::int64_t kFullSpeed = 1000000000;  // times real time: the frame budget limits

bool several_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

// Waits until `ready()` (read under `mu`, told through `cv`) or `timeout`: false on a time-out.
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

// The simulator and one connected client, shared by every benchmark of the run.
struct Rig {
  pid_t pid = -1;
  std::shared_ptr<cp::Client> client;
  std::string goal;
  std::string error;

  Rig() {
    signal(SIGPIPE, SIG_IGN);
    int out[2];
    if (pipe(out) != 0) {
      error = "pipe failed";
      return;
    }
    pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      if (chdir(VSR_SOURCE_DIR) != 0) _exit(126);
      execl(VSR_SIM_BINARY, VSR_SIM_BINARY, "--headless", "--no-script", "--port", "0",
            static_cast<char*>(nullptr));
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
      error = "the simulator did not report its API address";
      return;
    }
    client = cp::Client::create("ws://127.0.0.1:" + port + "/", cp::ClientConfig{});
    std::promise<cp::Result<void>> connected;
    client->connect([&](cp::Result<void> r) { connected.set_value(r); });
    if (!connected.get_future().get()) {
      error = "could not connect";
      return;
    }
    auto spawned = call("map.spawn_goal", cp::Json::object());
    if (spawned && spawned->is_string()) goal = spawned->get<std::string>();
  }
  ~Rig() {
    client.reset();
    if (pid > 0 && kill(pid, SIGTERM) == 0) waitpid(pid, nullptr, 0);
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

Rig& rig() {
  static Rig instance;
  return instance;
}

bool ready(benchmark::State& state) {
  if (!rig().error.empty()) {
    state.SkipWithError(rig().error.c_str());
    return false;
  }
  return true;
}

void BM_CallWithoutMainThread(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(rig().call("log.trace", "benchmark"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallWithoutMainThread)->UseRealTime();

void BM_SequentialPropertyRead(benchmark::State& state) {
  if (!ready(state)) return;
  const std::string method = "object_" + rig().goal + ".position";
  for (auto _ : state) benchmark::DoNotOptimize(rig().call(method, nullptr));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SequentialPropertyRead)->UseRealTime()->MinTime(2.0);

// `depth` reads in flight at every moment of an iteration's batch.
void BM_PipelinedPropertyReads(benchmark::State& state) {
  if (!ready(state)) return;
  const auto depth = static_cast<int>(state.range(0));
  const std::string method = "object_" + rig().goal + ".position";
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int left = depth;
    for (int i = 0; i < depth; ++i) {
      rig().client->rpc(method, nullptr, [&](cp::Result<cp::Json>) {
        std::lock_guard lock(mu);
        if (--left == 0) cv.notify_one();
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return left == 0; });
  }
  state.SetItemsProcessed(state.iterations() * depth);
}
BENCHMARK(BM_PipelinedPropertyReads)->Arg(16)->Arg(256)->UseRealTime()->MinTime(2.0);

// Physics steps per second of wall time with one "sync" subscriber committing `stride`
// microseconds ahead each time it is told the time.
void BM_LockStep(benchmark::State& state) {
  if (!ready(state)) return;
  const auto stride = static_cast<std::uint64_t>(state.range(0));
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t told = 0;
  bool fresh = false;
  auto sync = rig().client->new_subscription("sync");
  sync->set_on_publication([&](const cp::Json& data) {
    std::lock_guard lock(mu);
    told = data.get<std::uint64_t>();
    fresh = true;
    cv.notify_one();
  });
  sync->subscribe();
  // As fast as the clock goes, as a harness runs it: only the commits hold it.
  rig().call("session.run", cp::Json{{"speed", kFullSpeed}});
  const auto wait_told = [&] {
    await(mu, cv, [&] { return fresh; }, 10s);
    std::lock_guard lock(mu);
    fresh = false;
    return told;
  };
  std::uint64_t now = wait_told();
  const std::uint64_t start = now;
  for (auto _ : state) {
    rig().client->publish("sync", std::to_string(now + stride));
    now = wait_told();
  }
  state.counters["steps_per_second"] =
      benchmark::Counter(static_cast<double>(now - start) / kStepUs, benchmark::Counter::kIsRate);
  sync->unsubscribe();
  sync->set_on_publication([](const cp::Json&) {});
  rig().call("session.pause", nullptr);
}
BENCHMARK(BM_LockStep)
    ->Arg(15625)
    ->Arg(62500)
    ->Arg(250000)
    ->Arg(1000000)
    ->UseRealTime()
    ->MinTime(2.0);

// Lock-step at one step a commit, the next commit published from the client's publication
// handler itself (as a harness that reacts to the time would): no hand-over to another thread
// of the client, so the figure is the simulator's and the socket's round trip.
void BM_LockStepFromHandler(benchmark::State& state) {
  if (!ready(state)) return;
  constexpr int kBatch = 100;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t told = 0;
  int left = 0;
  bool first = true;
  auto sync = rig().client->new_subscription("sync");
  sync->set_on_publication([&](const cp::Json& data) {
    std::unique_lock lock(mu);
    told = data.get<std::uint64_t>();
    if (left > 0 && !first) {
      --left;
      lock.unlock();
      rig().client->publish("sync", std::to_string(told + kStepUs));
      return;
    }
    first = false;
    left = 0;
    cv.notify_one();
  });
  sync->subscribe();
  // As fast as the clock goes, as a harness runs it: only the commits hold it.
  rig().call("session.run", cp::Json{{"speed", kFullSpeed}});
  const auto wait_done = [&] {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return left == 0 && !first; });
  };
  wait_done();
  std::uint64_t start = 0;
  {
    std::lock_guard lock(mu);
    start = told;
  }
  std::uint64_t now = start;
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      left = kBatch;
      now = told;
    }
    rig().client->publish("sync", std::to_string(now + kStepUs));
    if (!wait_done()) {
      state.SkipWithError("lock-step stalled");
      break;
    }
  }
  {
    std::lock_guard lock(mu);
    now = told;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["steps_per_second"] =
      benchmark::Counter(static_cast<double>(now - start) / kStepUs, benchmark::Counter::kIsRate);
  sync->unsubscribe();
  sync->set_on_publication([](const cp::Json&) {});
  rig().call("session.pause", nullptr);
}
BENCHMARK(BM_LockStepFromHandler)->UseRealTime()->MinTime(2.0);

// `session.step` by call: each call asks for one fixed step, which the frame of the next call
// takes, so a client that steps and waits gets one step per round trip.
void BM_StepByCall(benchmark::State& state) {
  if (!ready(state)) return;
  rig().call("session.pause", nullptr);
  const std::uint64_t start = rig().time_us();
  for (auto _ : state) benchmark::DoNotOptimize(rig().call("session.step", nullptr));
  const std::uint64_t end = rig().time_us();
  state.counters["steps_per_second"] =
      benchmark::Counter(static_cast<double>(end - start) / kStepUs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StepByCall)->UseRealTime()->MinTime(2.0);

// The same clock without any subscriber, at `speed` times real time (kFullSpeed: as fast as
// the frame budget lets it).
void BM_FreeRunning(benchmark::State& state) {
  if (!ready(state)) return;
  rig().call("session.run", cp::Json{{"speed", state.range(0)}});
  const std::uint64_t start = rig().time_us();
  std::uint64_t now = start;
  for (auto _ : state) {
    std::this_thread::sleep_for(100ms);
    now = rig().time_us();
  }
  state.counters["steps_per_second"] =
      benchmark::Counter(static_cast<double>(now - start) / kStepUs, benchmark::Counter::kIsRate);
  rig().call("session.pause", nullptr);
}
BENCHMARK(BM_FreeRunning)->Arg(1000)->Arg(kFullSpeed)->UseRealTime()->MinTime(2.0);

}  // namespace
