#include "exec_graph_runner/operators/operator_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "exec_graph_toolbox/json.hpp"

// Counts every allocation of the process so that the comparison paths can be checked to
// allocate nothing.
namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Out of line: inlined into a caller, g++ pairs the free with the replaced operator new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace exec_graph_runner::nodes::operators {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <class T>
std::string text_of(T value) {
  Data data = Data::make<T>(std::move(value));
  Result<std::string> text = to_string_record<T>().to_string(data);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string("<error>");
}

JsonValue json_of(std::string_view text) {
  auto parsed = exec_graph_toolbox::parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return JsonValue{parsed ? *parsed : Json()};
}

// ---- text forms ----

TEST(OperatorTextTest, FloatsArePositionalAndShortest) {
  struct Case {
    double value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {1.0, "1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {2.5, "2.5"},
      {-3.0, "-3"},
      {1e20, "100000000000000000000"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of<double>(c.value), c.text) << c.text;
}

TEST(OperatorTextTest, FloatExtremesKeepEveryDigit) {
  const std::string smallest = text_of<double>(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(smallest.size(), 2u + 324u);
  EXPECT_EQ(smallest.substr(0, 6), "0.0000");
  EXPECT_EQ(smallest.back(), '5');
  const std::string largest = text_of<double>(std::numeric_limits<double>::max());
  EXPECT_EQ(largest.size(), 309u);
  EXPECT_EQ(largest.substr(0, 17), "17976931348623157");
  EXPECT_EQ(largest.find_first_not_of("0123456789"), std::string::npos);
}

// Large magnitudes are the shortest digits followed by zeros, never the exact binary
// expansion (1e23 is stored as 99999999999999991611392).
TEST(OperatorTextTest, LargeFloatsAreShortestDigitsThenZeros) {
  auto zeros = [](std::size_t n) { return std::string(n, '0'); };
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"1e15", text_of<double>(1e15), "1" + zeros(15)},
      {"-1e15", text_of<double>(-1e15), "-1" + zeros(15)},
      {"1e22", text_of<double>(1e22), "1" + zeros(22)},
      {"1e23", text_of<double>(1e23), "1" + zeros(23)},
      {"-1e23", text_of<double>(-1e23), "-1" + zeros(23)},
      {"1.5e300", text_of<double>(1.5e300), "15" + zeros(299)},
      {"1e308", text_of<double>(1e308), "1" + zeros(308)},
      {"f64 max", text_of<double>(std::numeric_limits<double>::max()),
       "17976931348623157" + zeros(292)},
      {"f64 lowest", text_of<double>(std::numeric_limits<double>::lowest()),
       "-17976931348623157" + zeros(292)},
      {"2^53", text_of<double>(static_cast<double>(std::int64_t{1} << 53)), "9007199254740992"},
      {"2^53+1", text_of<double>(static_cast<double>((std::int64_t{1} << 53) + 1)),
       "9007199254740992"},
      {"-(2^53+3)", text_of<double>(static_cast<double>(-((std::int64_t{1} << 53) + 3))),
       "-9007199254740996"},
      {"i64 max", text_of<double>(static_cast<double>(std::numeric_limits<std::int64_t>::max())),
       "9223372036854776000"},
      {"i64 min", text_of<double>(static_cast<double>(std::numeric_limits<std::int64_t>::min())),
       "-9223372036854776000"},
      {"u64 max", text_of<double>(static_cast<double>(std::numeric_limits<std::uint64_t>::max())),
       "18446744073709552000"},
      {"1.25e17", text_of<double>(1.25e17), "125" + zeros(15)},
      {"123456.5e10", text_of<double>(123456.5e10), "1234565" + zeros(9)},
      {"f32 max", text_of<float>(std::numeric_limits<float>::max()), "34028235" + zeros(31)},
      {"f32 lowest", text_of<float>(std::numeric_limits<float>::lowest()),
       "-34028235" + zeros(31)},
      {"f32 1e15", text_of<float>(1e15f), "1" + zeros(15)},
      {"f32 -1e30", text_of<float>(-1e30f), "-1" + zeros(30)},
      {"f32 2^24+1", text_of<float>(static_cast<float>((1 << 24) + 1)), "16777216"},
      {"f32 i64 max", text_of<float>(static_cast<float>(std::numeric_limits<std::int64_t>::max())),
       "9223372" + zeros(12)},
      {"f32 i64 min", text_of<float>(static_cast<float>(std::numeric_limits<std::int64_t>::min())),
       "-9223372" + zeros(12)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

TEST(OperatorTextTest, F32IsShortestAtItsOwnWidth) {
  EXPECT_EQ(text_of<float>(0.1f), "0.1");
  EXPECT_EQ(text_of<float>(16777216.0f), "16777216");
  EXPECT_EQ(text_of<float>(-0.0f), "-0");
  EXPECT_EQ(text_of<float>(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(text_of<float>(std::numeric_limits<float>::quiet_NaN()), "NaN");
  // The same value widened to f64 needs the long expansion.
  EXPECT_EQ(text_of<double>(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(OperatorTextTest, IntegersBooleansAndTexts) {
  EXPECT_EQ(text_of<std::int8_t>(-128), "-128");
  EXPECT_EQ(text_of<std::uint8_t>(0), "0");
  EXPECT_EQ(text_of<std::uint16_t>(65535), "65535");
  EXPECT_EQ(text_of<std::int32_t>(-7), "-7");
  EXPECT_EQ(text_of<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()),
            "18446744073709551615");
  EXPECT_EQ(text_of<std::int64_t>(std::numeric_limits<std::int64_t>::min()),
            "-9223372036854775808");
  EXPECT_EQ(text_of<u128>(~u128{0}), "340282366920938463463374607431768211455");
  EXPECT_EQ(text_of<i128>(static_cast<i128>(u128{1} << 127)),
            "-170141183460469231731687303715884105728");
  EXPECT_EQ(text_of<bool>(true), "true");
  EXPECT_EQ(text_of<bool>(false), "false");
  EXPECT_EQ(text_of<std::string>("a b"), "a b");
  EXPECT_EQ(text_of<Text>(Text{"line\n"}), "line\n");
  EXPECT_EQ(text_of<VarName>(VarName{"speed"}), "speed");
}

TEST(OperatorTextTest, GeometryLabelsComponents) {
  EXPECT_EQ(text_of<Vec2>(Vec2{1, 2.5}), "X=1, Y=2.5");
  EXPECT_EQ(text_of<Vec2>(Vec2{1, -0.5}), "X=1, Y=-0.5");
  EXPECT_EQ(text_of<Vec3>(Vec3{1, 2.5, -3}), "X=1, Y=2.5, Z=-3");
  EXPECT_EQ(text_of<Vec4>(Vec4{0, 1e20, kNaN, -kInf}),
            "X=0, Y=100000000000000000000, Z=NaN, W=-inf");
  EXPECT_EQ(text_of<Bivec2>(Bivec2{2}), "XY=2");
  EXPECT_EQ(text_of<Bivec3>(Bivec3{1, 2, 3}), "YZ=1, ZX=2, XY=3");
  EXPECT_EQ(text_of<Rotor2>(Rotor2{1, 0}), "1=1, XY=0");
  EXPECT_EQ(text_of<Rotor3>(Rotor3{1, 0, 0, 0}), "1=1, YZ=0, ZX=0, XY=0");
}

TEST(OperatorTextTest, JsonIsCompactInMemberOrder) {
  EXPECT_EQ(text_of<JsonValue>(json_of(R"({ "b": [1, 2.5, null], "a": "x" })")),
            R"({"b":[1,2.5,null],"a":"x"})");
  EXPECT_EQ(text_of<JsonValue>(JsonValue{Json(1.0)}), "1.0");
  EXPECT_EQ(text_of<JsonValue>(JsonValue{Json(kNaN)}), "null");
}

// ---- equality and order ----

template <class T>
bool eq(T a, T b) {
  Data x = Data::make<T>(std::move(a));
  Data y = Data::make<T>(std::move(b));
  Result<bool> r = eq_record<T>().eq(x, y);
  Result<bool> n = eq_record<T>().ne(x, y);
  EXPECT_TRUE(r && n);
  EXPECT_NE(*r, *n);
  return *r;
}

TEST(OperatorEqualityTest, RulesPerValueType) {
  EXPECT_FALSE(eq<double>(kNaN, kNaN));
  EXPECT_TRUE(eq<double>(0.0, -0.0));
  EXPECT_FALSE(eq<float>(std::nanf(""), std::nanf("")));
  EXPECT_TRUE(eq<std::uint8_t>(7, 7));
  EXPECT_FALSE(eq<i128>(-1, 1));
  EXPECT_TRUE(eq<bool>(false, false));
  EXPECT_FALSE(eq<std::string>("abc", "ABC"));
  EXPECT_FALSE(eq<std::string>("abc", "abc "));
  EXPECT_TRUE(eq<Text>(Text{"x"}, Text{"x"}));
  EXPECT_FALSE(eq<VarName>(VarName{"x"}, VarName{"y"}));
  EXPECT_FALSE(eq<Vec3>(Vec3{1, 2, kNaN}, Vec3{1, 2, kNaN}));
  EXPECT_TRUE(eq<Vec3>(Vec3{0, 2, 3}, Vec3{-0.0, 2, 3}));
  EXPECT_FALSE(eq<Rotor3>(Rotor3{1, 0, 0, 0}, Rotor3{1, 0, 0, 1e-300}));
  EXPECT_FALSE(eq<JsonValue>(JsonValue{Json(1)}, JsonValue{Json(1.0)}));
  EXPECT_TRUE(
      eq<JsonValue>(json_of(R"({"a":1,"b":[true,null]})"), json_of(R"({"b":[true,null],"a":1})")));
  EXPECT_FALSE(eq<JsonValue>(json_of("[1,2]"), json_of("[2,1]")));
  EXPECT_TRUE(eq<JsonValue>(JsonValue{Json(1)}, JsonValue{Json(1u)}));
  EXPECT_FALSE(eq<JsonValue>(JsonValue{Json(-1)}, JsonValue{Json(1u)}));
  EXPECT_FALSE(eq<JsonValue>(JsonValue{Json(kNaN)}, JsonValue{Json(kNaN)}));
  EXPECT_FALSE(eq<JsonValue>(json_of(R"({"a":1})"), json_of(R"({"b":1})")));
  EXPECT_FALSE(eq<JsonValue>(json_of(R"({"a":[{"b":"x"}]})"), json_of(R"({"a":[{"b":"y"}]})")));
  EXPECT_FALSE(eq<JsonValue>(json_of("null"), json_of("false")));
}

TEST(OperatorEqualityTest, OperandsMustBeExactlyTheRecordType) {
  Data i32 = Data::make<std::int32_t>(1);
  Data i64 = Data::make<std::int64_t>(1);
  Data u8 = Data::make<std::uint8_t>(1);
  Data opt = Data::make<std::optional<std::int64_t>>(1);
  const ReflectEq eq64 = eq_record<std::int64_t>();
  struct Case {
    DataRef a, b;
  };
  for (const Case& c : {Case{i32, i64}, Case{i64, i32}, Case{opt, i64}, Case{i64, DataRef{}}}) {
    Result<bool> r = eq64.eq(c.a, c.b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid type");
    EXPECT_FALSE(eq64.ne(c.a, c.b));
  }
  EXPECT_EQ(eq_record<std::int8_t>().eq(u8, u8).error().message, "invalid type");
  EXPECT_EQ(to_string_record<std::int8_t>().to_string(u8).error().message, "invalid type");
  EXPECT_EQ(ord_record<std::int8_t>().lt(u8, u8).error().message, "invalid type");
  EXPECT_EQ(lerp_record<std::int8_t>().lerp(u8, u8, 0.5).error().message, "invalid type");
  EXPECT_EQ(check_nan_record<float>().is_nan(Data::make<double>(1.0)).error().message,
            "invalid type");
  EXPECT_EQ(
      slerp_record<Rotor2>().slerp(Data::make(Rotor3{}), Data::make(Rotor2{}), 0.5).error().message,
      "invalid type");
}

// lt, le, gt, ge
template <class T>
std::vector<bool> ord(T a, T b) {
  Data x = Data::make<T>(std::move(a));
  Data y = Data::make<T>(std::move(b));
  const ReflectOrd r = ord_record<T>();
  return {*r.lt(x, y), *r.le(x, y), *r.gt(x, y), *r.ge(x, y)};
}

TEST(OperatorOrderTest, RulesPerValueType) {
  using V = std::vector<bool>;
  const V less{true, true, false, false};
  const V greater{false, false, true, true};
  const V same{false, true, false, true};
  const V none{false, false, false, false};
  EXPECT_EQ(ord<double>(kNaN, 1.0), none);
  EXPECT_EQ(ord<double>(1.0, kNaN), none);
  EXPECT_EQ(ord<float>(std::nanf(""), 1.0f), none);
  EXPECT_EQ(ord<double>(-0.0, 0.0), same);
  EXPECT_EQ(ord<double>(-kInf, -1e308), less);
  EXPECT_EQ(ord<bool>(false, true), less);
  EXPECT_EQ(ord<std::string>("B", "a"), less);
  EXPECT_EQ(ord<std::string>("ab", "abc"), less);
  EXPECT_EQ(ord<std::string>("\xc3\xa9", "z"), greater);  // bytes compare unsigned
  EXPECT_EQ(ord<std::string>("x", "x"), same);
  EXPECT_EQ(ord<std::int8_t>(-1, 0), less);
  EXPECT_EQ(ord<std::uint8_t>(255, 0), greater);
  EXPECT_EQ(ord<std::uint64_t>(std::numeric_limits<std::uint64_t>::max(), 1), greater);
  EXPECT_EQ(ord<i128>(static_cast<i128>(u128{1} << 127), 0), less);
  EXPECT_EQ(ord<u128>(u128{1} << 127, 1), greater);
}

TEST(OperatorNaNTest, IsNanAndIsFinite) {
  struct Case {
    double value;
    bool nan, finite;
  };
  const std::vector<Case> cases = {
      {kNaN, true, false},
      {-kNaN, true, false},
      {kInf, false, false},
      {-kInf, false, false},
      {std::numeric_limits<double>::max(), false, true},
      {-0.0, false, true},
      {std::numeric_limits<double>::denorm_min(), false, true},
  };
  for (const Case& c : cases) {
    Data d = Data::make<double>(c.value);
    Data f = Data::make<float>(static_cast<float>(c.value));
    EXPECT_EQ(*check_nan_record<double>().is_nan(d), c.nan) << c.value;
    EXPECT_EQ(*check_nan_record<double>().is_finite(d), c.finite) << c.value;
    EXPECT_EQ(*check_nan_record<float>().is_nan(f), c.nan) << c.value;
  }
  EXPECT_FALSE(*check_nan_record<float>().is_finite(
      Data::make<float>(std::numeric_limits<float>::infinity())));
  EXPECT_TRUE(
      *check_nan_record<float>().is_finite(Data::make<float>(std::numeric_limits<float>::max())));
}

TEST(OperatorAllocationTest, ComparisonsAndNaNTestsAllocateNothing) {
  Data a = Data::make<std::string>(std::string(64, 'a'));
  Data b = Data::make<std::string>(std::string(64, 'b'));
  Data j1 = Data::make(json_of(R"({"a":[1,2,{"b":null}],"c":"long enough text"})"));
  Data j2 = Data::make(json_of(R"({"c":"long enough text","a":[1,2,{"b":null}]})"));
  Data v = Data::make(Vec4{1, 2, 3, 4});
  Data x = Data::make<double>(kNaN);
  const ReflectEq eq_s = eq_record<std::string>();
  const ReflectOrd ord_s = ord_record<std::string>();
  const ReflectEq eq_j = eq_record<JsonValue>();
  const ReflectEq eq_v = eq_record<Vec4>();
  const ReflectCheckNaN nan = check_nan_record<double>();
  const long before = g_allocations.load();
  bool sink = false;
  for (int i = 0; i < 10; ++i) {
    sink ^= *eq_s.eq(a, b) ^ *eq_s.ne(a, b) ^ *ord_s.lt(a, b) ^ *ord_s.ge(a, b);
    sink ^= *eq_j.eq(j1, j2) ^ *eq_v.ne(v, v) ^ *nan.is_nan(x) ^ *nan.is_finite(x);
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_TRUE(sink || !sink);
}

// ---- interpolation ----

template <class T>
Result<T> lerp(T a, T b, double t) {
  Result<Data> r = lerp_record<T>().lerp(Data::make<T>(a), Data::make<T>(b), t);
  if (!r) return std::unexpected(std::move(r.error()));
  const T* v = r->template downcast_ref<T>();
  EXPECT_NE(v, nullptr);
  return *v;
}

template <class T>
void expect_lerp_table(const std::vector<std::tuple<T, T, double, std::optional<T>>>& rows) {
  for (const auto& [a, b, t, want] : rows) {
    Result<T> got = lerp<T>(a, b, t);
    SCOPED_TRACE(testing::Message() << static_cast<long long>(a) << " -> "
                                    << static_cast<long long>(b) << " at " << t);
    if (want) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_TRUE(*got == *want) << static_cast<long long>(*got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, "integer overflow");
    }
  }
}

TEST(OperatorLerpTest, IntegerSteps) {
  using U8 = std::uint8_t;
  const std::optional<U8> fail_u8;
  expect_lerp_table<U8>({
      {10, 20, 0.5, 15},
      {10, 20, 0.99, 19},
      {10, 20, 1.5, 25},
      {10, 20, 2.0, 30},
      {10, 20, -1.0, 10},
      {10, 20, kNaN, 10},
      {20, 10, 0.5, fail_u8},
      {10, 5, 0.0, fail_u8},
      {250, 255, 20.0, fail_u8},
      {200, 250, 2.0, fail_u8},
      {0, 200, 2.0, 255},
      {100, 200, 2.0, fail_u8},
  });
  using I8 = std::int8_t;
  const std::optional<I8> fail_i8;
  expect_lerp_table<I8>({
      {-100, 100, 0.5, fail_i8},
      {100, -100, 0.5, fail_i8},
      {0, 100, 2.0, 127},
      {0, -3, 0.5, -1},
      {0, 3, 0.5, 1},
      {-128, 127, kNaN, fail_i8},
      {-128, -1, kInf, -1},
  });
  expect_lerp_table<std::int32_t>({{10, 0, 0.25, 8}, {10, -10, 0.25, 5}});
  constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
  expect_lerp_table<std::int64_t>({
      {0, kMax64, 2.0, kMax64},
      {-1, kMax64 - 1, 0.0, -1},
      {-1, kMax64, 0.0, std::nullopt},
      {kMin64, kMax64, 0.5, std::nullopt},
      {0, kMin64, -1.0, kMax64},  // the step 2^63 saturates to the maximum
  });
}

TEST(OperatorLerpTest, WideIntegersSaturateOnAllBits) {
  const u128 max128 = ~u128{0};
  Result<u128> half = lerp<u128>(0, max128, 0.5);
  ASSERT_TRUE(half);
  EXPECT_TRUE(*half == (u128{1} << 127));
  Result<u128> over = lerp<u128>(0, max128, 4.0);
  ASSERT_TRUE(over);
  EXPECT_TRUE(*over == max128);
  const i128 min128 = static_cast<i128>(u128{1} << 127);
  Result<i128> low = lerp<i128>(0, 100, -1e40);
  ASSERT_TRUE(low);
  EXPECT_TRUE(*low == min128);
  EXPECT_EQ(lerp<i128>(-1, 100, -1e40).error().message, "integer overflow");
}

TEST(OperatorLerpTest, FloatsAndGeometry) {
  EXPECT_EQ(*lerp<double>(1, 3, 2.0), 5.0);
  const double a = -5.24;
  const double b = 0.88;
  const double at_one = *lerp<double>(a, b, 1.0);
  EXPECT_EQ(at_one, a + (b - a));
  EXPECT_NE(at_one, b);
  EXPECT_EQ(*lerp<double>(a, b, 0.0), a);
  EXPECT_EQ(*lerp<float>(0.0f, 1.0f, 0.1), 0.1f);
  EXPECT_TRUE(std::isnan(*lerp<double>(kInf, 1, 0.5)));
  const Vec2 va{a, 1};
  const Vec2 vb{b, 3};
  EXPECT_EQ(*lerp<Vec2>(va, vb, 1.0), vb);
  EXPECT_EQ(*lerp<Vec2>(va, vb, 0.0), va);
  EXPECT_EQ(*lerp<Bivec3>(Bivec3{0, 0, 0}, Bivec3{2, 4, 8}, 0.5), (Bivec3{1, 2, 4}));
  EXPECT_EQ(*lerp<Vec4>(Vec4{}, Vec4{1, 1, 1, 1}, -1.0), (Vec4{-1, -1, -1, -1}));
}

template <class R>
R slerp(R a, R b, double t) {
  Result<Data> r = slerp_record<R>().slerp(Data::make(a), Data::make(b), t);
  EXPECT_TRUE(r.has_value());
  return *r->template downcast_ref<R>();
}

void expect_near(const Rotor3& got, const Rotor3& want) {
  EXPECT_NEAR(got.s, want.s, 1e-12);
  EXPECT_NEAR(got.yz, want.yz, 1e-12);
  EXPECT_NEAR(got.zx, want.zx, 1e-12);
  EXPECT_NEAR(got.xy, want.xy, 1e-12);
}

TEST(OperatorSlerpTest, Rotor3TakesTheShorterWay) {
  const double h = std::sqrt(0.5);
  const Rotor3 a{1, 0, 0, 0};
  const Rotor3 b{h, 0, 0, h};  // quarter turn
  expect_near(slerp(a, b, 0.0), a);
  expect_near(slerp(a, b, 1.0), b);
  const double c = std::cos(M_PI / 8);
  const double s = std::sin(M_PI / 8);
  expect_near(slerp(a, b, 0.5), Rotor3{c, 0, 0, s});
  // A negative dot product interpolates towards -B.
  const Rotor3 neg_b{-h, 0, 0, -h};
  expect_near(slerp(a, neg_b, 0.5), Rotor3{c, 0, 0, s});
  // B = -A gives A for every t; nearly equal rotors get the plain blend.
  expect_near(slerp(b, neg_b, 0.3), b);
  const Rotor3 near_a{2, 0, 0, 0};
  EXPECT_EQ(slerp(a, near_a, 0.5), (Rotor3{1.5, 0, 0, 0}));
  expect_near(slerp(b, b, 0.7), b);
}

TEST(OperatorSlerpTest, Rotor2HasNoSignFlip) {
  const Rotor2 a{1, 0};
  const Rotor2 b{0, 1};
  const Rotor2 mid = slerp(a, b, 0.5);
  EXPECT_NEAR(mid.s, std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(mid.xy, std::sqrt(0.5), 1e-12);
  const Rotor2 end = slerp(a, b, 1.0);
  EXPECT_NEAR(end.s, 0.0, 1e-12);
  EXPECT_NEAR(end.xy, 1.0, 1e-12);
  EXPECT_EQ(slerp(a, b, 0.0), a);
  // Negative dot product: the long way round, through -a direction side.
  const Rotor2 far{-std::sqrt(0.5), std::sqrt(0.5)};
  const Rotor2 far_mid = slerp(a, far, 0.5);
  EXPECT_NEAR(far_mid.s, std::cos(3 * M_PI / 8), 1e-12);
  EXPECT_NEAR(far_mid.xy, std::sin(3 * M_PI / 8), 1e-12);
  // Parallel rotors have no turning direction: the blend stands in for a division by zero.
  EXPECT_EQ(slerp(a, a, 0.25), a);
  const Rotor2 opposite = slerp(a, Rotor2{-1, 0}, 0.25);
  EXPECT_EQ(opposite, (Rotor2{0.5, 0}));
  // A NaN dot product is read as 1 and the NaN flows through.
  const Rotor2 nan = slerp(a, Rotor2{kNaN, 0}, 0.5);
  EXPECT_TRUE(std::isnan(nan.s));
}

}  // namespace
}  // namespace exec_graph_runner::nodes::operators
