#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "exec_graph_runner/registration/conversion_registration.hpp"
#include "exec_graph_runner/registration/data_type_registration.hpp"
#include "registration_test_support.hpp"

namespace exec_graph_runner {
namespace {

using namespace registration;
using testing::scalar_named;

const Registry& reg() {
  static const Registry registry = testing::filled_type_registry();
  return registry;
}

std::shared_ptr<const Converter> converter(std::string_view from, std::string_view to) {
  return reg().get_conversion(concrete(scalar_named(reg(), from)),
                              concrete(scalar_named(reg(), to)));
}

std::string decimal(u128 value, bool negative) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return negative ? "-" + digits : digits;
}

// The converted value as text, or "error: <message>".
template <class T>
std::string text_of(const Result<Data>& result) {
  if (!result) return "error: " + result.error().message;
  const T* value = result->downcast_ref<T>();
  if (value == nullptr) return "wrong result type";
  if constexpr (std::is_same_v<T, u128>) {
    return decimal(*value, false);
  } else if constexpr (std::is_same_v<T, i128>) {
    return *value < 0 ? decimal(~static_cast<u128>(*value) + 1, true)
                      : decimal(static_cast<u128>(*value), false);
  } else {
    return std::to_string(*value);
  }
}

template <class T>
std::string run(std::string_view from, std::string_view to, Data input) {
  auto conv = converter(from, to);
  if (!conv) return "no converter";
  return text_of<T>(conv->convert(input));
}

constexpr const char* kRange = "error: out of range integral type conversion attempted";
const i128 kI128Max = static_cast<i128>((u128{1} << 127) - 1);
const i128 kI128Min = -kI128Max - 1;

TEST(BuiltinConversions, Count) {
  Registry registry;
  register_builtin_data_types(registry);
  EXPECT_EQ(registry.conversion_count(), 112u);
}

TEST(BuiltinConversions, PairsThatExistAndThatDoNot) {
  const char* ints[] = {"u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "u128", "i128"};
  for (const char* source : ints) {
    for (const char* target : ints) {
      EXPECT_EQ(converter(source, target) != nullptr, std::string(source) != target)
          << source << " -> " << target;
    }
    const bool small = std::string(source).size() <= 3 && std::string(source) != "u32" &&
                       std::string(source) != "i32" && std::string(source) != "u64" &&
                       std::string(source) != "i64";
    EXPECT_EQ(converter(source, "f32") != nullptr, small) << source;
    EXPECT_EQ(converter(source, "f64") != nullptr, small) << source;
    EXPECT_EQ(converter(source, "boolean"), nullptr);
    EXPECT_EQ(converter("f32", source), nullptr);
  }
  EXPECT_NE(converter("boolean", "u128"), nullptr);
  EXPECT_NE(converter("f32", "f64"), nullptr);
  EXPECT_NE(converter("f64", "f32"), nullptr);
  EXPECT_EQ(converter("u8", "u8"), nullptr);
  EXPECT_EQ(converter("string", "u8"), nullptr);
  ScalarDataTypeId u8 = scalar_named(reg(), "u8");
  ScalarDataTypeId u16 = scalar_named(reg(), "u16");
  EXPECT_EQ(
      reg().get_conversion(concrete(u8, PinContainer::Option), concrete(u16, PinContainer::Option)),
      nullptr);
  EXPECT_EQ(reg().get_conversion(concrete(u8, PinContainer::Array), concrete(u16)), nullptr);
}

TEST(BuiltinConversions, IntegerTable) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {run<std::int8_t>("u8", "i8", Data::make<std::uint8_t>(127)), "127"},
      {run<std::int8_t>("u8", "i8", Data::make<std::uint8_t>(128)), kRange},
      {run<std::int16_t>("i8", "i16", Data::make<std::int8_t>(-1)), "-1"},
      {run<std::int64_t>("i8", "i64", Data::make<std::int8_t>(-1)), "-1"},
      {run<std::uint8_t>("i8", "u8", Data::make<std::int8_t>(-1)), kRange},
      {run<u128>("i8", "u128", Data::make<std::int8_t>(-1)), kRange},
      {run<std::int32_t>("u32", "i32", Data::make<std::uint32_t>(4294967295u)), kRange},
      {run<std::int32_t>("u32", "i32", Data::make<std::uint32_t>(2147483647u)), "2147483647"},
      {run<std::int64_t>("u64", "i64", Data::make<std::uint64_t>(std::uint64_t{1} << 63)), kRange},
      {run<i128>("u64", "i128", Data::make<std::uint64_t>(~std::uint64_t{0})),
       "18446744073709551615"},
      {run<i128>("i64", "i128", Data::make(std::numeric_limits<std::int64_t>::min())),
       "-9223372036854775808"},
      {run<i128>("u128", "i128", Data::make<u128>(~u128{0})), kRange},
      {run<i128>("u128", "i128", Data::make<u128>(u128{1} << 127)), kRange},
      {run<i128>("u128", "i128", Data::make<u128>((u128{1} << 127) - 1)),
       "170141183460469231731687303715884105727"},
      {run<u128>("i128", "u128", Data::make<i128>(-1)), kRange},
      {run<std::uint64_t>("u128", "u64", Data::make<u128>(u128{1} << 64)), kRange},
      {run<std::uint64_t>("u128", "u64", Data::make<u128>(~std::uint64_t{0})),
       "18446744073709551615"},
      {run<std::int64_t>("i128", "i64", Data::make<i128>(kI128Max)), kRange},
      {run<std::int8_t>("i128", "i8", Data::make<i128>(kI128Min)), kRange},
      {run<std::uint8_t>("i128", "u8", Data::make<i128>(255)), "255"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(BuiltinConversions, BooleanAndFloatTable) {
  EXPECT_EQ(run<std::uint8_t>("boolean", "u8", Data::make(true)), "1");
  EXPECT_EQ(run<i128>("boolean", "i128", Data::make(false)), "0");
  EXPECT_EQ(run<u128>("boolean", "u128", Data::make(true)), "1");
  EXPECT_EQ(run<float>("boolean", "f32", Data::make(true)), std::to_string(1.0f));
  EXPECT_EQ(run<double>("boolean", "f64", Data::make(false)), std::to_string(0.0));
  EXPECT_EQ(run<double>("i8", "f64", Data::make<std::int8_t>(-1)), std::to_string(-1.0));
  EXPECT_EQ(run<float>("u16", "f32", Data::make<std::uint16_t>(65535)), std::to_string(65535.0f));
  EXPECT_EQ(run<double>("i16", "f64", Data::make<std::int16_t>(-32768)), std::to_string(-32768.0));

  auto narrow = [](double value) {
    auto result = converter("f64", "f32")->convert(Data::make(value));
    EXPECT_TRUE(result.has_value());
    return *result->downcast_ref<float>();
  };
  EXPECT_EQ(narrow(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow(0.1), 0.1f);
  EXPECT_EQ(narrow(static_cast<double>(std::numeric_limits<float>::max())),
            std::numeric_limits<float>::max());
  // Within half a unit above the largest float it still rounds down to it.
  EXPECT_EQ(narrow(static_cast<double>(std::numeric_limits<float>::max()) * (1 + 1e-9)),
            std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isnan(narrow(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(narrow(-std::numeric_limits<double>::infinity()),
            -std::numeric_limits<float>::infinity());

  auto widened = converter("f32", "f64")->convert(Data::make(0.1f));
  ASSERT_TRUE(widened.has_value());
  EXPECT_EQ(*widened->downcast_ref<double>(), static_cast<double>(0.1f));
}

TEST(BuiltinConversions, WrongInputType) {
  EXPECT_EQ(run<double>("u16", "f64", Data::make<std::int16_t>(1)), "error: invalid type");
  EXPECT_EQ(run<double>("f32", "f64", Data::make(1.0)), "error: invalid type");
  EXPECT_EQ(run<std::uint16_t>("u8", "u16", Data::make(std::optional<std::uint8_t>(1))),
            "error: invalid type");
}

TEST(ConversionRegistration, ASecondRegistrationReplacesTheConverter) {
  Registry registry;
  register_data_type<std::uint8_t>(registry, "u8", "", Theme::Lime, DataTypeCategory::Primitive);
  register_data_type<std::uint16_t>(registry, "u16", "", Theme::Lime, DataTypeCategory::Primitive);
  register_conversion<std::uint8_t, std::uint16_t>(registry);
  auto first = registry.get_conversion(concrete(1), concrete(2));
  register_conversion<std::uint8_t, std::uint16_t>(registry);
  auto second = registry.get_conversion(concrete(1), concrete(2));
  EXPECT_EQ(registry.conversion_count(), 1u);
  EXPECT_NE(first, second);
  // A node built earlier keeps the older converter working.
  auto still = first->convert(Data::make<std::uint8_t>(9));
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(*still->downcast_ref<std::uint16_t>(), 9);
}

TEST(ConversionRegistrationDeathTest, UnregisteredTypesStop) {
  auto no_source = [] {
    Registry registry;
    register_data_type<std::uint16_t>(registry, "u16", "", Theme::Lime,
                                      DataTypeCategory::Primitive);
    register_conversion<std::uint8_t, std::uint16_t>(registry);
  };
  EXPECT_DEATH(no_source(), "called `Option::unwrap\\(\\)` on a `None` value.*source");
  auto no_target = [] {
    Registry registry;
    register_data_type<std::uint8_t>(registry, "u8", "", Theme::Lime, DataTypeCategory::Primitive);
    register_conversion<std::uint8_t, std::uint16_t>(registry);
  };
  EXPECT_DEATH(no_target(), "called `Option::unwrap\\(\\)` on a `None` value.*target");
  auto nothing = [] {
    Registry registry;
    register_cast_conversion<float, double>(registry);
  };
  EXPECT_DEATH(nothing(), "source");
}

}  // namespace
}  // namespace exec_graph_runner
