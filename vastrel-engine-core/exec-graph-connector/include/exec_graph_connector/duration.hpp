#pragma once
// Spans and points of agent time as whole seconds and nanoseconds, and the one conversion
// from float seconds that every time-out and delay uses.

#include <compare>
#include <cstdint>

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

}  // namespace exec_graph_connector
