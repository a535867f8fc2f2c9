#pragma once
// An agent's clock and timers. Simulated by default: the host's ticks set the time with
// `advance`, and timers fire when the time set reaches their deadlines. Real time while the
// agent runs on its own: the never-ending `run` task makes the clock follow the monotonic
// clock and wakes itself at the next deadline.
//
// One mutex guards the whole state; every operation may be called from any thread.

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

class TimeDriver final : public nodes::TimeDriverHandle,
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
  void push_locked(Timer timer);
  void fire_due_locked();
  std::optional<async::Waker> take_waker_locked();

  mutable std::mutex mu_;
  // The clock: in simulated mode `base_time`; in real time `base_time` plus the monotonic
  // time since `base_instant`.
  Duration base_time_;
  std::chrono::steady_clock::time_point base_instant_;
  bool real_time_ = false;
  std::optional<Duration> paused_at_;
  std::vector<Timer> timers_;  // min-heap on deadline
  std::optional<async::Waker> waker_;
};

// Graph-state resource of the agent's driver, as the connector's nodes know it.
using nodes::TimeResource;

}  // namespace exec_graph_connector
