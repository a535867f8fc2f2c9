#include "exec_graph_toolbox/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace exec_graph_toolbox {
namespace {

Json parse_ok(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error().message;
  return value ? *value : Json();
}

TEST(JsonParse, NumberKinds) {
  Json v = parse_ok("5");
  EXPECT_TRUE(v.is_number_unsigned());
  EXPECT_EQ(v.get<std::uint64_t>(), 5u);

  v = parse_ok("-5");
  EXPECT_TRUE(v.is_number_integer() && !v.is_number_unsigned());
  EXPECT_EQ(v.get<std::int64_t>(), -5);

  v = parse_ok("-0");
  ASSERT_TRUE(v.is_number_float());
  EXPECT_TRUE(std::signbit(v.get<double>()));

  v = parse_ok("18446744073709551615");
  ASSERT_TRUE(v.is_number_unsigned());
  EXPECT_EQ(v.get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());

  v = parse_ok("18446744073709551616");
  ASSERT_TRUE(v.is_number_float());
  EXPECT_EQ(v.get<double>(), 18446744073709551616.0);

  v = parse_ok("-9223372036854775808");
  ASSERT_TRUE(v.is_number_integer() && !v.is_number_unsigned());
  EXPECT_EQ(v.get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());

  v = parse_ok("-9223372036854775809");
  EXPECT_TRUE(v.is_number_float());

  for (const char* text : {"1.0", "1e2", "1E+2", "-2.5e-3", "0.5"}) {
    EXPECT_TRUE(parse_ok(text).is_number_float()) << text;
  }
  EXPECT_EQ(parse_ok("1e-400").get<double>(), 0.0);  // underflow is zero, not an error
}

TEST(JsonParse, RepeatedKeyKeepsLaterValueAtFirstPlace) {
  Json v = parse_ok(R"({"a":1,"b":2,"a":3})");
  ASSERT_EQ(v.size(), 2u);
  auto it = v.begin();
  EXPECT_EQ(it.key(), "a");
  EXPECT_EQ(it.value(), 3);
  ++it;
  EXPECT_EQ(it.key(), "b");
  EXPECT_EQ(write_json(v), R"({"a":3,"b":2})");

  // Large objects use a key index; same rule.
  std::string text = "{";
  for (int k = 0; k < 40; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  text += R"("k3":"late","k39":"last"})";
  v = parse_ok(text);
  ASSERT_EQ(v.size(), 40u);
  EXPECT_EQ(v["k3"], "late");
  EXPECT_EQ(v["k39"], "last");
  EXPECT_EQ(std::next(v.begin(), 3).key(), "k3");

  // Each nested object keeps its own members, and keys repeat only within one object.
  v = parse_ok(R"({"a":{"a":1,"b":{"a":2}},"b":[{"a":3},{"b":4,"b":5},{}],"a":{"c":{"d":[{"e":6}]}}})");
  EXPECT_EQ(write_json(v), R"({"a":{"c":{"d":[{"e":6}]}},"b":[{"a":3},{"b":5},{}]})");
}

TEST(JsonParse, KeepRepeatedKeysModeKeepsEveryMember) {
  auto v = parse_json_keep_repeated_keys(R"({"a":1,"b":{"x":1,"x":2},"a":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 3u);
  merge_repeated_keys(*v);
  EXPECT_EQ(write_json(*v), R"({"a":3,"b":{"x":2}})");
}

TEST(JsonParse, NestingLimit) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parse_json(nested(127, '[', ']')).has_value());
  auto too_deep = parse_json(nested(128, '[', ']'));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (int k = 0; k < 127; ++k) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse_json(objects).has_value());
  EXPECT_FALSE(parse_json("[" + objects + "]").has_value());
  // Siblings do not add up.
  EXPECT_TRUE(
      parse_json("[" + nested(126, '[', ']') + "," + nested(126, '[', ']') + "]").has_value());
}

TEST(JsonParse, OnlyWhitespaceAfterTheValue) {
  EXPECT_TRUE(parse_json(" {} \t\r\n ").has_value());
  for (const char* text : {"{} x", "1 2", "[] []", "null,", "{}\u00a0"}) {
    auto v = parse_json(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_NE(v.error().message.find("trailing characters"), std::string::npos) << text;
  }
}

struct ErrorCase {
  const char* text;
  const char* message;
};

TEST(JsonParse, ErrorMessagesNameReasonLineAndColumn) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      {"[1,\n2,\n", "EOF while parsing a value at line 3 column 0"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
    EXPECT_TRUE(v.error().backtrace.empty());
  }
}

