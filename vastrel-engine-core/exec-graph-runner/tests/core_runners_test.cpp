#include "exec_graph_runner/node/core_runners.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_node_context.hpp"

namespace exec_graph_runner::testing {
struct Point3 {
  double x = 0, y = 0, z = 0;
};
}  // namespace exec_graph_runner::testing

template <>
struct exec_graph_runner::ValueType<exec_graph_runner::testing::Point3> {
  using P = exec_graph_runner::testing::Point3;
  static constexpr std::string_view type_path = "exec_graph_runner::testing::Point3";
  static constexpr ReflectKind kind = ReflectKind::Struct;
  static constexpr std::array fields = {field<&P::x>("x"), field<&P::y>("y"), field<&P::z>("z")};
};

namespace exec_graph_runner {
namespace {

using testing::FakeRunContext;

TEST(SelectByCondition, PicksOneInputAndSharesIt) {
  NodeRunner runner = select_by_condition_runner();
  FakeRunContext ctx(3, 1);
  ctx.set_input(0, false);
  ctx.set_input(2, std::string("b"));  // "A" stays unset: only the chosen input is read
  ASSERT_TRUE((*runner)(ctx));
  EXPECT_EQ(ctx.outputs()[0].value(), ctx.inputs()[2].value()) << "the value was copied";
  EXPECT_EQ(ctx.inputs()[2].strong_count(), 2u);
  EXPECT_EQ(ctx.reads(), (std::vector<std::size_t>{0, 2}));

  ctx.set_input(0, true);
  ctx.set_input(1, int64_t{4});
  ASSERT_TRUE((*runner)(ctx));
  EXPECT_EQ(*ctx.output_as<int64_t>(0), 4);
  EXPECT_EQ(ctx.inputs()[2].strong_count(), 1u) << "the old output was not released";

  FakeRunContext unset_b(3, 1);
  unset_b.set_input(0, false);
  unset_b.set_input(1, 1.0);
  EXPECT_EQ((*runner)(unset_b).error().message, "input is not set");

  FakeRunContext not_bool(3, 1);
  not_bool.set_input(0, int64_t{1});
  EXPECT_EQ((*runner)(not_bool).error().message, "invalid input type");
}

TEST(DebugLog, EmitsTheDebugTextAtLevelZero) {
  NodeRunner runner = debug_log_runner();
  FakeRunContext ctx(1, 0);
  ctx.set_input(0, testing::Point3{1, 2, 3});
  ASSERT_TRUE((*runner)(ctx));
  ASSERT_EQ(ctx.messages().size(), 1u);
  EXPECT_EQ(ctx.messages()[0].first, ctx.inputs()[0].debug_text());
  EXPECT_EQ(ctx.messages()[0].first, "Point3 { x: 1.0, y: 2.0, z: 3.0 }");
  EXPECT_EQ(ctx.messages()[0].second, 0);

  FakeRunContext unset(1, 0);
  EXPECT_EQ((*runner)(unset).error().message, "input is not set");
  EXPECT_TRUE(unset.messages().empty());
}

TEST(Throw, FailsWithTheInputAsMessage) {
  NodeRunner runner = throw_runner();
  for (const std::string text : {"x", "", "Assertion failed"}) {
    FakeRunContext ctx(1, 0);
    ctx.set_input(0, text);
    Result<void> r = (*runner)(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), exec_graph_toolbox::Error(text));
  }
  FakeRunContext unset(1, 0);
  EXPECT_EQ((*runner)(unset).error().message, "input is not set");
}

TEST(MakeNone, StoresTheCapturedEmptyValue) {
  NodeRunner runner =
      make_none_runner([] { return Result<Data>(Data::make(std::optional<double>())); });
  FakeRunContext ctx(0, 1);
  ASSERT_TRUE((*runner)(ctx));
  const auto* none = ctx.output_as<std::optional<double>>(0);
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->has_value());

  NodeRunner failing =
      make_none_runner([] { return Result<Data>(exec_graph_toolbox::fail("no")); });
  FakeRunContext f(0, 1);
  EXPECT_EQ((*failing)(f).error().message, "no");
  EXPECT_TRUE(f.outputs()[0].is_null());

  FakeRunContext no_output(0, 0);
  EXPECT_EQ((*runner)(no_output).error().message, "invalid output index");
}

}  // namespace
}  // namespace exec_graph_runner
