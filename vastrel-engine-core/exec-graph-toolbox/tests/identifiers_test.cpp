#include "exec_graph_toolbox/identifiers.hpp"

#include <gtest/gtest.h>

namespace exec_graph_toolbox {
namespace {

TEST(ValidateIdentifier, AcceptsAsciiWordCharactersOnly) {
  EXPECT_TRUE(validate_identifier("Az09_-"));
  EXPECT_EQ(validate_identifier("").error(), IdentifierError::Empty);
  for (std::string_view bad : {"a b", "caf\xc3\xa9", "a/b", "a::b", "a.b"}) {
    ASSERT_FALSE(validate_identifier(bad)) << bad;
    EXPECT_EQ(validate_identifier(bad).error(), IdentifierError::InvalidCharacter) << bad;
  }
  EXPECT_EQ(identifier_error_text(IdentifierError::Empty), "identifier cannot be empty");
  EXPECT_EQ(identifier_error_text(IdentifierError::InvalidCharacter),
            "identifier can only contain A-Z, a-z, 0-9, `_` and `-`");
}

TEST(ValidateTypeName, SegmentsJoinedBySlash) {
  EXPECT_TRUE(validate_type_name("vec3"));
  EXPECT_TRUE(validate_type_name("pkg/Type"));
  EXPECT_TRUE(validate_type_name("wildcard/2"));
  for (std::string_view empty : {"", "pkg/", "/pkg", "a//b"}) {
    ASSERT_FALSE(validate_type_name(empty)) << empty;
    EXPECT_EQ(validate_type_name(empty).error(), IdentifierError::Empty) << empty;
  }
  EXPECT_EQ(validate_type_name("array<f64>").error(), IdentifierError::InvalidCharacter);
  // Pieces are examined in order: the bad character comes before the empty piece.
  EXPECT_EQ(validate_type_name("a b//").error(), IdentifierError::InvalidCharacter);
}

TEST(ParseDataType, ReadsAndWritesBack) {
  struct Case {
    std::string_view text;
    DataTypeRef expected;
    std::string_view written;
  };
  const Case cases[] = {
      {"f64", TypeRefData{"f64", PinContainer::Single}, "f64"},
      {"array<vec3>", TypeRefData{"vec3", PinContainer::Array}, "array<vec3>"},
      {"option<wildcard/3>", TypeRefWildcard{PinContainer::Option, 3}, "option<wildcard/3>"},
      {"wildcard", TypeRefWildcard{PinContainer::Single, 0}, "wildcard/0"},
      {"wildcard/255", TypeRefWildcard{PinContainer::Single, 255}, "wildcard/255"},
      {"wildcard/07", TypeRefWildcard{PinContainer::Single, 7}, "wildcard/7"},
      {"flow", TypeRefFlow{}, "flow"},
      {"float", TypeRefData{"f64", PinContainer::Single}, "f64"},
      {"array<float>", TypeRefData{"f64", PinContainer::Array}, "array<f64>"},
      {"integer", TypeRefData{"i64", PinContainer::Single}, "i64"},
      {"f64<x", TypeRefData{"f64", PinContainer::Single}, "f64"},
      {"pkg/Type", TypeRefData{"pkg/Type", PinContainer::Single}, "pkg/Type"},
      {"Flow", TypeRefData{"Flow", PinContainer::Single}, "Flow"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_data_type(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
    EXPECT_EQ(data_type_name(*parsed), c.written) << c.text;
  }
}

TEST(ParseDataType, RefusalsCarryTheWholeText) {
  for (std::string_view bad :
       {"wildcard/256", "option<flow>", "array<flow>", "list<f64>", "", "array<option<f64>>",
        "array<>", "<f64>", "wildcard/x", "wildcard/-1", "a b", "f64/"}) {
    auto parsed = parse_data_type(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), "invalid data type: " + std::string(bad));
  }
}

TEST(TypeNameError, Texts) {
  EXPECT_EQ(type_name_error_text(TypeNameError::UnexpectedFlow), "unexpected flow");
  EXPECT_EQ(type_name_error_text(TypeNameError::UnexpectedWildcard), "unexpected wildcard");
  EXPECT_EQ(type_name_error_text(TypeNameError::InvalidContainer), "invalid container");
}

TEST(ParseVersion, PacksAsComparableNumber) {
  EXPECT_EQ(parse_version("0.6.0"), 0x60000u);
  EXPECT_EQ(parse_version("1.2.3.4"), 0x01020304u);
  EXPECT_EQ(parse_version("0.7.1.2"), 0x70102u);
  EXPECT_EQ(parse_version("+1.+2.+3"), 0x01020300u);
  EXPECT_EQ(parse_version("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_LT(*parse_version("0.5.0"), *parse_version("0.6.0"));
}

TEST(ParseVersion, Errors) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  const Case cases[] = {
      {"0.6", "invalid version string"},
      {"1.2.3.4.5", "invalid version string"},
      {"", "invalid version string"},
      {"0.6.0.", "invalid build version: "},
      {"0.256.0", "invalid minor version: 256"},
      {"0.-1.0", "invalid minor version: -1"},
      {"x.1.0", "invalid major version: x"},
      {"0.1. 2", "invalid patch version:  2"},
      {"0.+.0", "invalid minor version: +"},
      {"0..0", "invalid minor version: "},
      {"1.x.y", "invalid minor version: x"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_version(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace exec_graph_toolbox
