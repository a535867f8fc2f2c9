#pragma once
// The pure functions behind the core integer, float, string, boolean, conversion and
// literal node types. They know nothing of graphs: each takes its inputs by reference
// and returns its result or an error whose message is one of a few fixed texts.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner::core {

using exec_graph_toolbox::Result;

// Fixed failure texts.
inline constexpr const char* kIntegerOverflow = "integer overflow";
inline constexpr const char* kDivisionByZero = "division by zero";
inline constexpr const char* kIntegerClampBounds = "min > max";
inline constexpr const char* kFloatClampBounds = "min > max, or either is NaN";
inline constexpr const char* kParseIntEmpty = "cannot parse integer from empty string";
inline constexpr const char* kParseIntInvalidDigit = "invalid digit found in string";
inline constexpr const char* kParseIntPosOverflow = "number too large to fit in target type";
inline constexpr const char* kParseIntNegOverflow = "number too small to fit in target type";
inline constexpr const char* kParseFloatEmpty = "cannot parse float from empty string";
inline constexpr const char* kParseFloatInvalid = "invalid float literal";

// ---- integers (i64) ----
Result<int64_t> integer_add(const int64_t& a, const int64_t& b);
Result<int64_t> integer_sub(const int64_t& a, const int64_t& b);
Result<int64_t> integer_mul(const int64_t& a, const int64_t& b);
Result<int64_t> integer_div(const int64_t& a, const int64_t& b);
Result<int64_t> integer_rem(const int64_t& a, const int64_t& b);
Result<int64_t> integer_min(const int64_t& a, const int64_t& b);
Result<int64_t> integer_max(const int64_t& a, const int64_t& b);
Result<int64_t> integer_neg(const int64_t& a);
Result<int64_t> integer_abs(const int64_t& a);
Result<int64_t> integer_sign(const int64_t& a);
Result<int64_t> integer_clamp(const int64_t& value, const int64_t& min, const int64_t& max);
// Only the low 32 bits of `exp` count, read as unsigned.
Result<int64_t> integer_pow(const int64_t& base, const int64_t& exp);
// (index, value); (-1, 0) when no element beats the starting extreme.
Result<std::pair<int64_t, int64_t>> integer_min_of_array(const std::vector<int64_t>& array);
Result<std::pair<int64_t, int64_t>> integer_max_of_array(const std::vector<int64_t>& array);
Result<int64_t> integer_sum_of_array(const std::vector<int64_t>& array);
Result<int64_t> integer_literal(const int64_t& value);

// ---- floats (f64) ----
Result<double> float_add(const double& a, const double& b);
Result<double> float_sub(const double& a, const double& b);
Result<double> float_mul(const double& a, const double& b);
Result<double> float_div(const double& a, const double& b);
Result<double> float_min(const double& a, const double& b);
Result<double> float_max(const double& a, const double& b);
Result<double> float_rem(const double& a, const double& b);
Result<double> float_neg(const double& a);
Result<double> float_abs(const double& a);
Result<double> float_sign(const double& a);
Result<double> float_clamp(const double& value, const double& min, const double& max);
Result<double> float_floor(const double& a);
Result<double> float_ceil(const double& a);
Result<double> float_round(const double& a);
Result<double> float_fract(const double& a);
Result<double> float_sqrt(const double& a);
Result<double> float_cbrt(const double& a);
Result<double> float_exp(const double& a);
Result<double> float_exp2(const double& a);
Result<double> float_ln(const double& a);
Result<double> float_log2(const double& a);
Result<double> float_log10(const double& a);
Result<double> float_pow(const double& base, const double& exp);
Result<double> float_log(const double& a, const double& base);
Result<double> float_sin(const double& a);
Result<double> float_cos(const double& a);
Result<double> float_tan(const double& a);
Result<double> float_asin(const double& a);
Result<double> float_acos(const double& a);
Result<double> float_atan(const double& a);
Result<double> float_sinh(const double& a);
Result<double> float_cosh(const double& a);
Result<double> float_tanh(const double& a);
Result<double> float_asinh(const double& a);
Result<double> float_acosh(const double& a);
Result<double> float_atanh(const double& a);
Result<double> float_deg2rad(const double& a);
Result<double> float_rad2deg(const double& a);
Result<double> float_atan2(const double& y, const double& x);
Result<double> float_hypot(const double& a, const double& b);
Result<std::pair<int64_t, double>> float_min_of_array(const std::vector<double>& array);
Result<std::pair<int64_t, double>> float_max_of_array(const std::vector<double>& array);
Result<double> float_sum_of_array(const std::vector<double>& array);
Result<double> float_literal(const double& value);

// ---- float constants ----
Result<double> const_pi();
Result<double> const_tau();
Result<double> const_e();
Result<double> const_ln_10();
Result<double> const_ln_2();
Result<double> const_log10_e();
Result<double> const_log2_e();
Result<double> const_sqrt1_2();
Result<double> const_sqrt2();
Result<double> const_nan();
Result<double> const_inf();
Result<double> const_neg_inf();

// ---- strings ----
Result<int64_t> string_byte_length(const std::string& s);
Result<int64_t> string_char_count(const std::string& s);
Result<bool> string_contains(const std::string& search_in, const std::string& substring);
Result<std::string> string_trim(const std::string& s);
Result<std::string> string_trim_start(const std::string& s);
Result<std::string> string_trim_end(const std::string& s);
Result<std::string> string_replace(const std::string& source, const std::string& from,
                                   const std::string& to);
Result<std::string> string_concat(std::span<const std::string* const> parts);
Result<std::string> string_concat_array(const std::vector<std::string>& array,
                                        const std::string& separator);
Result<int64_t> string_to_integer(const std::string& text);
Result<double> string_to_float(const std::string& text);
Result<std::string> string_literal(const std::string& value);

// ---- boolean logic ----
Result<bool> boolean_and(std::span<const bool* const> inputs);
Result<bool> boolean_or(std::span<const bool* const> inputs);
Result<bool> boolean_nand(std::span<const bool* const> inputs);
Result<bool> boolean_nor(std::span<const bool* const> inputs);
Result<bool> boolean_xor(std::span<const bool* const> inputs);
Result<bool> boolean_not(const bool& a);
Result<bool> boolean_literal(const bool& value);

// ---- conversions ----
Result<bool> integer_to_boolean(const int64_t& value);
Result<int64_t> boolean_to_integer(const bool& value);
Result<double> boolean_to_float(const bool& value);
Result<double> integer_to_float(const int64_t& value);
// Truncates toward zero and saturates; NaN gives 0. Never fails.
Result<int64_t> float_to_integer(const double& value);

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

}  // namespace exec_graph_runner::core
