#include "exec_graph_connector/duration.hpp"

#include <bit>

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

}  // namespace exec_graph_connector
