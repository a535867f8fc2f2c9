#include "exec_graph_connector/duration.hpp"

#include <bit>
#include <limits>

#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_connector {

namespace {
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

// Multiplying by 1e9 in floating point would round twice and misplace ties, so the
// mantissa is scaled in integers.
Duration duration_from_secs_nearest(double seconds) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(seconds);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent;
  if (biased == 0) {
    exponent = -1074;
  } else {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  if (mantissa == 0) return {};
  if (exponent >= 0) return {mantissa << exponent, 0};  // a whole number below 2^64

  const int shift = -exponent;
  std::uint64_t whole = shift >= 64 ? 0 : mantissa >> shift;
  const std::uint64_t fraction =
      shift >= 64 ? mantissa : mantissa & ((std::uint64_t{1} << shift) - 1);
  // fraction < 2^53, so fraction * 1e9 < 2^83 is exact.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(fraction) * kNanosPerSecond;
  std::uint64_t nanos = 0;
  if (shift < 100) {
    const unsigned __int128 one = 1;
    nanos = static_cast<std::uint64_t>(scaled >> shift);
    const unsigned __int128 rest = scaled & ((one << shift) - 1);
    const unsigned __int128 half = one << (shift - 1);
    if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;
  }  // otherwise the fraction is far below half a nanosecond
  if (nanos == kNanosPerSecond) {
    ++whole;
    nanos = 0;
  }
  return {whole, static_cast<std::uint32_t>(nanos)};
}

std::optional<Duration> checked_add(Duration a, Duration b) {
  std::uint64_t nanos = std::uint64_t{a.nanos} + b.nanos;
  std::uint64_t carry = nanos >= kNanosPerSecond ? 1 : 0;
  std::uint64_t secs = 0;
  if (__builtin_add_overflow(a.secs, b.secs, &secs)) return std::nullopt;
  if (__builtin_add_overflow(secs, carry, &secs)) return std::nullopt;
  return Duration{secs, static_cast<std::uint32_t>(nanos - carry * kNanosPerSecond)};
}

Duration add_durations(Duration a, Duration b) {
  std::optional<Duration> sum = checked_add(a, b);
  if (!sum) exec_graph_toolbox::invariant_failed("overflow when adding durations");
  return *sum;
}

Duration saturating_sub(Duration a, Duration b) {
  if (a <= b) return {};
  if (a.nanos >= b.nanos) return {a.secs - b.secs, a.nanos - b.nanos};
  return {a.secs - b.secs - 1, static_cast<std::uint32_t>(a.nanos + kNanosPerSecond - b.nanos)};
}

Duration duration_from_micros(std::uint64_t micros) {
  return {micros / 1'000'000, static_cast<std::uint32_t>((micros % 1'000'000) * 1000)};
}

std::uint64_t duration_as_micros(Duration d) {
  std::uint64_t micros = 0;
  if (__builtin_mul_overflow(d.secs, std::uint64_t{1'000'000}, &micros) ||
      __builtin_add_overflow(micros, std::uint64_t{d.nanos / 1000}, &micros)) {
    exec_graph_toolbox::invariant_failed("timestamp does not fit in 64 bits");
  }
  return micros;
}

std::chrono::nanoseconds duration_to_chrono(Duration d) {
  constexpr auto kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1);
  if (d.secs > kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d.secs * kNanosPerSecond + d.nanos));
}

Duration duration_from_chrono(std::chrono::nanoseconds span) {
  if (span.count() <= 0) return {};
  auto ns = static_cast<std::uint64_t>(span.count());
  return {ns / kNanosPerSecond, static_cast<std::uint32_t>(ns % kNanosPerSecond)};
}

}  // namespace exec_graph_connector
