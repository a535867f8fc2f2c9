#include "exec_graph_runner/node/core_functions.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace exec_graph_runner::core {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Expected outcome of a call: a value or an exact error message.
template <class T>
struct Outcome {
  bool ok;
  T value{};
  std::string error;
};
template <class T>
Outcome<T> ok(T v) {
  return {true, v, {}};
}
template <class T>
Outcome<T> err(const char* msg) {
  return {false, T{}, msg};
}

template <class T>
void expect_outcome(const Result<T>& got, const Outcome<T>& want, const std::string& what) {
  if (want.ok) {
    ASSERT_TRUE(got.has_value()) << what << ": unexpected error " << got.error().message;
    EXPECT_EQ(*got, want.value) << what;
  } else {
    ASSERT_FALSE(got.has_value()) << what << ": expected error " << want.error;
    EXPECT_EQ(got.error().message, want.error) << what;
    EXPECT_TRUE(got.error().backtrace.empty()) << what;
  }
}

using IntBinary = Result<int64_t> (*)(const int64_t&, const int64_t&);

TEST(CoreIntegerFunctions, BinaryTable) {
  struct Case {
    const char* name;
    IntBinary fn;
    int64_t a, b;
    Outcome<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"add", integer_add, 2, 3, ok<int64_t>(5)},
      {"add max+1", integer_add, kMax, 1, err<int64_t>("integer overflow")},
      {"add min-1", integer_add, kMin, -1, err<int64_t>("integer overflow")},
      {"sub", integer_sub, 10, 3, ok<int64_t>(7)},
      {"sub min-1", integer_sub, kMin, 1, err<int64_t>("integer overflow")},
      {"sub 0-min", integer_sub, 0, kMin, err<int64_t>("integer overflow")},
      {"mul", integer_mul, -4, 5, ok<int64_t>(-20)},
      {"mul -1*min", integer_mul, -1, kMin, err<int64_t>("integer overflow")},
      {"mul big", integer_mul, int64_t{1} << 32, int64_t{1} << 31,
       err<int64_t>("integer overflow")},
      {"div trunc", integer_div, -7, 2, ok<int64_t>(-3)},
      {"div", integer_div, 7, -2, ok<int64_t>(-3)},
      {"div zero", integer_div, 1, 0, err<int64_t>("division by zero")},
      {"div min/-1", integer_div, kMin, -1, err<int64_t>("division by zero")},
      {"rem neg dividend", integer_rem, -7, 2, ok<int64_t>(-1)},
      {"rem neg divisor", integer_rem, 7, -2, ok<int64_t>(1)},
      {"rem zero", integer_rem, 7, 0, err<int64_t>("division by zero")},
      {"rem min/-1", integer_rem, kMin, -1, err<int64_t>("division by zero")},
      {"min", integer_min, 3, -2, ok<int64_t>(-2)},
      {"max", integer_max, 3, -2, ok<int64_t>(3)},
      {"pow 0^0", integer_pow, 0, 0, ok<int64_t>(1)},
      {"pow 2^62", integer_pow, 2, 62, ok<int64_t>(int64_t{1} << 62)},
      {"pow 2^63", integer_pow, 2, 63, err<int64_t>("integer overflow")},
      {"pow -2^63", integer_pow, -2, 63, ok<int64_t>(kMin)},
      {"pow 3^39", integer_pow, 3, 39, ok<int64_t>(4052555153018976267)},
      {"pow 3^40", integer_pow, 3, 40, err<int64_t>("integer overflow")},
      {"pow 2^32 squared", integer_pow, int64_t{1} << 32, 2, err<int64_t>("integer overflow")},
      {"pow -1^-1 (low 32 bits)", integer_pow, -1, -1, ok<int64_t>(-1)},
      {"pow 2^-1 (low 32 bits)", integer_pow, 2, -1, err<int64_t>("integer overflow")},
      {"pow 7^(2^32)", integer_pow, 7, int64_t{1} << 32, ok<int64_t>(1)},
      {"pow 0^5", integer_pow, 0, 5, ok<int64_t>(0)},
  };
  for (const auto& c : cases) expect_outcome(c.fn(c.a, c.b), c.want, c.name);
}

