#include <gtest/gtest.h>

#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_toolbox {
namespace {

TEST(SplitPath, CutsAtEveryDoubleColon) {
  struct Case {
    std::string_view path;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"a::b::c", {"a", "b", "c"}}, {"a", {"a"}},     {"a::", {"a", ""}},
      {"::", {"", ""}},             {"a:b", {"a:b"}}, {"", {""}},
  };
  for (const auto& c : cases) {
    auto trace = split_path(c.path);
    ASSERT_EQ(trace.size(), c.names.size()) << c.path;
    for (size_t i = 0; i < trace.size(); ++i) {
      EXPECT_EQ(trace[i].name, c.names[i]) << c.path;
      EXPECT_FALSE(trace[i].pin.has_value()) << c.path;
    }
  }
}

TEST(ErrorDisplay, WritesMessageThenIndentedFrames) {
  EXPECT_EQ(error_fmt(Error("input not found", split_path_with("mission::lift", "speed", true))),
            "Error: input not found\n  mission\n  lift in@speed\n");
  EXPECT_EQ(error_fmt(Error("bad", split_path_with("outer::inner", "value", false))),
            "Error: bad\n  outer\n  inner out@value\n");
  EXPECT_EQ(error_fmt(Error("plain")), "Error: plain\n");
  EXPECT_EQ(error_fmt(error_at_input("x", "", "p")), "Error: x\n   in@p\n");
  // Line feeds inside the message are left alone.
  EXPECT_EQ(error_fmt(error_at_path("a\nb", "n")), "Error: a\nb\n  n\n");
}

TEST(StackTraceText, JoinsFramesWithoutIndent) {
  EXPECT_EQ(stack_trace_text({}), "");
  EXPECT_EQ(stack_trace_text(split_path_with("m::add", "A", true)), "m\nadd in@A");
  EXPECT_EQ(stack_trace_text(split_path_with("n", "B", false)), "n out@B");
}

TEST(ErrorConstructors, CarryNoTraceForParseErrors) {
  EXPECT_EQ(error_from_type_name("foo"), Error("invalid data type: foo"));
  EXPECT_TRUE(error_from_json("missing field `x`").backtrace.empty());
  EXPECT_EQ(error_debug(error_at_input("m", "a", "p")),
            "Error { message: \"m\", backtrace: StackTrace([(\"a\", Some(In(\"p\")))]) }");
}

}  // namespace
}  // namespace exec_graph_toolbox
