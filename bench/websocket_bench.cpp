// The WebSocket API of the simulator program, measured through its own protocol client:
// calls per second (answered without the main thread, a sequential property read, reads
// pipelined 16 and 256 deep), lock-step steps per second at several commit strides and
// `session.step` by call, against free running. Runs `vastrel-sim --headless --no-script
// --port 0` once for the whole run. The benchmark's thread waits for an answer as the protocol's
// own threads do: on more than one CPU it polls for 200 us before it sleeps, so the figures are
// the round trip, not this thread's wake-up.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "sim_process.hpp"

namespace {

namespace cp = centrifugo_protocol;
using namespace std::chrono_literals;
using sim_process::await;

constexpr std::uint64_t kStepUs = 15625;         // 64 steps per second of simulated time
constexpr std::int64_t kFullSpeed = 1000000000;  // times real time: the frame budget limits

// The simulator and one connected client, shared by every benchmark of the run.
struct Rig : sim_process::SimProcess {
  std::string goal;

  Rig() : SimProcess({"--headless", "--no-script", "--port", "0"}) {
    if (!error.empty()) return;
    auto spawned = call("map.spawn_goal", cp::Json::object());
    if (spawned && spawned->is_string()) goal = spawned->get<std::string>();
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
