#pragma once
// An agent's clock and timers. Simulated by default: the host's ticks set the time with
// `advance`, and timers fire when the time set reaches their deadlines. Real time while the
// agent runs on its own: the never-ending `run` task makes the clock follow the monotonic
// clock and wakes itself at the next deadline.
//
// One mutex guards the whole state; every operation may be called from any thread. While the
// clock is simulated with no timer and not paused, its time is also kept in one atomic word
// (`settled_`), so that reading or advancing it takes no lock: the common case of an agent
// ticked by a host.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "exec_graph_connector/duration.hpp"
#include "exec_graph_connector/nodes/time.hpp"
#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_runner/async/mpsc.hpp"
#include "exec_graph_runner/async/oneshot.hpp"

namespace exec_graph_connector {

namespace async = exec_graph_runner::async;

// Ticks a periodic timer keeps undelivered before it drops new ones.
inline constexpr std::size_t kIntervalCapacity = 64;

class alignas(64) TimeDriver final : public nodes::TimeDriverHandle,
                                     public std::enable_shared_from_this<TimeDriver> {
 public:
  // Simulated mode, time zero, running, no timers.
  static std::shared_ptr<TimeDriver> create();

  Duration now() const override;
  // A one-shot timer at now + delay: yields its deadline, or "channel closed" when the
  // driver goes first. Fires nothing by itself.
  async::BoxFuture<exec_graph_runner::Result<Duration>> sleep(Duration delay) override;
  // Sets the clock to `time` (simulated mode) and fires every due timer.
  void advance(Duration time) override;

  // A periodic timer: the first deadline is now + period (at least 1 ns); each firing sends
  // its deadline, at most kIntervalCapacity waiting.
  async::mpsc::Receiver<Duration> interval(Duration period);
  // Hold / release the firing of timers. In real time a resume shifts every deadline by
  // the paused span.
  void pause();
  void resume();
  // The real-time task: never completes. Must be polled inside a runtime (its sleeps use
  // the runtime's timer).
  async::BoxFuture<async::Unit> run();

  bool is_paused() const;
  std::size_t timer_count() const;

 private:
  struct OneShot {
    async::oneshot::Sender<Duration> sender;
  };
  struct Periodic {
    async::mpsc::Sender<Duration> sender;
    Duration period;
  };
  struct Timer {
    Duration deadline;
    std::variant<OneShot, Periodic> kind;
  };
  class RunTask;

  TimeDriver();
  // Under the lock.
  Duration reading_locked() const;
  // Takes the time out of `settled_` into `base_time_` (and clears it), before the state is
  // read or changed; `publish_locked` puts it back when the state allows it.
  void claim_locked() const;
  void publish_locked() const;
  void push_locked(Timer timer);
  void fire_due_locked();
  std::optional<async::Waker> take_waker_locked();
  // `time` as a non-zero word for `settled_`, or 0 when it does not fit.
  static std::uint64_t settled_code(Duration time);
  static Duration settled_time(std::uint64_t code);

  // First, in the object's first cache line beside the virtual table pointer: a tick's
  // `advance` and `now` read this word only.
  // Not 0 only while the clock is simulated, not paused and without timers: then it holds the
  // time (`settled_code`) and `base_time_` may be behind it, and `advance` moves it with a
  // compare-exchange: with no timer nothing can fire, so it has nothing else to do. Only the
  // lock's holder turns it from 0 to a time, and takes it back to 0 before changing the state.
  mutable std::atomic<std::uint64_t> settled_{0};
  mutable std::mutex mu_;
  // The clock: in simulated mode `base_time`; in real time `base_time` plus the monotonic
  // time since `base_instant`. Behind `settled_` while that is not 0.
  mutable Duration base_time_;
  std::chrono::steady_clock::time_point base_instant_;
  bool real_time_ = false;
  std::optional<Duration> paused_at_;
  std::vector<Timer> timers_;  // min-heap on deadline
  std::optional<async::Waker> waker_;
};

// Graph-state resource of the agent's driver, as the connector's nodes know it.
using nodes::TimeResource;

}  // namespace exec_graph_connector
