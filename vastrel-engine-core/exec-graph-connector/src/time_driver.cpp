#include "exec_graph_connector/time_driver.hpp"

#include <algorithm>
#include <utility>

#include "exec_graph_runner/async/runtime.hpp"

namespace exec_graph_connector {

namespace {

using Clock = std::chrono::steady_clock;

// Heap order: the earliest deadline on top.
template <class T>
bool later(const T& a, const T& b) {
  return a.deadline > b.deadline;
}

}  // namespace

TimeDriver::TimeDriver() : base_instant_(Clock::now()) {}

std::shared_ptr<TimeDriver> TimeDriver::create() {
  return std::shared_ptr<TimeDriver>(new TimeDriver());
}

std::uint64_t TimeDriver::settled_code(Duration time) {
  constexpr std::uint64_t kMaxSecs = (~std::uint64_t{0} - 1'000'000'000) / 1'000'000'000;
  if (time.secs > kMaxSecs) return 0;
  return time.secs * 1'000'000'000 + time.nanos + 1;
}

Duration TimeDriver::settled_time(std::uint64_t code) {
  const std::uint64_t nanos = code - 1;
  return Duration{nanos / 1'000'000'000, static_cast<std::uint32_t>(nanos % 1'000'000'000)};
}

void TimeDriver::claim_locked() const {
  if (const std::uint64_t code = settled_.exchange(0, std::memory_order_acq_rel); code != 0) {
    base_time_ = settled_time(code);
  }
}

void TimeDriver::publish_locked() const {
  if (real_time_ || paused_at_ || !timers_.empty()) return;
  settled_.store(settled_code(base_time_), std::memory_order_release);
}

Duration TimeDriver::reading_locked() const {
  claim_locked();
  if (!real_time_) return base_time_;
  return add_durations(base_time_, duration_from_chrono(Clock::now() - base_instant_));
}

Duration TimeDriver::now() const {
  if (const std::uint64_t code = settled_.load(std::memory_order_acquire); code != 0) {
    return settled_time(code);
  }
  std::lock_guard lock(mu_);
  // Read while `settled_` was 0; it may have been published since.
  const Duration reading = reading_locked();
  publish_locked();
  return reading;
}

void TimeDriver::push_locked(Timer timer) {
  timers_.push_back(std::move(timer));
  std::push_heap(timers_.begin(), timers_.end(), later<Timer>);
}

std::optional<async::Waker> TimeDriver::take_waker_locked() {
  return std::exchange(waker_, std::nullopt);
}

void TimeDriver::fire_due_locked() {
  if (paused_at_) return;
  const Duration reading = reading_locked();
  while (!timers_.empty() && !(timers_.front().deadline > reading)) {
    std::pop_heap(timers_.begin(), timers_.end(), later<Timer>);
    Timer timer = std::move(timers_.back());
    timers_.pop_back();
    if (auto* once = std::get_if<OneShot>(&timer.kind)) {
      (void)once->sender.send(timer.deadline);  // a receiver that went costs nothing
      continue;
    }
    auto& periodic = std::get<Periodic>(timer.kind);
    bool delivered = static_cast<bool>(periodic.sender.try_send(timer.deadline));
    if (delivered) {
      timer.deadline = add_durations(timer.deadline, periodic.period);
    } else {
      // Full or gone: every tick up to the reading would be dropped too, so skip to the
      // first deadline after it instead of walking there period by period.
      const auto period = duration_to_chrono(periodic.period).count();
      const auto behind = duration_to_chrono(saturating_sub(reading, timer.deadline)).count();
      const auto steps = behind / period + 1;
      timer.deadline = add_durations(
          timer.deadline, duration_from_chrono(std::chrono::nanoseconds(steps * period)));
    }
    push_locked(std::move(timer));
  }
}

async::BoxFuture<exec_graph_runner::Result<Duration>> TimeDriver::sleep(Duration delay) {
  auto [sender, receiver] = async::oneshot::channel<Duration>();
  std::optional<async::Waker> waker;
  {
    std::lock_guard lock(mu_);
    push_locked(Timer{add_durations(reading_locked(), delay), OneShot{std::move(sender)}});
    waker = take_waker_locked();
  }
  if (waker) std::move(*waker).wake();
  return std::move(receiver);
}

async::mpsc::Receiver<Duration> TimeDriver::interval(Duration period) {
  // A zero period would fire without end.
  if (period == Duration{}) period = Duration{0, 1};
  auto [sender, receiver] = async::mpsc::channel<Duration>(kIntervalCapacity);
  std::optional<async::Waker> waker;
  {
    std::lock_guard lock(mu_);
    push_locked(
        Timer{add_durations(reading_locked(), period), Periodic{std::move(sender), period}});
    waker = take_waker_locked();
  }
  if (waker) std::move(*waker).wake();
  return std::move(receiver);
}

void TimeDriver::advance(Duration time) {
  const std::uint64_t code = settled_code(time);
  if (code != 0) {
    std::uint64_t seen = settled_.load(std::memory_order_acquire);
    while (seen != 0) {
      if (seen == code || settled_.compare_exchange_weak(seen, code, std::memory_order_acq_rel,
                                                         std::memory_order_acquire)) {
        return;
      }
    }
  }
  std::lock_guard lock(mu_);
  claim_locked();
  base_time_ = time;
  real_time_ = false;  // the real-time task restarts its clock from `base_time_` itself
  fire_due_locked();
  publish_locked();
}

void TimeDriver::pause() {
  std::lock_guard lock(mu_);
  paused_at_ = reading_locked();
}

void TimeDriver::resume() {
  std::lock_guard lock(mu_);
  claim_locked();
  struct Publish {
    TimeDriver& driver;
    ~Publish() { driver.publish_locked(); }
  } publish{*this};
  if (!paused_at_) return;
  const Duration paused_at = *std::exchange(paused_at_, std::nullopt);
  const Duration span = saturating_sub(reading_locked(), paused_at);
  if (real_time_) {
    for (Timer& timer : timers_) timer.deadline = add_durations(timer.deadline, span);
    std::make_heap(timers_.begin(), timers_.end(), later<Timer>);
  }
  if (waker_) waker_->wake_by_ref();
}

bool TimeDriver::is_paused() const {
  std::lock_guard lock(mu_);
  return paused_at_.has_value();
}

std::size_t TimeDriver::timer_count() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

// Polls: switch to real time, fire what is due, sleep until the earliest deadline.
class TimeDriver::RunTask {
 public:
  using Output = async::Unit;
  explicit RunTask(std::shared_ptr<TimeDriver> driver) : driver_(std::move(driver)) {}
  RunTask(RunTask&&) noexcept = default;
  RunTask& operator=(RunTask&&) = delete;
  // The driver must not keep waking a task that is gone (its runtime may be gone too).
  ~RunTask() {
    if (!driver_) return;
    std::optional<async::Waker> dropped;
    std::lock_guard lock(driver_->mu_);
    dropped = std::exchange(driver_->waker_, std::nullopt);
  }

