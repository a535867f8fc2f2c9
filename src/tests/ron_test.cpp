#include "platform/common/ron.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Ron, RoundTripsCompactText) {
  // Text that must read and then write back unchanged in compact form.
  const char* cases[] = {
      "(show_toasts:true,console_rect:(min:(x:100.0,y:100.0),max:(x:500.0,y:300.0)),"
      "show_right_panel:true,ui_opacity:1.0)",
      "()",
      "[1,-2,3]",
      "[]",
      "(1,\"a\\\"b\",'c')",
      "{\"k\":Some(1.5),\"n\":None}",
      "(v:Scene,w:[0.1,2.5e-08])",
      "(s:\"tab\\tnew\\nline\")",
      "(x:inf,y:-inf)",
      R"(('\'','"','\\',"q\"'\u{1}"))",
  };
  for (const char* text : cases) {
    auto v = ron::parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(ron::write(*v), text);
  }
}

TEST(Ron, ReadsWhitespaceCommentsNamesAndTrailingCommas) {
  auto v = ron::parse(
      "// settings\n EditorSettings( /* block /* nested */ */ a : 1 , b: r#type , "
      "c: Point(x: 1_000, y: 2.), d: [1, 2,], e: \"\\u{e9}\", )\n");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->text, "EditorSettings");
  EXPECT_EQ(v->field("a")->integer, 1);
  EXPECT_EQ(v->field("b")->text, "type");
  EXPECT_EQ(v->field("c")->field("x")->integer, 1000);
  EXPECT_EQ(v->field("c")->field("y")->number, 2.0);
  EXPECT_EQ(v->field("d")->items.size(), 2u);
  EXPECT_EQ(v->field("e")->text, "\xc3\xa9");
  EXPECT_EQ(ron::write(*v, {.type_names = true}),
            "EditorSettings(a:1,b:type,c:Point(x:1000,y:2.0),d:[1,2],e:\"\xc3\xa9\")");
}

TEST(Ron, WritesFloatsShortestAndPretty) {
  EXPECT_EQ(ron::write(ron::Value::of_f32(0.1f)), "0.1");
  EXPECT_EQ(ron::write(ron::Value::of_f64(0.1f)), "0.10000000149011612");
  EXPECT_EQ(ron::write(ron::Value::of_f32(-3.0f)), "-3.0");
  EXPECT_TRUE(std::isnan(ron::parse(ron::write(ron::Value::of_f32(NAN)))->number));
  const auto v = ron::Value::record(
      {{"a", ron::Value::of_bool(true)}, {"b", ron::Value::list({ron::Value::of_int(1)})}});
  EXPECT_EQ(ron::write(v, {.pretty = true}), "(\n    a: true,\n    b: [\n        1,\n    ],\n)");
  EXPECT_EQ(ron::parse(ron::write(v, {.pretty = true})).value(), v);
}

TEST(Ron, RefusesBrokenText) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "1:1: unexpected end of input"},
      {"(a:1", "1:5: expected `,` or `)` in a struct"},
      {"(a:1)x", "1:6: trailing characters"},
      {"(a 1)", "1:4: expected `,` or `)` in a tuple"},
      {"\"abc", "unterminated string"},
      {"\"\\q\"", "invalid escape"},
      {"\"\\u{d800}\"", "invalid escape"},
      {"(a:\n  @)", "2:3: unexpected character `@`"},
      {"99999999999999999999", "integer out of range"},
      {"1.2.3", "invalid number"},
      {"/* open", "unclosed block comment"},
      {"''", "empty char literal"},
      {"{1 2}", "expected `:` after a map key"},
  };
  for (const auto& c : cases) {
    auto v = ron::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_NE(v.error().find(c.error), std::string::npos) << c.text << " -> " << v.error();
  }
  // Deep nesting is refused, not followed until the stack runs out.
  EXPECT_FALSE(ron::parse(std::string(100000, '[')));
}

TEST(Ron, RecordReaderWantsEveryFieldOnce) {
  const struct {
    const char* text;
    const char* error;  // empty: reads
  } cases[] = {
      {"(a:true,b:1.5)", ""},
      {"(b:2,a:false,extra:[1])", ""},
      {"(a:true)", "missing field `b`"},
      {"(a:true,b:1.0,a:false)", "duplicate field `a`"},
      {"(a:1,b:1.0)", "invalid type: the integer `1`, expected a boolean"},
      {"(a:true,b:\"x\")", "invalid type: the string \"x\", expected f32"},
      {"[true,1.0]", "invalid type: a sequence, expected struct S"},
  };
  for (const auto& c : cases) {
    auto v = ron::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    ron::RecordReader r(*v, "struct S");
    r.boolean("a");
    r.f32("b");
    const auto done = r.finish();
    if (*c.error == '\0') {
      EXPECT_TRUE(done) << c.text << ": " << done.error();
    } else {
      ASSERT_FALSE(done) << c.text;
      EXPECT_EQ(done.error(), c.error) << c.text;
    }
  }
}

}  // namespace
