#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "exec_graph_runner/containers/option_type.hpp"
#include "exec_graph_runner/values/json_value.hpp"

namespace exec_graph_runner::nodes::containers::option {
namespace {

std::string error_of(const auto& result) {
  return result.has_value() ? std::string("<ok>") : result.error().message;
}

const ReflectOption kStr = make_reflect_option<std::string>();
using Opt = std::optional<std::string>;

TEST(OptionTypeTest, SomeNoneAndTests) {
  Result<Data> some = kStr.some(Data::make<std::string>("abc"));
  ASSERT_TRUE(some);
  EXPECT_EQ(*some->downcast_ref<Opt>(), Opt("abc"));
  EXPECT_TRUE(*kStr.is_some(*some));
  EXPECT_FALSE(*kStr.is_none(*some));
  Data none = kStr.none();
  Data other = kStr.none();
  EXPECT_NE(none.value(), other.value());
  EXPECT_EQ(*none.downcast_ref<Opt>(), std::nullopt);
  EXPECT_FALSE(*kStr.is_some(none));
  EXPECT_TRUE(*kStr.is_none(none));
  EXPECT_EQ(error_of(kStr.unwrap(none)), "attempted to unwrap None");
  EXPECT_EQ(*kStr.unwrap(*some)->downcast_ref<std::string>(), "abc");
}

TEST(OptionTypeTest, UnwrapOrLooksAtTheDefaultOnlyWhenEmpty) {
  Data held = Data::make<Opt>(Opt("x"));
  Data empty = Data::make<Opt>(Opt());
  Data fallback = Data::make<std::string>("d");
  Data wrong = Data::make<std::int64_t>(5);
  EXPECT_EQ(*kStr.unwrap_or(held, wrong)->downcast_ref<std::string>(), "x");
  EXPECT_EQ(*kStr.unwrap_or(held, DataRef{})->downcast_ref<std::string>(), "x");
  EXPECT_EQ(*kStr.unwrap_or(empty, fallback)->downcast_ref<std::string>(), "d");
  EXPECT_EQ(error_of(kStr.unwrap_or(empty, wrong)), "invalid type");
  EXPECT_EQ(error_of(kStr.unwrap_or(fallback, fallback)), "invalid type");
}

TEST(OptionTypeTest, ArgumentsMustBeExactlyTheirForm) {
  Data plain = Data::make<std::string>("a");
  Data option = Data::make<Opt>(Opt("a"));
  Data other_option = Data::make<std::optional<std::int64_t>>(1);
  struct Case {
    const char* name;
    std::string got;
  };
  const Case cases[] = {
      {"some of option", error_of(kStr.some(option))},
      {"some of other", error_of(kStr.some(Data::make<std::int64_t>(1)))},
      {"is_some of plain", error_of(kStr.is_some(plain))},
      {"is_none of plain", error_of(kStr.is_none(plain))},
      {"is_some of other option", error_of(kStr.is_some(other_option))},
      {"unwrap of plain", error_of(kStr.unwrap(plain))},
      {"unwrap_or of other option", error_of(kStr.unwrap_or(other_option, plain))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, "invalid type") << c.name;
}

TEST(OptionTypeTest, FalsyValuesAreStillValues) {
  const ReflectOption b = make_reflect_option<bool>();
  const ReflectOption f = make_reflect_option<double>();
  const ReflectOption j = make_reflect_option<JsonValue>();
  Result<Data> no = b.some(Data::make(false));
  EXPECT_TRUE(*b.is_some(*no));
  EXPECT_FALSE(*b.unwrap(*no)->downcast_ref<bool>());
  Result<Data> nan = f.some(Data::make(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(*f.is_some(*nan));
  EXPECT_TRUE(std::isnan(*f.unwrap(*nan)->downcast_ref<double>()));
  Result<Data> null = j.some(Data::make(JsonValue{Json(nullptr)}));
  EXPECT_TRUE(*j.is_some(*null));
  EXPECT_TRUE(j.unwrap(*null)->downcast_ref<JsonValue>()->value.is_null());
  EXPECT_TRUE(*kStr.is_some(*kStr.some(Data::make<std::string>(""))));
}

TEST(OptionTypeTest, ResultsShareNothingWithTheArguments) {
  Result<Data> wrapped;
  {
    Data value = Data::make<std::string>(std::string(100, 'z'));
    wrapped = kStr.some(value);
  }
  Result<Data> unwrapped;
  {
    Data copy = wrapped->clone();
    unwrapped = kStr.unwrap(copy);
  }
  wrapped->reset();
  EXPECT_EQ(*unwrapped->downcast_ref<std::string>(), std::string(100, 'z'));
  EXPECT_EQ(unwrapped->strong_count(), 1u);
}

}  // namespace
}  // namespace exec_graph_runner::nodes::containers::option
