#pragma once
// Spans and points of agent time as whole seconds and nanoseconds, and the one conversion
// from float seconds that every time-out and delay uses.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace exec_graph_connector {

// Whole seconds and nanoseconds (below 1e9).
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  double as_secs_f64() const { return static_cast<double>(secs) + nanos / 1e9; }
  auto operator<=>(const Duration&) const = default;
};

// `seconds` rounded to the nearest nanosecond, ties to even, computed exactly. The caller
// checks the range first: finite, not negative and below 2^64.
Duration duration_from_secs_nearest(double seconds);

// Sums carry nanoseconds into seconds; none when the seconds overflow.
std::optional<Duration> checked_add(Duration a, Duration b);
// As checked_add; an overflow stops the process with "overflow when adding durations".
Duration add_durations(Duration a, Duration b);
// a - b, or zero when b is later.
Duration saturating_sub(Duration a, Duration b);
// Whole microseconds as seconds and nanoseconds.
Duration duration_from_micros(std::uint64_t micros);
// Whole microseconds; a value past 64 bits stops the process.
std::uint64_t duration_as_micros(Duration d);
// Conversions to and from the monotonic clock's span (saturating at its range).
std::chrono::nanoseconds duration_to_chrono(Duration d);
Duration duration_from_chrono(std::chrono::nanoseconds span);

}  // namespace exec_graph_connector