TEST(JsonParse, StringsAndEscapes) {
  EXPECT_EQ(parse_ok(R"("a\"b\\c\/\b\f\n\r\t")").get<std::string>(), "a\"b\\c/\b\f\n\r\t");
  EXPECT_EQ(parse_ok(R"("\u00e9\ud83d\ude00")").get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(parse_ok("\"h\xc3\xa9\"").get<std::string>(), "h\xc3\xa9");
  EXPECT_EQ(parse_ok(R"("\u0000")").get<std::string>(), std::string(1, '\0'));
}

struct FloatCase {
  double value;
  const char* text;
};

TEST(JsonWrite, FloatsShortestWithFraction) {
  const FloatCase cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e300, "1e300"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {0.00001, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(Json(c.value)), c.text);
    EXPECT_EQ(format_f64(c.value), c.text);
  }
  EXPECT_EQ(write_json(Json(std::nan(""))), "null");
  EXPECT_EQ(write_json(Json(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWrite, DebugQuotedText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\0", 1), R"("\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},
  };
  for (const auto& [text, quoted] : cases) {
    std::string out = "<";
    debug_quoted_to(text, out);
    EXPECT_EQ(out, "<" + std::string(quoted)) << quoted;
  }
}

TEST(JsonWrite, StringEscapes) {
  std::string out = "<";
  write_json_string_to("a\"\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", out);
  EXPECT_EQ(out, "<\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
  EXPECT_EQ(out.substr(1), write_json(Json("a\"\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9")));
}

TEST(JsonWrite, FloatsReadBackExactly) {
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = write_json(Json(d));
    auto back = parse_json(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_TRUE(back->is_number_float()) << text;
    ASSERT_EQ(std::memcmp(&d, &back->get_ref<const double&>(), sizeof d), 0) << text;
  }
}

TEST(JsonWrite, CompactKeepsOrderAndEscapes) {
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = Json::array({-3, std::uint64_t{18446744073709551615u}, true, nullptr, 2.0});
  v["s"] = std::string("q\"b\\s\n\t\x01\x1f/\x7f\xc3\xa9");
  EXPECT_EQ(write_json(v),
            "{\"z\":1,\"a\":[-3,18446744073709551615,true,null,2.0],"
            "\"s\":\"q\\\"b\\\\s\\n\\t\\u0001\\u001f/\x7f\xc3\xa9\"}");
  EXPECT_EQ(write_json(Json::object()), "{}");
  EXPECT_EQ(write_json(Json::array()), "[]");
}

TEST(JsonWrite, TextRoundTrips) {
  const char* text =
      R"({"vastrelVersion":"0.6.0","operations":[{"NodeMove":{"id":"n1","position":[100.0,-0.5]}},)"
      R"({"SetGraphType":"world"}],"e":{},"u":"\u00e9"})";
  std::string expected = text;
  expected.replace(expected.find("\\u00e9"), 6, "\xc3\xa9");
  EXPECT_EQ(write_json(parse_ok(text)), expected);
  EXPECT_EQ(write_json(parse_ok(" [ 1 , 2.50 , -0 , 1E3 ] ")), "[1,2.5,-0.0,1000.0]");
}

TEST(JsonParse, MangledTextNeverCrashesAndWhatParsesRewritesStably) {
  const std::string seed =
      R"({"a":[1,-2,3.5e-3,"x\u00e9\n",{"b":null,"c":[true,false]}],"d":{"e":"\ud83d\ude00"}})";
  std::mt19937 rng(11);
  const char alphabet[] = "{}[]\",:-+.eE0123456789\\u \tnulltruefalse\xc3\xa9\xff";
  for (int round = 0; round < 5000; ++round) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      std::size_t at = rng() % (text.size() + 1);
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    auto value = parse_json(text);
    if (!value) {
      EXPECT_NE(value.error().message.find(" at line "), std::string::npos) << text;
      continue;
    }
    std::string once = write_json(*value);
    auto again = parse_json(once);
    ASSERT_TRUE(again.has_value()) << once;
    EXPECT_EQ(write_json(*again), once);
  }
}

}  // namespace
}  // namespace exec_graph_toolbox
