#include "framework/time.hpp"

#include <cmath>

namespace framework {

Duration duration_from_secs(double secs) {
  if (!(secs > 0.0)) return Duration(0);
  const double ns = secs * 1e9;
  if (!(ns < static_cast<double>(std::numeric_limits<Duration::rep>::max()))) return kMaxDuration;
  return Duration(static_cast<Duration::rep>(ns));
}

void update_time(Time<Real>& real, Time<Virtual>& virt, Instant now) {
  auto& r = real.context();
  if (!r.startup) r.startup = now;
  Duration step{0};
  // A wall clock that steps back gives a zero step, never a negative one.
  if (r.last_update && now > *r.last_update) step = now - *r.last_update;
  r.last_update = now;
  real.advance_by(step);
  auto& v = virt.context();
  Duration vstep{0};
  if (!v.paused) {
    const Duration capped = std::min(step, v.max_delta);
    vstep = duration_from_secs(std::chrono::duration<double>(capped).count() * v.relative_speed);
  }
  virt.advance_by(vstep);
}

}  // namespace framework