TEST(CoreIntegerFunctions, UnaryAndClamp) {
  EXPECT_EQ(*integer_neg(kMin), kMin);
  EXPECT_EQ(*integer_neg(5), -5);
  expect_outcome(integer_abs(kMin), err<int64_t>("integer overflow"), "abs min");
  EXPECT_EQ(*integer_abs(kMin + 1), kMax);
  EXPECT_EQ(*integer_sign(-9), -1);
  EXPECT_EQ(*integer_sign(0), 0);
  EXPECT_EQ(*integer_sign(9), 1);
  EXPECT_EQ(*integer_literal(42), 42);

  for (int64_t v : {kMin, int64_t{0}, int64_t{5}, kMax}) EXPECT_EQ(*integer_clamp(v, 5, 5), 5);
  expect_outcome(integer_clamp(0, 6, 5), err<int64_t>("min > max"), "clamp bounds");
  EXPECT_EQ(*integer_clamp(-3, 0, 10), 0);
  EXPECT_EQ(*integer_clamp(4, 0, 10), 4);
  EXPECT_EQ(*integer_clamp(11, 0, 10), 10);
}

TEST(CoreIntegerFunctions, Arrays) {
  using P = std::pair<int64_t, int64_t>;
  EXPECT_EQ(*integer_min_of_array({3, 1, 1}), (P{1, 1}));
  EXPECT_EQ(*integer_max_of_array({3, 7, 7, -1}), (P{1, 7}));
  EXPECT_EQ(*integer_min_of_array({}), (P{-1, 0}));
  EXPECT_EQ(*integer_max_of_array({}), (P{-1, 0}));
  // The scan starts from the extreme and needs a strict improvement.
  EXPECT_EQ(*integer_min_of_array({kMax, kMax}), (P{-1, 0}));
  EXPECT_EQ(*integer_max_of_array({kMin}), (P{-1, 0}));

  EXPECT_EQ(*integer_sum_of_array({}), 0);
  EXPECT_EQ(*integer_sum_of_array({1, 2, -5}), -2);
  // The partial sum overflows before -1 would bring it back.
  expect_outcome(integer_sum_of_array({kMax, 1, -1}), err<int64_t>("integer overflow"), "sum");
}

using FloatUnary = Result<double> (*)(const double&);

// Bitwise equality, so that NaN == NaN and -0 != +0.
void expect_same(double got, double want, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << " gave " << got;
  } else {
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want))
        << what << " gave " << got << ", want " << want;
  }
}

TEST(CoreFloatFunctions, MinMaxSignClamp) {
  expect_same(*float_min(kNaN, 1.0), 1.0, "min(NaN,1)");
  expect_same(*float_min(1.0, kNaN), 1.0, "min(1,NaN)");
  expect_same(*float_min(kNaN, kNaN), kNaN, "min(NaN,NaN)");
  expect_same(*float_max(0.0, -0.0), 0.0, "max(+0,-0)");
  expect_same(*float_max(-0.0, 0.0), -0.0, "max(-0,+0)");
  expect_same(*float_min(0.0, -0.0), 0.0, "min(+0,-0)");
  expect_same(*float_max(1.0, 2.0), 2.0, "max(1,2)");

  expect_same(*float_sign(-0.0), -1.0, "sign(-0)");
  expect_same(*float_sign(0.0), 1.0, "sign(+0)");
  expect_same(*float_sign(kNaN), kNaN, "sign(NaN)");
  expect_same(*float_sign(-kInf), -1.0, "sign(-inf)");

  const char* bounds = "min > max, or either is NaN";
  EXPECT_EQ(float_clamp(1.0, kNaN, 2.0).error().message, bounds);
  EXPECT_EQ(float_clamp(1.0, 0.0, kNaN).error().message, bounds);
  EXPECT_EQ(float_clamp(1.0, 3.0, 2.0).error().message, bounds);
  expect_same(*float_clamp(kNaN, 0.0, 1.0), kNaN, "clamp NaN value");
  expect_same(*float_clamp(-1.0, 0.0, 1.0), 0.0, "clamp low");
  expect_same(*float_clamp(2.0, 0.0, 1.0), 1.0, "clamp high");
  expect_same(*float_clamp(0.5, 0.5, 0.5), 0.5, "clamp equal bounds");
}