  async::Poll<async::Unit> poll(async::Context& cx) {
    for (;;) {
      std::optional<Clock::time_point> wake_at;
      {
        std::lock_guard lock(driver_->mu_);
        if (!driver_->real_time_) {
          // Continue from the simulated time reached so far.
          driver_->claim_locked();
          driver_->base_instant_ = Clock::now();
          driver_->real_time_ = true;
        }
        async::register_waker(driver_->waker_, cx);
        if (driver_->paused_at_) return async::Pending;
        driver_->fire_due_locked();
        if (driver_->timers_.empty()) {
          sleep_.reset();
          return async::Pending;
        }
        const Duration delay =
            saturating_sub(driver_->timers_.front().deadline, driver_->reading_locked());
        wake_at = Clock::now() + duration_to_chrono(delay);
      }
      if (!sleep_ || sleep_->deadline() != *wake_at) sleep_.emplace(*wake_at);
      if (!sleep_->poll(cx)) return async::Pending;
      sleep_.reset();  // due now: fire on the next round
    }
  }

 private:
  std::shared_ptr<TimeDriver> driver_;
  std::optional<async::Sleep> sleep_;
};

async::BoxFuture<async::Unit> TimeDriver::run() { return RunTask(shared_from_this()); }

}  // namespace exec_graph_connector
