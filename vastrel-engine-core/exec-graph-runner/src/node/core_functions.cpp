#include "exec_graph_runner/node/core_functions.hpp"

#include "exec_graph_runner/values/value_budget.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <string_view>
#include <system_error>

namespace exec_graph_runner::core {

using exec_graph_toolbox::fail;

namespace {

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

}  // namespace

// ---- integers ----

Result<int64_t> integer_add(const int64_t& a, const int64_t& b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return fail(kIntegerOverflow);
  return r;
}

Result<int64_t> integer_sub(const int64_t& a, const int64_t& b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return fail(kIntegerOverflow);
  return r;
}

Result<int64_t> integer_mul(const int64_t& a, const int64_t& b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return fail(kIntegerOverflow);
  return r;
}

// MIN / -1 does not fit either; it is reported like a zero divisor.
Result<int64_t> integer_div(const int64_t& a, const int64_t& b) {
  if (b == 0 || (a == kI64Min && b == -1)) return fail(kDivisionByZero);
  return a / b;
}

Result<int64_t> integer_rem(const int64_t& a, const int64_t& b) {
  if (b == 0 || (a == kI64Min && b == -1)) return fail(kDivisionByZero);
  return a % b;
}

Result<int64_t> integer_min(const int64_t& a, const int64_t& b) { return b < a ? b : a; }
Result<int64_t> integer_max(const int64_t& a, const int64_t& b) { return b > a ? b : a; }

// Wraps: the negation of MIN is MIN. Done in unsigned arithmetic to stay defined.
Result<int64_t> integer_neg(const int64_t& a) {
  return static_cast<int64_t>(0u - static_cast<uint64_t>(a));
}

Result<int64_t> integer_abs(const int64_t& a) {
  if (a == kI64Min) return fail(kIntegerOverflow);
  return a < 0 ? -a : a;
}

Result<int64_t> integer_sign(const int64_t& a) { return a < 0 ? -1 : (a > 0 ? 1 : 0); }

Result<int64_t> integer_clamp(const int64_t& value, const int64_t& min, const int64_t& max) {
  if (min > max) return fail(kIntegerClampBounds);
  if (value < min) return min;
  if (value < max) return value;
  return max;
}

Result<int64_t> integer_pow(const int64_t& base, const int64_t& exp) {
  uint32_t e = static_cast<uint32_t>(static_cast<uint64_t>(exp));
  if (e == 0) return 1;
  int64_t acc = 1;
  int64_t b = base;
  for (;;) {
    if (e & 1u) {
      if (__builtin_mul_overflow(acc, b, &acc)) return fail(kIntegerOverflow);
      if (e == 1) return acc;
    }
    if (__builtin_mul_overflow(b, b, &b)) return fail(kIntegerOverflow);
    e /= 2;
  }
}

Result<std::pair<int64_t, int64_t>> integer_min_of_array(const std::vector<int64_t>& array) {
  int64_t best = kI64Max;
  int64_t index = -1;
  for (size_t i = 0; i < array.size(); ++i) {
    if (array[i] < best) {
      best = array[i];
      index = static_cast<int64_t>(i);
    }
  }
  if (index < 0) return std::pair<int64_t, int64_t>{-1, 0};
  return std::pair{index, best};
}

Result<std::pair<int64_t, int64_t>> integer_max_of_array(const std::vector<int64_t>& array) {
  int64_t best = kI64Min;
  int64_t index = -1;
  for (size_t i = 0; i < array.size(); ++i) {
    if (array[i] > best) {
      best = array[i];
      index = static_cast<int64_t>(i);
    }
  }
  if (index < 0) return std::pair<int64_t, int64_t>{-1, 0};
  return std::pair{index, best};
}

Result<int64_t> integer_sum_of_array(const std::vector<int64_t>& array) {
  int64_t sum = 0;
  for (int64_t v : array) {
    if (__builtin_add_overflow(sum, v, &sum)) return fail(kIntegerOverflow);
  }
  return sum;
}

Result<int64_t> integer_literal(const int64_t& value) { return value; }

// ---- floats ----

Result<double> float_add(const double& a, const double& b) { return a + b; }
Result<double> float_sub(const double& a, const double& b) { return a - b; }
Result<double> float_mul(const double& a, const double& b) { return a * b; }
Result<double> float_div(const double& a, const double& b) { return a / b; }

// A NaN so far gives way to anything; ties keep the earlier value (so +0/-0 keep order).
Result<double> float_min(const double& a, const double& b) {
  if (std::isnan(a)) return b;
  return b < a ? b : a;
}

Result<double> float_max(const double& a, const double& b) {
  if (std::isnan(a)) return b;
  return b > a ? b : a;
}

Result<double> float_rem(const double& a, const double& b) { return std::fmod(a, b); }
Result<double> float_neg(const double& a) { return -a; }
Result<double> float_abs(const double& a) { return std::fabs(a); }

Result<double> float_sign(const double& a) {
  if (std::isnan(a)) return a;
  return std::signbit(a) ? -1.0 : 1.0;
}

Result<double> float_clamp(const double& value, const double& min, const double& max) {
  if (!(min <= max)) return fail(kFloatClampBounds);
  if (value < min) return min;
  if (value > max) return max;
  return value;
}

Result<double> float_floor(const double& a) { return std::floor(a); }
Result<double> float_ceil(const double& a) { return std::ceil(a); }
Result<double> float_round(const double& a) { return std::round(a); }
Result<double> float_fract(const double& a) { return a - std::trunc(a); }
Result<double> float_sqrt(const double& a) { return std::sqrt(a); }
Result<double> float_cbrt(const double& a) { return std::cbrt(a); }
Result<double> float_exp(const double& a) { return std::exp(a); }
Result<double> float_exp2(const double& a) { return std::exp2(a); }
Result<double> float_ln(const double& a) { return std::log(a); }
Result<double> float_log2(const double& a) { return std::log2(a); }
Result<double> float_log10(const double& a) { return std::log10(a); }
Result<double> float_pow(const double& base, const double& exp) { return std::pow(base, exp); }
Result<double> float_log(const double& a, const double& base) {
  return std::log(a) / std::log(base);
}
Result<double> float_sin(const double& a) { return std::sin(a); }
Result<double> float_cos(const double& a) { return std::cos(a); }
Result<double> float_tan(const double& a) { return std::tan(a); }
Result<double> float_asin(const double& a) { return std::asin(a); }
Result<double> float_acos(const double& a) { return std::acos(a); }
Result<double> float_atan(const double& a) { return std::atan(a); }
Result<double> float_sinh(const double& a) { return std::sinh(a); }
Result<double> float_cosh(const double& a) { return std::cosh(a); }
Result<double> float_tanh(const double& a) { return std::tanh(a); }

Result<double> float_asinh(const double& x) {
  const double a = std::fabs(x);
  const double inv = 1.0 / a;
  const double magnitude = std::fabs(std::log1p(a + a / (std::hypot(1.0, inv) + inv)));
  return std::copysign(magnitude, x);
}

Result<double> float_acosh(const double& x) {
  if (x < 1.0) return std::numeric_limits<double>::quiet_NaN();
  return std::log(x + std::sqrt(x - 1.0) * std::sqrt(x + 1.0));
}

Result<double> float_atanh(const double& x) { return 0.5 * std::log1p(2.0 * x / (1.0 - x)); }

Result<double> float_deg2rad(const double& a) { return a * 0.017453292519943295; }
Result<double> float_rad2deg(const double& a) { return a * 57.29577951308232; }
Result<double> float_atan2(const double& y, const double& x) { return std::atan2(y, x); }
Result<double> float_hypot(const double& a, const double& b) { return std::hypot(a, b); }

Result<std::pair<int64_t, double>> float_min_of_array(const std::vector<double>& array) {
  double best = std::numeric_limits<double>::infinity();
  int64_t index = -1;
  for (size_t i = 0; i < array.size(); ++i) {
    if (array[i] < best) {
      best = array[i];
      index = static_cast<int64_t>(i);
    }
  }
  if (index < 0) return std::pair<int64_t, double>{-1, 0.0};
  return std::pair{index, best};
}

Result<std::pair<int64_t, double>> float_max_of_array(const std::vector<double>& array) {
  double best = -std::numeric_limits<double>::infinity();
  int64_t index = -1;
  for (size_t i = 0; i < array.size(); ++i) {
    if (array[i] > best) {
      best = array[i];
      index = static_cast<int64_t>(i);
    }
  }
  if (index < 0) return std::pair<int64_t, double>{-1, 0.0};
  return std::pair{index, best};
}

Result<double> float_sum_of_array(const std::vector<double>& array) {
  double sum = 0.0;
  for (double v : array) sum += v;
  return sum;
}

Result<double> float_literal(const double& value) { return value; }

// ---- constants ----

Result<double> const_pi() { return std::numbers::pi; }
Result<double> const_tau() { return 2.0 * std::numbers::pi; }
Result<double> const_e() { return std::numbers::e; }
Result<double> const_ln_10() { return std::numbers::ln10; }
Result<double> const_ln_2() { return std::numbers::ln2; }
Result<double> const_log10_e() { return std::numbers::log10e; }
Result<double> const_log2_e() { return std::numbers::log2e; }
Result<double> const_sqrt1_2() { return 0.7071067811865476; }
Result<double> const_sqrt2() { return std::numbers::sqrt2; }
Result<double> const_nan() { return std::bit_cast<double>(uint64_t{0x7FF8000000000000}); }
Result<double> const_inf() { return std::numeric_limits<double>::infinity(); }
Result<double> const_neg_inf() { return -std::numeric_limits<double>::infinity(); }

// ---- strings ----

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the character starting at `i`; returns its length in bytes, or 0 when the bytes
// are not a well-formed sequence (such bytes never count as white space).
size_t decode_at(std::string_view s, size_t i, char32_t& out) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t cp;
  if (c0 < 0x80) {
    out = c0;
    return 1;
  } else if ((c0 & 0xE0) == 0xC0) {
    len = 2;
    cp = c0 & 0x1F;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3;
    cp = c0 & 0x0F;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4;
    cp = c0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(c)) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  out = cp;
  return len;
}

