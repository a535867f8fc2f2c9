// Serialised forms of the value types: reading and writing JSON for the single,
// optional and array forms, with the reader's messages.

#include <gtest/gtest.h>

#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_runner/values/text.hpp"
#include "exec_graph_runner/values/uuid.hpp"
#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_runner {
namespace {

using exec_graph_toolbox::parse_json;
using exec_graph_toolbox::write_json;

Json parse(std::string_view text) {
  auto j = parse_json(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// Reads `input` as T and writes the result back as compact JSON, or returns
// the error message.
template <class T>
std::string read_write(std::string_view input) {
  Result<Data> value = deserialize_value<T>(parse(input));
  if (!value) return "error: " + value.error().message;
  if (!value->template is<T>()) return "wrong type";
  Result<Json> out = serialize_value<T>(*value);
  if (!out) return "write error: " + out.error().message;
  return write_json(*out);
}

struct Case {
  std::string_view input;
  std::string_view expected;  // JSON written back, or "error: <message>"
};

template <class T>
void run_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(read_write<T>(c.input), c.expected)
        << type_table<T>()->type_path() << " <- " << c.input;
  }
}

TEST(ValueJson, Integers) {
  run_cases<std::uint8_t>({
      {"255", "255"},
      {"0", "0"},
      {"256", "error: invalid value: integer `256`, expected u8"},
      {"-1", "error: invalid value: integer `-1`, expected u8"},
      {"1.0", "error: invalid type: floating point `1.0`, expected u8"},
      {"\"1\"", "error: invalid type: string \"1\", expected u8"},
      {"null", "error: invalid type: null, expected u8"},
  });
  run_cases<std::int8_t>(
      {{"-128", "-128"}, {"128", "error: invalid value: integer `128`, expected i8"}});
  run_cases<std::uint16_t>(
      {{"65535", "65535"}, {"65536", "error: invalid value: integer `65536`, expected u16"}});
  run_cases<std::int16_t>({{"-32769", "error: invalid value: integer `-32769`, expected i16"}});
  run_cases<std::uint32_t>({{"4294967295", "4294967295"}});
  run_cases<std::int32_t>({{"-2147483648", "-2147483648"},
                           {"true", "error: invalid type: boolean `true`, expected i32"}});
  run_cases<std::uint64_t>({
      {"18446744073709551615", "18446744073709551615"},
      {"-5", "error: invalid value: integer `-5`, expected u64"},
  });
  run_cases<std::int64_t>({
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"18446744073709551615",
       "error: invalid value: integer `18446744073709551615`, expected i64"},
  });
  run_cases<u128>({
      {"18446744073709551615", "18446744073709551615"},
      {"-1", "error: invalid value: integer `-1`, expected u128"},
      {"[]", "error: invalid type: sequence, expected u128"},
  });
  // Unsigned JSON integers are zero-extended into i128, so they read back.
  run_cases<i128>({
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0.5", "error: invalid type: floating point `0.5`, expected i128"},
  });
}

TEST(ValueJson, Floats) {
  run_cases<double>({
      {"3", "3.0"},
      {"-2", "-2.0"},
      {"0.1", "0.1"},
      {"null", "error: invalid type: null, expected f64"},
      {"\"1\"", "error: invalid type: string \"1\", expected f64"},
  });
  run_cases<float>({
      {"16777217", "16777216.0"},
      {"0.5", "0.5"},
      {"0.1", "0.10000000149011612"},
      {"{}", "error: invalid type: map, expected f32"},
  });
  // Non-finite values are written as null, which reads back only as an empty option.
  EXPECT_EQ(write_json(*serialize_value<double>(Data::make(std::nan("")))), "null");
  EXPECT_EQ(write_json(*serialize_value<float>(Data::make(-INFINITY))), "null");
  Result<Data> back = deserialize_value<std::optional<double>>(Json(nullptr));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->downcast_ref<std::optional<double>>()->has_value());
}

TEST(ValueJson, BooleansAndStrings) {
  run_cases<bool>({
      {"true", "true"},
      {"\"true\"", "error: invalid type: string \"true\", expected a boolean"},
      {"1", "error: invalid type: integer `1`, expected a boolean"},
  });
  run_cases<std::string>(
      {{"\"\"", "\"\""}, {"5", "error: invalid type: integer `5`, expected a string"}});
  run_cases<Text>({
      {"\"\"", "\"\""},
      {"\"  two\\nlines \"", "\"  two\\nlines \""},
      {"5", "error: invalid type: integer `5`, expected a string"},
      {"[\"a\"]", "error: invalid type: sequence, expected a string"},
  });
  Result<Data> text = deserialize_value<Text>(parse("\" keep\\n \""));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->downcast_ref<Text>()->value, " keep\n ");
}