TEST(CoreFloatFunctions, UnaryTable) {
  struct Case {
    const char* name;
    FloatUnary fn;
    double in, want;
  };
  const std::vector<Case> cases = {
      {"round 2.5", float_round, 2.5, 3.0},
      {"round -2.5", float_round, -2.5, -3.0},
      {"fract -1.5", float_fract, -1.5, -0.5},
      {"fract inf", float_fract, kInf, kNaN},
      {"neg 0", float_neg, 0.0, -0.0},
      {"abs -0", float_abs, -0.0, 0.0},
      {"sqrt -0", float_sqrt, -0.0, -0.0},
      {"sqrt -1", float_sqrt, -1.0, kNaN},
      {"acosh 0.5", float_acosh, 0.5, kNaN},
      {"acosh 1", float_acosh, 1.0, 0.0},
      {"asinh 0", float_asinh, 0.0, 0.0},
      {"asinh -0", float_asinh, -0.0, -0.0},
      {"atanh 0", float_atanh, 0.0, 0.0},
      {"atanh 1", float_atanh, 1.0, kInf},
      {"asin 2", float_asin, 2.0, kNaN},
      {"deg2rad 180", float_deg2rad, 180.0, 180.0 * 0.017453292519943295},
      {"rad2deg 1", float_rad2deg, 1.0, 57.29577951308232},
      {"floor -0.5", float_floor, -0.5, -1.0},
      {"ceil -0.5", float_ceil, -0.5, -0.0},
      {"literal", float_literal, 1.25, 1.25},
  };
  for (const auto& c : cases) expect_same(*c.fn(c.in), c.want, c.name);

  EXPECT_NEAR(*float_asinh(1.0), std::asinh(1.0), 1e-15);
  EXPECT_NEAR(*float_asinh(-3.0), std::asinh(-3.0), 1e-15);
  EXPECT_NEAR(*float_acosh(2.0), std::acosh(2.0), 1e-15);
  EXPECT_NEAR(*float_atanh(0.5), std::atanh(0.5), 1e-15);
}

TEST(CoreFloatFunctions, BinaryAndArrays) {
  const double log_1000_10 = *float_log(1000.0, 10.0);
  expect_same(log_1000_10, std::nextafter(3.0, 0.0), "log(1000, 10)");
  expect_same(*float_rem(-7.0, 2.0), -1.0, "rem");
  expect_same(*float_rem(1.0, 0.0), kNaN, "rem by 0");
  expect_same(*float_div(1.0, 0.0), kInf, "div by 0");
  expect_same(*float_div(0.0, 0.0), kNaN, "0/0");
  expect_same(*float_atan2(1.0, 0.0), std::atan2(1.0, 0.0), "atan2 y first");
  expect_same(*float_hypot(3.0, 4.0), 5.0, "hypot");
  expect_same(*float_pow(2.0, 10.0), 1024.0, "pow");

  using P = std::pair<int64_t, double>;
  EXPECT_EQ(*float_min_of_array({2.0, kNaN, 1.0, 1.0}), (P{2, 1.0}));
  EXPECT_EQ(*float_max_of_array({2.0, kNaN, 3.0, 3.0}), (P{2, 3.0}));
  EXPECT_EQ(*float_min_of_array({kNaN}), (P{-1, 0.0}));
  EXPECT_EQ(*float_max_of_array({}), (P{-1, 0.0}));
  EXPECT_EQ(*float_min_of_array({kInf}), (P{-1, 0.0}));
  expect_same(*float_sum_of_array({}), 0.0, "sum of []");
  expect_same(*float_sum_of_array({0.1, 0.2, 0.3}), (0.1 + 0.2) + 0.3, "sum order");
}

TEST(CoreFloatFunctions, Constants) {
  expect_same(*const_pi(), 3.141592653589793, "pi");
  expect_same(*const_tau(), 6.283185307179586, "tau");
  expect_same(*const_e(), 2.718281828459045, "e");
  expect_same(*const_ln_10(), 2.302585092994046, "ln 10");
  expect_same(*const_ln_2(), 0.6931471805599453, "ln 2");
  expect_same(*const_log10_e(), 0.4342944819032518, "log10 e");
  expect_same(*const_log2_e(), 1.4426950408889634, "log2 e");
  expect_same(*const_sqrt1_2(), 0.7071067811865476, "sqrt 1/2");
  expect_same(*const_sqrt2(), 1.4142135623730951, "sqrt 2");
  EXPECT_EQ(std::bit_cast<uint64_t>(*const_nan()), 0x7FF8000000000000u);
  expect_same(*const_inf(), kInf, "inf");
  expect_same(*const_neg_inf(), -kInf, "-inf");
}

