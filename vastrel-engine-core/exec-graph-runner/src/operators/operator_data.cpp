#include "exec_graph_runner/operators/operator_data.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_runner::nodes::operators {

namespace {

// Scientific notation of any double fits: sign, 17 digits, point, "e-324".
constexpr std::size_t kFloatBuffer = 32;

template <class F>
void write_float_text(F value, std::string& out) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest scientific form gives the digits that read back as the same value of F's own
  // width; fixed notation would print the exact binary expansion of large values instead.
  std::array<char, kFloatBuffer> buffer;
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              std::chars_format::scientific);
  if (result.ec != std::errc{}) {
    exec_graph_toolbox::invariant_failed("float text does not fit its buffer");
  }
  std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  if (text.front() == '-') {  // "-0" keeps its sign
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e_pos = text.find('e');
  std::array<char, kFloatBuffer> digits;
  std::size_t count = 0;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits[count++] = c;
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Lay the digits out positionally: `integer_digits` of them stand before the point.
  const long integer_digits = static_cast<long>(exponent) + 1;
  const long n = static_cast<long>(count);
  if (integer_digits <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-integer_digits), '0');
    out.append(digits.data(), count);
  } else if (integer_digits >= n) {
    out.append(digits.data(), count);
    out.append(static_cast<std::size_t>(integer_digits - n), '0');
  } else {
    out.append(digits.data(), static_cast<std::size_t>(integer_digits));
    out += '.';
    out.append(digits.data() + integer_digits, count - static_cast<std::size_t>(integer_digits));
  }
}

}  // namespace

void write_f64_text(double value, std::string& out) { write_float_text(value, out); }
void write_f32_text(float value, std::string& out) { write_float_text(value, out); }

std::string f64_text(double value) {
  std::string out;
  write_f64_text(value, out);
  return out;
}
std::string f32_text(float value) {
  std::string out;
  write_f32_text(value, out);
  return out;
}

void write_u128_text(u128 value, std::string& out) {
  std::array<char, 40> digits;  // 2^128 - 1 has 39 digits
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void write_i128_text(i128 value, std::string& out) {
  if (value < 0) {
    out.push_back('-');
    // Negate in unsigned arithmetic so that the minimum does not overflow.
    write_u128_text(u128{0} - static_cast<u128>(value), out);
  } else {
    write_u128_text(static_cast<u128>(value), out);
  }
}

void TextForm<JsonValue>::write(const JsonValue& v, std::string& out) {
  out.reserve(out.size() + 128);
  exec_graph_toolbox::write_json_to(v.value, out);
}

Rotor2 rotor2_slerp(const Rotor2& a, const Rotor2& b, double t) {
  double d = a.s * b.s + a.xy * b.xy;
  d = std::isnan(d) ? 1.0 : std::max(std::min(d, 1.0), -1.0);
  const double theta = std::acos(d);
  const double c = std::cos(t * theta);
  const double s = std::sin(t * theta);
  const Rotor2 v{b.s - d * a.s, b.xy - d * a.xy};
  const double length = std::sqrt(v.s * v.s + v.xy * v.xy);
  if (length == 0.0) {
    // B is parallel to A: no direction to turn towards; blend instead of dividing by zero.
    return Rotor2{(1.0 - t) * a.s + t * b.s, (1.0 - t) * a.xy + t * b.xy};
  }
  return Rotor2{c * a.s + s * (v.s / length), c * a.xy + s * (v.xy / length)};
}

Rotor3 rotor3_slerp(const Rotor3& a, const Rotor3& b_in, double t) {
  Rotor3 b = b_in;
  double d = a.s * b.s + a.yz * b.yz + a.zx * b.zx + a.xy * b.xy;
  if (d < 0.0) {
    b = Rotor3{-b.s, -b.yz, -b.zx, -b.xy};
    d = -d;
  }
  if (d > 0.9995) {
    return Rotor3{(1.0 - t) * a.s + t * b.s, (1.0 - t) * a.yz + t * b.yz,
                  (1.0 - t) * a.zx + t * b.zx, (1.0 - t) * a.xy + t * b.xy};
  }
  d = std::isnan(d) ? 1.0 : std::max(std::min(d, 1.0), -1.0);
  const double theta = std::acos(d);
  const double c = std::cos(t * theta);
  const double s = std::sin(t * theta);
  const Rotor3 v{b.s - d * a.s, b.yz - d * a.yz, b.zx - d * a.zx, b.xy - d * a.xy};
  const double length = std::sqrt(v.s * v.s + v.yz * v.yz + v.zx * v.zx + v.xy * v.xy);
  return Rotor3{c * a.s + s * (v.s / length), c * a.yz + s * (v.yz / length),
                c * a.zx + s * (v.zx / length), c * a.xy + s * (v.xy / length)};
}

}  // namespace exec_graph_runner::nodes::operators