TEST(ValueJson, Uuids) {
  const std::string_view canonical = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";
  run_cases<Uuid>({
      {canonical, canonical},
      {"\"67e5504410b1426f9247bb680e5fe0c8\"", canonical},
      {"\"{67e55044-10b1-426f-9247-bb680e5fe0c8}\"", canonical},
      {"\"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\"", canonical},
      {"\"67E55044-10B1-426F-9247-BB680E5FE0C8\"", canonical},
      {"\"00000000-0000-0000-0000-000000000000\"", "\"00000000-0000-0000-0000-000000000000\""},
      {"5", "error: invalid type: integer `5`, expected a UUID string"},
  });
  std::string bad = read_write<Uuid>("\"67e55044-10b1-426f-9247-bb680e5fe0cz\"");
  EXPECT_TRUE(bad.starts_with("error: UUID parsing failed: invalid character")) << bad;
}

TEST(ValueJson, OptionForms) {
  run_cases<std::optional<std::uint8_t>>({
      {"null", "null"},
      {"7", "7"},
      {"300", "error: invalid value: integer `300`, expected u8"},
  });
  run_cases<std::optional<Text>>({{"null", "null"}, {"\"x\"", "\"x\""}});
  run_cases<std::optional<Uuid>>({{"null", "null"}});
  EXPECT_EQ(read_write<std::optional<Uuid>>("\"nope\""), read_write<Uuid>("\"nope\""));
}

TEST(ValueJson, ArrayForms) {
  run_cases<std::vector<std::uint8_t>>({
      {"[]", "[]"},
      {"[1,2,3]", "[1,2,3]"},
      {"[1,2,300]", "error: invalid value: integer `300`, expected u8"},
      {"5", "error: invalid type: integer `5`, expected a sequence"},
      {"\"abc\"", "error: invalid type: string \"abc\", expected a sequence"},
  });
  run_cases<std::vector<Text>>({{"[\"a\",\"\"]", "[\"a\",\"\"]"},
                                {"null", "error: invalid type: null, expected a sequence"}});
  run_cases<std::vector<double>>({{"[1,2.5]", "[1.0,2.5]"}});
  run_cases<std::vector<bool>>({{"[true,false]", "[true,false]"}});
}

TEST(ValueJson, WritingChecksTheExactForm) {
  EXPECT_EQ(serialize_value<std::string>(Data::make(Text{"a"})).error().message, "wrong data type");
  EXPECT_EQ(serialize_value<std::uint16_t>(Data::make(std::uint8_t{1})).error().message,
            "wrong data type");
  EXPECT_EQ(serialize_value<std::optional<Text>>(Data::make(Text{"a"})).error().message,
            "wrong data type");
  // A dynamic mirror has no concrete form.
  EXPECT_EQ(serialize_value<Text>(Data::make(Text{"a"}).ref().clone_value()).error().message,
            "wrong data type");
  EXPECT_EQ(serialize_value<Text>(DataRef{}).error().message, "wrong data type");
  // The table-driven path behaves alike.
  EXPECT_EQ(serialize_with(type_table<std::string>(), Data::make(Text{"a"})).error().message,
            "wrong data type");
  EXPECT_EQ(write_json(*serialize_with(type_table<Text>(), Data::make(Text{"a"}))), "\"a\"");
  Result<Data> read = deserialize_with(type_table<std::vector<std::int64_t>>(), parse("[-1]"));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->is<std::vector<std::int64_t>>());
}

TEST(ValueJson, WideIntegersOutsideTheJsonRangeFailToSerialize) {
  const u128 max64 = ~std::uint64_t{0};
  EXPECT_EQ(write_json(*serialize_value<u128>(Data::make(max64))), "18446744073709551615");
  EXPECT_EQ(serialize_value<u128>(Data::make(max64 + 1)).error().message, "failed to serialize");
  const i128 min64 = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(write_json(*serialize_value<i128>(Data::make(min64))), "-9223372036854775808");
  EXPECT_EQ(serialize_value<i128>(Data::make(min64 - 1)).error().message, "failed to serialize");
  EXPECT_EQ(write_json(*serialize_value<i128>(Data::make(static_cast<i128>(max64)))),
            "18446744073709551615");
  EXPECT_EQ(serialize_value<i128>(Data::make(static_cast<i128>(max64) + 1)).error().message,
            "failed to serialize");
  // Inside an array the first failing element fails the whole write.
  EXPECT_EQ(serialize_value<std::vector<u128>>(Data::make(std::vector<u128>{1, max64 + 1}))
                .error()
                .message,
            "failed to serialize");
}

}  // namespace
}  // namespace exec_graph_runner
