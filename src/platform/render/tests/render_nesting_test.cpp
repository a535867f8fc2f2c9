// Nesting checks of outside JSON and XML text: the depth is bounded in one pass, whatever the
// depth, and text inside strings, comments and quoted attributes does not count.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/render/nesting.hpp"

namespace render {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string nested_json(std::size_t depth, std::string_view open = "[",
                        std::string_view close = "]") {
  return repeat(open, depth) + repeat(close, depth);
}

std::string nested_xml(std::size_t depth, std::string_view open = "<a>",
                       std::string_view close = "</a>") {
  return repeat(open, depth) + repeat(close, depth);
}

struct Case {
  const char* name;
  std::string text;
  std::string error;  // empty: accepted
};

template <class Check>
void expect_cases(const std::vector<Case>& cases, Check check) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();
    }
  }
}

TEST(Nesting, JsonDepthIsBoundedWithoutRecursion) {
  const std::vector<Case> cases = {
      {"at the limit", nested_json(kMaxJsonNesting), ""},
      {"one past the limit", nested_json(kMaxJsonNesting + 1),
       "JSON nests deeper than 128 levels at line 1"},
      {"100,000 deep", nested_json(100000), "JSON nests deeper than 128 levels at line 1"},
      {"objects", "{\"a\":" + repeat("{\"a\":", 200) + "1" + repeat("}", 201),
       "JSON nests deeper than 128 levels"},
      {"the line of the level", "{\n\"extras\":\n" + nested_json(300, "[\n", "]"),
       "JSON nests deeper than 128 levels at line 130"},
      {"brackets in strings", "[\"" + repeat("[{", 1000) + "\"]", ""},
      {"escaped quotes", "[\"\\\"" + repeat("[", 1000) + "\"]", ""},
      {"siblings are not depth", "[" + repeat("[[1]],", 10000) + "1]", ""},
      {"unbalanced text is left to the reader", "]]]" + nested_json(10), ""},
      {"unterminated string", "[[\"abc", ""},
      {"NUL bytes", std::string("[1\0 2]", 6), ""},
  };
  expect_cases(cases, [](std::string_view text) { return check_json_nesting(text); });
}

TEST(Nesting, JsonValuesAreCountedAndArrayElementsNamed) {
  const std::string text =
      R"({"meshes":[{"primitives":[{"a":1},{"b":[2,3]}],"extras":{"primitives":[4]}},)"
      R"({"primitives":[]}],"nodes":[5,"six",{}]})";
  std::vector<std::string> seen;
  auto checked = check_json_nesting(text, {}, [&](std::span<const std::string_view> names) {
    std::string path;
    for (auto n : names) path += std::string(path.empty() ? "" : "/") + std::string(n);
    seen.push_back(path);
    return std::expected<void, std::string>{};
  });
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"meshes", "meshes/primitives", "meshes/primitives",
                                            "meshes/primitives/b", "meshes/primitives/b",
                                            "meshes/extras/primitives", "meshes", "nodes", "nodes",
                                            "nodes"}));
  // 19 values in all; the walk stops at the first one past the budget.
  EXPECT_TRUE(check_json_nesting(text, {kMaxJsonNesting, 19}));
  auto over = check_json_nesting(text, {kMaxJsonNesting, 18});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "JSON holds more than 18 values at line 1");
  // An element's error stops the walk and is the result.
  auto refused = check_json_nesting(text, {}, [](std::span<const std::string_view> names) {
    if (names.size() == 1 && names[0] == "nodes")
      return std::expected<void, std::string>(std::unexpected("too many nodes"));
    return std::expected<void, std::string>{};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many nodes");
}

TEST(Nesting, XmlDepthIsBoundedWithoutRecursion) {
  const std::vector<Case> cases = {
      {"at the limit", nested_xml(kMaxXmlNesting), ""},
      {"one past the limit", nested_xml(kMaxXmlNesting + 1),
       "XML elements nest deeper than 256 levels at line 1"},
      {"60,000 deep", "<?xml version='1.0'?>\n<robot name='r'>\n" + nested_xml(60000) + "</robot>",
       "XML elements nest deeper than 256 levels at line 3"},
      {"attributes and white space", nested_xml(300, "<link name='a' >\n", "</link>"),
       "XML elements nest deeper than 256 levels at line 257"},
      {"empty elements do not nest", "<r>" + repeat("<a/><b x='1' />", 1000) + "</r>", ""},
      {"siblings are not depth", "<r>" + repeat("<a><b></b></a>", 1000) + "</r>", ""},
      {"comments", "<r><!--" + repeat("<a>", 1000) + "--></r>", ""},
      {"CDATA", "<r><![CDATA[" + repeat("<a>", 1000) + "]]></r>", ""},
      {"quoted '>' and '/>'", "<r>" + repeat("<a x='/>' y=\"a>b\">", 300) + "</r>",
       "XML elements nest deeper than 256 levels"},
      // One reader ends these at their first '>', so what follows counts.
      {"after a declaration", "<!DOCTYPE r \">" + nested_xml(300) + "\">\n<r/>",
       "XML elements nest deeper than 256 levels"},
      {"after an instruction", "<?pi >" + nested_xml(300) + "?><r/>",
       "XML elements nest deeper than 256 levels"},
      {"unterminated tag", "<r><a x='>", ""},
  };
  expect_cases(cases, [](std::string_view text) { return check_xml_nesting(text); });
}

}  // namespace
}  // namespace render
