#include "exec_graph_runner/values/enum_value.hpp"

#include <gtest/gtest.h>

namespace exec_graph_runner {
namespace {

EnumVariants variants(std::initializer_list<std::pair<const char*, std::uint32_t>> entries) {
  std::vector<EnumVariant> list;
  for (auto [name, value] : entries) list.push_back(EnumVariant{std::nullopt, name, value});
  return make_enum_variants(std::move(list));
}

TEST(EnumValueText, NamesOrHexadecimal) {
  struct Case {
    EnumVariants list;
    std::uint32_t value;
    std::string_view text;
  };
  EnumVariants low_high = variants({{"High", 2}, {"Low", 1}});
  EnumVariants dup = variants({{"A", 5}, {"B", 5}});
  EnumVariants many =
      variants({{"Z", 0}, {"One", 1}, {"Two", 2}, {"Ten", 10}, {"Big", 4000000000u}});
  const Case cases[] = {
      {low_high, 2, "High"},   {low_high, 1, "Low"},
      {low_high, 3, "0x3"},    {low_high, 26, "0x1A"},
      {low_high, 255, "0xFF"}, {low_high, 0, "0x0"},
      {dup, 5, "B"},           {many, 0, "Z"},
      {many, 10, "Ten"},       {many, 4000000000u, "Big"},
      {many, 9, "0x9"},        {many, 0xFFFFFFFFu, "0xFFFFFFFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((EnumValue{c.list, c.value}.text()), c.text) << c.value;
  }
  EXPECT_EQ((EnumValue{nullptr, 7}.text()), "0x7");
}

TEST(BitmaskValueText, FlagsThenRemainingBits) {
  struct Case {
    EnumVariants list;
    std::uint32_t bits;
    std::string_view text;
  };
  EnumVariants abc = variants({{"C", 4}, {"A", 1}, {"B", 2}});
  EnumVariants none_a = variants({{"A", 1}, {"None", 0}});
  EnumVariants overlap = variants({{"AB", 3}, {"A", 1}});
  const Case cases[] = {
      {abc, 3, "A | B"},      {abc, 9, "A | 0x8"},     {abc, 0, "0"},       {abc, 16, "0x10"},
      {abc, 7, "A | B | C"},  {abc, 0x1A, "B | 0x18"}, {none_a, 0, "None"}, {none_a, 1, "None | A"},
      {overlap, 3, "A | AB"}, {overlap, 2, "0x2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((BitmaskValue{c.list, c.bits}.text()), c.text) << c.bits;
  }
}

TEST(EnumValueData, SortedSharedListAndDefaults) {
  EnumVariants list = variants({{"Seven", 7}, {"Three", 3}});
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Three");
  EXPECT_EQ(enum_default(list).value, 3u);
  EXPECT_EQ(bitmask_default(list).bits, 0u);
  EXPECT_EQ(bitmask_default(list).text(), "0");

  long before = list.use_count();
  Data a = Data::make(EnumValue{list, 7});
  Data b = a.ref().clone_value();  // a copy sharing the list
  EXPECT_EQ(list.use_count(), before + 2);
  EXPECT_TRUE(b.is<EnumValue>());
  EXPECT_EQ(b.debug_text(), "Seven");
  EXPECT_EQ(a.ref().kind(), ReflectKind::Opaque);
}

TEST(EnumValueData, ReflectionEqualityComparesNumbersOnly) {
  Data x = Data::make(EnumValue{variants({{"A", 1}}), 1});
  Data y = Data::make(EnumValue{variants({{"Other", 1}}), 1});
  Data z = Data::make(EnumValue{variants({{"A", 1}}), 2});
  Data mask = Data::make(BitmaskValue{variants({{"A", 1}}), 1});
  EXPECT_EQ(x.ref().partial_eq(y), std::optional<bool>(true));
  EXPECT_EQ(x.ref().partial_eq(z), std::optional<bool>(false));
  EXPECT_EQ(x.ref().partial_eq(mask), std::optional<bool>(false));
  EXPECT_EQ(mask.ref().partial_eq(x), std::optional<bool>(false));
  EXPECT_EQ(x.ref().partial_eq(Data::make(std::uint32_t{1})), std::optional<bool>(false));

  EnumValue target{variants({{"A", 1}}), 1};
  EXPECT_FALSE(try_apply_value(target, z));
  EXPECT_EQ(target.value, 2u);
  auto err = try_apply_value(target, mask);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->first, "exec_graph_runner::node::BitmaskValue");
  EXPECT_EQ(err->second, "exec_graph_runner::node::EnumValue");
}

TEST(EnumValueJson, ReadAndWrite) {
  EnumVariants list = variants({{"A", 3}, {"B", 7}});
  struct Case {
    Json input;
    std::string expected;  // number read, or the error
  };
  const Case enum_cases[] = {
      {Json(5u), "5"},
      {Json(0), "0"},
      {Json(4294967295u), "4294967295"},
      {Json(4294967296u), "invalid enum: 4294967296"},
      {Json(-1), "invalid enum: -1"},
      {Json(1.5), "invalid enum: 1.5"},
      {Json(3.0), "invalid enum: 3.0"},
      {Json("3"), "expected number"},
      {Json(nullptr), "expected number"},
  };
  for (const Case& c : enum_cases) {
    auto e = enum_from_json(list, c.input);
    EXPECT_EQ(e ? std::to_string(e->value) : e.error().message, c.expected) << c.input.dump();
    auto b = bitmask_from_json(list, c.input);
    std::string bitmask_expected = c.expected;
    if (bitmask_expected.starts_with("invalid enum: ")) {
      bitmask_expected = "invalid bitmask: " + bitmask_expected.substr(14);
    }
    EXPECT_EQ(b ? std::to_string(b->bits) : b.error().message, bitmask_expected);
  }
  EXPECT_EQ(enum_from_json(list, Json(5u))->text(), "0x5");

  EXPECT_EQ(*enum_to_json(Data::make(EnumValue{list, 7})), Json(7u));
  EXPECT_EQ(*bitmask_to_json(Data::make(BitmaskValue{list, 3})), Json(3u));
  EXPECT_EQ(enum_to_json(Data::make(BitmaskValue{list, 3})).error().message, "expected enum");
  EXPECT_EQ(bitmask_to_json(Data::make(EnumValue{list, 3})).error().message, "expected bitmask");
}

}  // namespace
}  // namespace exec_graph_runner
