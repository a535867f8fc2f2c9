#pragma once
// Clocks. Time<Ctx> holds the last step length and the elapsed time (also wrapped at a period);
// Real follows the wall clock, Virtual follows it scaled, paused and capped. The wall clock is a
// resource so tests can drive frames with an injected clock.

#include <chrono>
#include <functional>
#include <limits>
#include <optional>

#include "framework/fatal.hpp"

namespace framework {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr Duration kMaxDuration = Duration::max();

// Adds without overflow: the result is capped at the largest duration.
inline Duration saturating_add(Duration a, Duration b) {
  if (b.count() > 0 && a.count() > std::numeric_limits<Duration::rep>::max() - b.count())
    return kMaxDuration;
  return a + b;
}
// Whole nanoseconds of a float number of seconds; negative and NaN give zero, too large caps.
Duration duration_from_secs(double secs);

// Source of wall-clock instants (replaced in tests).
struct WallClock {
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
};

template <class Ctx>
class Time {
 public:
  Time() = default;
  explicit Time(Ctx ctx) : context_(std::move(ctx)) {}

  Duration delta() const { return delta_; }
  float delta_secs() const { return std::chrono::duration<float>(delta_).count(); }
  double delta_secs_f64() const { return std::chrono::duration<double>(delta_).count(); }
  Duration elapsed() const { return elapsed_; }
  float elapsed_secs() const { return std::chrono::duration<float>(elapsed_).count(); }
  double elapsed_secs_f64() const { return std::chrono::duration<double>(elapsed_).count(); }
  Duration elapsed_wrapped() const { return wrapped_; }
  Duration wrap_period() const { return wrap_period_; }
  void set_wrap_period(Duration d) { wrap_period_ = d; }
  Ctx& context() { return context_; }
  const Ctx& context() const { return context_; }

  // Advances by one step; an elapsed time that would overflow stops the program.
  void advance_by(Duration d) {
    if (d.count() > 0 && elapsed_ > kMaxDuration - d) fatal("overflow when adding durations");
    delta_ = d;
    elapsed_ += d;
    wrapped_ = wrap_period_.count() > 0 ? elapsed_ % wrap_period_ : elapsed_;
  }

 private:
  Duration delta_{0};
  Duration elapsed_{0};
  Duration wrapped_{0};
  Duration wrap_period_ = std::chrono::seconds(3600);
  Ctx context_{};
};

struct Real {
  std::optional<Instant> startup;
  std::optional<Instant> last_update;
};

struct Virtual {
  Duration max_delta = std::chrono::milliseconds(250);
  bool paused = false;
  double relative_speed = 1.0;
};

// Moves Real to `now` and Virtual by the scaled, capped real step.
void update_time(Time<Real>& real, Time<Virtual>& virt, Instant now);

}  // namespace framework