TEST(CoreStringFunctions, LengthsContainsConcat) {
  EXPECT_EQ(*string_byte_length("\u00e9"), 2);
  EXPECT_EQ(*string_char_count("\u00e9"), 1);
  EXPECT_EQ(*string_char_count("a\u20acb\U0001F600"), 4);
  EXPECT_EQ(*string_char_count(""), 0);

  EXPECT_TRUE(*string_contains("abc", ""));
  EXPECT_TRUE(*string_contains("", ""));
  EXPECT_TRUE(*string_contains("abcdef", "cde"));
  EXPECT_FALSE(*string_contains("ab", "abc"));
  EXPECT_FALSE(*string_contains("abc", "B"));

  const std::string a = "a", b = "b", c = "";
  const std::string* parts[] = {&a, &c, &b};
  EXPECT_EQ(*string_concat(parts), "ab");
  EXPECT_EQ(*string_concat_array({}, "/"), "");
  EXPECT_EQ(*string_concat_array({"a"}, "/"), "a");
  EXPECT_EQ(*string_concat_array({"a", "b"}, "/"), "a/b");
  EXPECT_EQ(*string_concat_array({"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(*string_literal("x y"), "x y");
}

TEST(CoreStringFunctions, Trim) {
  struct Case {
    std::string in, both, start, end;
  };
  const std::vector<Case> cases = {
      {"\u3000x\u00a0", "x", "x\u00a0", "\u3000x"},
      {"\u200bx", "\u200bx", "\u200bx", "\u200bx"},
      {"\ufeffx\ufeff", "\ufeffx\ufeff", "\ufeffx\ufeff", "\ufeffx\ufeff"},
      {" \t\n\v\f\r a b \u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f", "a b",
       "a b \u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f", " \t\n\v\f\r a b"},
      {"   ", "", "", ""},
      {"", "", "", ""},
      {"\u00e9 ", "\u00e9", "\u00e9 ", "\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*string_trim(c.in), c.both) << c.in;
    EXPECT_EQ(*string_trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(*string_trim_end(c.in), c.end) << c.in;
  }
  // Stray bytes are never white space and never read past the text.
  const std::string broken = std::string(" \xe3\x80") + " ";
  EXPECT_EQ(*string_trim(broken), "\xe3\x80");
}

TEST(CoreStringFunctions, Replace) {
  struct Case {
    std::string source, from, to, want;
  };
  const std::vector<Case> cases = {
      {"aaa", "aa", "b", "ba"},
      {"aaaa", "aa", "a", "aa"},
      {"abc", "", "-", "-a-b-c-"},
      {"ab", "", "-", "-a-b-"},
      {"", "", "-", "-"},
      {"\u00e9x", "", "|", "|\u00e9|x|"},
      {"hello world", "o", "0", "hell0 w0rld"},
      {"abc", "x", "y", "abc"},
      {"abc", "abc", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*string_replace(c.source, c.from, c.to), c.want)
        << c.source << " / " << c.from << " / " << c.to;
  }
}

TEST(CoreStringFunctions, ParseInteger) {
  const std::vector<std::pair<std::string, Outcome<int64_t>>> cases = {
      {"", err<int64_t>("cannot parse integer from empty string")},
      {"-", err<int64_t>("invalid digit found in string")},
      {"+", err<int64_t>("invalid digit found in string")},
      {"+15", ok<int64_t>(15)},
      {"-15", ok<int64_t>(-15)},
      {"007", ok<int64_t>(7)},
      {"12a", err<int64_t>("invalid digit found in string")},
      {" 12", err<int64_t>("invalid digit found in string")},
      {"12 ", err<int64_t>("invalid digit found in string")},
      {"1_000", err<int64_t>("invalid digit found in string")},
      {"0x10", err<int64_t>("invalid digit found in string")},
      {"--1", err<int64_t>("invalid digit found in string")},
      {"9223372036854775807", ok<int64_t>(kMax)},
      {"9223372036854775808", err<int64_t>("number too large to fit in target type")},
      {"-9223372036854775808", ok<int64_t>(kMin)},
      {"-9223372036854775809", err<int64_t>("number too small to fit in target type")},
      {"99999999999999999999x", err<int64_t>("number too large to fit in target type")},
      {"-99999999999999999999x", err<int64_t>("number too small to fit in target type")},
  };
  for (const auto& [text, want] : cases) expect_outcome(string_to_integer(text), want, text);
}

TEST(CoreStringFunctions, ParseFloat) {
  struct Case {
    std::string text;
    bool ok;
    double value;
    const char* error;
  };
  const char* invalid = "invalid float literal";
  const std::vector<Case> cases = {
      {"", false, 0, "cannot parse float from empty string"},
      {" 1", false, 0, invalid},
      {"1 ", false, 0, invalid},
      {".", false, 0, invalid},
      {"+", false, 0, invalid},
      {"e5", false, 0, invalid},
      {"1e", false, 0, invalid},
      {"1e+", false, 0, invalid},
      {"0x10", false, 0, invalid},
      {"1,5", false, 0, invalid},
      {"infinit", false, 0, invalid},
      {"nana", false, 0, invalid},
      {"INF", true, kInf, nullptr},
      {"-infinity", true, -kInf, nullptr},
      {"+InFiNiTy", true, kInf, nullptr},
      {"NaN", true, kNaN, nullptr},
      {".5", true, 0.5, nullptr},
      {"5.", true, 5.0, nullptr},
      {"+5", true, 5.0, nullptr},
      {"-0", true, -0.0, nullptr},
      {"1e400", true, kInf, nullptr},
      {"-1e400", true, -kInf, nullptr},
      {"1e-400", true, 0.0, nullptr},
      {"-1e-400", true, -0.0, nullptr},
      {"0.000e99999", true, 0.0, nullptr},
      {"1.5E+3", true, 1500.0, nullptr},
      {"2.5e-3", true, 0.0025, nullptr},
      {"0.1", true, 0.1, nullptr},
      {"9007199254740993", true, 9007199254740992.0, nullptr},  // ties to even
      {"4.9e-324", true, 4.9e-324, nullptr},
      {"1.7976931348623157e308", true, 1.7976931348623157e308, nullptr},
      {"0.00000000000000000000000000001e-300", true, 0.0, nullptr},
      {"100000000000000000000000000000e300", true, kInf, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = string_to_float(c.text);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
      expect_same(*got, c.value, c.text);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
}

TEST(CoreBooleanFunctions, ListsAndNot) {
  const bool t = true, f = false;
  const bool* ttt[] = {&t, &t, &t};
  const bool* tt[] = {&t, &t};
  const bool* tf[] = {&t, &f};
  const bool* ff[] = {&f, &f};
  EXPECT_TRUE(*boolean_xor(ttt));
  EXPECT_FALSE(*boolean_xor(tt));
  EXPECT_TRUE(*boolean_xor(tf));
  EXPECT_FALSE(*boolean_nand(tt));
  EXPECT_TRUE(*boolean_nand(tf));
  EXPECT_TRUE(*boolean_and(ttt));
  EXPECT_FALSE(*boolean_and(tf));
  EXPECT_TRUE(*boolean_or(tf));
  EXPECT_FALSE(*boolean_or(ff));
  EXPECT_TRUE(*boolean_nor(ff));
  EXPECT_FALSE(*boolean_nor(tf));
  EXPECT_FALSE(*boolean_not(true));
  EXPECT_TRUE(*boolean_literal(true));
}

TEST(CoreConversions, Table) {
  EXPECT_TRUE(*integer_to_boolean(-3));
  EXPECT_FALSE(*integer_to_boolean(0));
  EXPECT_EQ(*boolean_to_integer(true), 1);
  EXPECT_EQ(*boolean_to_integer(false), 0);
  expect_same(*boolean_to_float(true), 1.0, "true");
  expect_same(*boolean_to_float(false), 0.0, "false");
  expect_same(*integer_to_float(kMax), 9223372036854775808.0, "max to float");
  expect_same(*integer_to_float((int64_t{1} << 53) + 1), 9007199254740992.0, "ties to even");

  const std::vector<std::pair<double, int64_t>> cases = {
      {kNaN, 0},
      {1e300, kMax},
      {-1e300, kMin},
      {kInf, kMax},
      {-kInf, kMin},
      {-2.9, -2},
      {2.9, 2},
      {9223372036854774784.0, 9223372036854774784},
      {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(*float_to_integer(in), want) << in;
}

}  // namespace
}  // namespace exec_graph_runner::core