size_t white_space_prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const size_t len = decode_at(s, i, cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    i += len;
  }
  return i;
}

// Returns the end of `s` with trailing white space removed.
size_t white_space_suffix_start(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    char32_t cp;
    const size_t len = decode_at(s, start, cp);
    if (len != end - start || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return end;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

Result<int64_t> string_byte_length(const std::string& s) { return static_cast<int64_t>(s.size()); }

Result<int64_t> string_char_count(const std::string& s) {
  int64_t count = 0;
  for (char c : s) count += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return count;
}

Result<bool> string_contains(const std::string& search_in, const std::string& substring) {
  return search_in.find(substring) != std::string::npos;
}

Result<std::string> string_trim(const std::string& s) {
  const std::string_view v(s);
  const size_t start = white_space_prefix(v);
  const size_t end = white_space_suffix_start(v.substr(start)) + start;
  return std::string(v.substr(start, end - start));
}

Result<std::string> string_trim_start(const std::string& s) {
  return s.substr(white_space_prefix(s));
}

Result<std::string> string_trim_end(const std::string& s) {
  return s.substr(0, white_space_suffix_start(s));
}

Result<std::string> string_replace(const std::string& source, const std::string& from,
                                   const std::string& to) {
  std::string out;
  if (from.empty()) {
    // Matches at every character boundary, both ends included: the room is counted before
    // it is taken (a long text and a long replacement would ask for more than exists).
    std::uint64_t boundaries = 1;
    for (unsigned char c : source) boundaries += is_continuation(c) ? 0 : 1;
    std::uint64_t room = 0;
    if (__builtin_mul_overflow(std::uint64_t{to.size()}, boundaries, &room) ||
        __builtin_add_overflow(room, std::uint64_t{source.size()}, &room)) {
      room = std::numeric_limits<std::uint64_t>::max();
    }
    if (auto within = check_value_bytes(room, "string"); !within) {
      return std::unexpected(std::move(within.error()));
    }
    out.reserve(room);
    out += to;
    size_t i = 0;
    while (i < source.size()) {
      size_t next = i + 1;
      while (next < source.size() && is_continuation(static_cast<unsigned char>(source[next]))) {
        ++next;
      }
      out.append(source, i, next - i);
      out += to;
      i = next;
    }
    return out;
  }
  size_t pos = 0;
  for (;;) {
    const size_t hit = source.find(from, pos);
    if (hit == std::string::npos) break;
    if (auto within = check_value_bytes(out.size() + (hit - pos) + to.size(), "string"); !within) {
      return std::unexpected(std::move(within.error()));
    }
    out.append(source, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(source, pos, std::string::npos);
  return out;
}

Result<std::string> string_concat(std::span<const std::string* const> parts) {
  size_t total = 0;
  for (const std::string* p : parts) total += p->size();
  if (auto within = check_value_bytes(total, "string"); !within) {
    return std::unexpected(std::move(within.error()));
  }
  std::string out;
  out.reserve(total);
  for (const std::string* p : parts) out += *p;
  return out;
}

Result<std::string> string_concat_array(const std::vector<std::string>& array,
                                        const std::string& separator) {
  std::uint64_t total = array.empty() ? 0 : separator.size() * (array.size() - 1);
  for (const std::string& part : array) total += part.size();
  if (auto within = check_value_bytes(total, "string"); !within) {
    return std::unexpected(std::move(within.error()));
  }
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < array.size(); ++i) {
    if (i > 0) out += separator;
    out += array[i];
  }
  return out;
}

Result<int64_t> string_to_integer(const std::string& text) {
  if (text.empty()) return fail(kParseIntEmpty);
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return fail(kParseIntInvalidDigit);
  }
  // Accumulate towards the sign so that MIN is reachable.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return fail(kParseIntInvalidDigit);
    const int64_t digit = c - '0';
    if (__builtin_mul_overflow(value, int64_t{10}, &value)) {
      return fail(negative ? kParseIntNegOverflow : kParseIntPosOverflow);
    }
    const bool overflow = negative ? __builtin_sub_overflow(value, digit, &value)
                                   : __builtin_add_overflow(value, digit, &value);
    if (overflow) return fail(negative ? kParseIntNegOverflow : kParseIntPosOverflow);
  }
  return value;
}

namespace {

bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<double> string_to_float(const std::string& text) {
  if (text.empty()) return fail(kParseFloatEmpty);
  std::string_view v(text);
  bool negative = false;
  if (v[0] == '+' || v[0] == '-') {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  const auto sign = [negative](double x) { return negative ? -x : x; };
  if (equals_ignore_case(v, "inf") || equals_ignore_case(v, "infinity")) {
    return sign(std::numeric_limits<double>::infinity());
  }
  if (equals_ignore_case(v, "nan")) return sign(std::numeric_limits<double>::quiet_NaN());

  // Check the grammar ourselves; from_chars is then only asked for the rounding.
  size_t i = 0;
  size_t int_digits = 0;
  size_t frac_digits = 0;
  // Decimal position of the first non-zero digit, relative to the point: used to tell
  // overflow from underflow when the value is out of range.
  int64_t first_nonzero_exp = 0;
  bool seen_nonzero = false;
  while (i < v.size() && is_digit(v[i])) {
    if (!seen_nonzero && v[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++first_nonzero_exp;
    ++int_digits;
    ++i;
  }
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && is_digit(v[i])) {
      if (!seen_nonzero) {
        if (v[i] != '0') {
          seen_nonzero = true;
        } else {
          --first_nonzero_exp;
        }
      }
      ++frac_digits;
      ++i;
    }
  }
  if (int_digits + frac_digits == 0) return fail(kParseFloatInvalid);
  int64_t exponent = 0;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
      exp_negative = v[i] == '-';
      ++i;
    }
    if (i >= v.size() || !is_digit(v[i])) return fail(kParseFloatInvalid);
    while (i < v.size() && is_digit(v[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (v[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != v.size()) return fail(kParseFloatInvalid);
  if (!seen_nonzero) return sign(0.0);

  double value = 0.0;
  const auto [ptr, ec] =
      std::from_chars(v.data(), v.data() + v.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    const bool overflow = first_nonzero_exp + exponent > 0;
    return sign(overflow ? std::numeric_limits<double>::infinity() : 0.0);
  }
  if (ec != std::errc() || ptr != v.data() + v.size()) return fail(kParseFloatInvalid);
  return sign(value);
}

Result<std::string> string_literal(const std::string& value) { return value; }

// ---- boolean logic ----

Result<bool> boolean_and(std::span<const bool* const> inputs) {
  for (const bool* b : inputs) {
    if (!*b) return false;
  }
  return true;
}

Result<bool> boolean_or(std::span<const bool* const> inputs) {
  for (const bool* b : inputs) {
    if (*b) return true;
  }
  return false;
}

Result<bool> boolean_nand(std::span<const bool* const> inputs) { return !*boolean_and(inputs); }

Result<bool> boolean_nor(std::span<const bool* const> inputs) { return !*boolean_or(inputs); }

Result<bool> boolean_xor(std::span<const bool* const> inputs) {
  bool parity = false;
  for (const bool* b : inputs) parity ^= *b;
  return parity;
}

Result<bool> boolean_not(const bool& a) { return !a; }
Result<bool> boolean_literal(const bool& value) { return value; }

// ---- conversions ----

Result<bool> integer_to_boolean(const int64_t& value) { return value != 0; }
Result<int64_t> boolean_to_integer(const bool& value) { return value ? 1 : 0; }
Result<double> boolean_to_float(const bool& value) { return value ? 1.0 : 0.0; }
Result<double> integer_to_float(const int64_t& value) { return static_cast<double>(value); }

Result<int64_t> float_to_integer(const double& value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; everything at or above it saturates.
  if (value >= 9223372036854775808.0) return kI64Max;
  if (value < -9223372036854775808.0) return kI64Min;
  return static_cast<int64_t>(value);
}

}  // namespace exec_graph_runner::core
