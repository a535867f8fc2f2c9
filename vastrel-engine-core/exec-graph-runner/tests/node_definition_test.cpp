#include "exec_graph_runner/node/node_definition.hpp"

#include <gtest/gtest.h>

#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "fake_node_context.hpp"

namespace exec_graph_runner {
namespace {

// A macro boundary definition, as "macro/entry" has.
class EntryDef final : public NodeDefOf<EntryDef> {
 public:
  Signature signature(const Registry&) const override { return {}; }
  NodeDefKind kind() const override { return NodeDefKind::MacroEntry; }
  Result<NodeInstance> build(BuildContext&) const override { unreachable_node_build(); }
};

class PlainDef final : public NodeDefOf<PlainDef> {
 public:
  Signature signature(const Registry&) const override { return {}; }
  Result<NodeInstance> build(BuildContext&) const override {
    return node_instance::Sync{make_node_runner([](RunContext&) { return Result<void>{}; }),
                               {std::nullopt, std::string("loop")}};
  }
};

struct CountingTask final : NodeTask {
  explicit CountingTask(int* drops) : drops(drops) {}
  ~CountingTask() override { ++*drops; }
  int* drops;
};

TEST(NodeDefinition, KindsAndIdentifiers) {
  EXPECT_EQ(static_cast<int>(NodeDefKind::MacroEntry), 0);
  EXPECT_EQ(static_cast<int>(NodeDefKind::MacroExit), 1);
  EXPECT_EQ(static_cast<int>(NodeDefKind::Regular), 2);
  const EntryDef entry;
  const PlainDef plain;
  EXPECT_EQ(entry.kind(), NodeDefKind::MacroEntry);
  EXPECT_EQ(plain.kind(), NodeDefKind::Regular);
  EXPECT_FALSE(entry.type_id() == plain.type_id());
  EXPECT_EQ(plain.type_id(), PlainDef().type_id());
}

TEST(NodeDefinition, InstanceVariantsInOrder) {
  EXPECT_EQ(NodeInstance(node_instance::EventEntry{}).index(), 0u);
  EXPECT_EQ(NodeInstance(node_instance::FunctionEntry{}).index(), 1u);
  EXPECT_EQ(sync_instance(nullptr).index(), 2u);
  EXPECT_EQ(NodeInstance(node_instance::Async{}).index(), 3u);
  int drops = 0;
  {
    NodeInstance task = node_instance::Task{std::make_unique<CountingTask>(&drops)};
    EXPECT_EQ(task.index(), 4u);
  }
  EXPECT_EQ(drops, 1);

  // Memory requests keep their order: unnamed, then named.
  const PlainDef plain;
  testing::FakeBuildContext context{SharedRegistry()};
  Result<NodeInstance> built = plain.build(context);
  ASSERT_TRUE(built);
  const auto& sync = std::get<node_instance::Sync>(*built);
  ASSERT_EQ(sync.memory.size(), 2u);
  EXPECT_FALSE(sync.memory[0].has_value());
  EXPECT_EQ(sync.memory[1], std::optional<std::string>("loop"));
  EXPECT_EQ(sync.runner.use_count(), 1);
}

// A runner's direct form runs the same body, with the state it captured, for as long as any
// copy of the runner lives; a bare shared callable offers none.
TEST(NodeDefinition, RunnerDirectFormRunsTheSameBody) {
  auto counter = std::make_shared<int>(0);
  NodeRunner runner = make_node_runner([counter](RunContext& ctx) -> Result<void> {
    ++*counter;
    return ctx.set_output(0, Data::make_inline<std::int64_t>(*counter));
  });
  FastRun fast = fast_run_of(runner);
  ASSERT_NE(fast.call, nullptr);
  NodeRunner kept = runner;
  runner.reset();
  testing::FakeRunContext ctx(0, 1);
  ASSERT_TRUE((*kept)(ctx));
  ASSERT_TRUE(fast.call(fast.bound, ctx));
  EXPECT_EQ(*counter, 2);
  EXPECT_EQ(*ctx.outputs()[0].downcast_ref<std::int64_t>(), 2);

  NodeRunner bare =
      std::make_shared<const NodeRunnerFn>([](RunContext&) { return Result<void>{}; });
  EXPECT_EQ(fast_run_of(bare).call, nullptr);
}

// The graph runner calls every synchronous node one way: the call `runner_call_of` gives runs
// the runner's own body whichever form it offers, and never a kernel's bound in its place.
TEST(NodeDefinition, RunnerCallRunsTheRunnerInEveryForm) {
  auto counter = std::make_shared<int>(0);
  auto count = [counter](RunContext& ctx) -> Result<void> {
    ++*counter;
    return ctx.set_output(0, Data::make_inline<std::int64_t>(*counter));
  };
  // Kernels offered without a direct form: only a shortcut of the general one, so dropped.
  static const int kernel_bound = 7;
  const FastRun kernels_only{nullptr, &kernel_bound,
                             [](const void*, const Data* const*, std::size_t, Data*,
                                std::size_t) { return true; }};
  struct Case {
    const char* name;
    NodeRunner runner;
    int expected_count;  // 0: the call does nothing and writes no output
  };
  const Case cases[] = {
      {"direct form", make_node_runner(count), 1},
      {"bare callable", std::make_shared<const NodeRunnerFn>(count), 1},
      {"kernels without a direct form",
       std::make_shared<const NodeRunnerFn>(NodeRunnerFn(count), kernels_only), 1},
      {"no runner", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *counter = 0;
    const FastRun call = runner_call_of(c.runner);
    ASSERT_NE(call.call, nullptr);
    testing::FakeRunContext ctx(0, 1);
    ASSERT_TRUE(call.call(call.bound, ctx));
    EXPECT_EQ(*counter, c.expected_count);
    if (c.expected_count == 0) {
      EXPECT_TRUE(ctx.outputs()[0].is_null());
      continue;
    }
    EXPECT_EQ(*ctx.outputs()[0].downcast_ref<std::int64_t>(), c.expected_count);
    if (c.runner->fast().call == nullptr) {
      EXPECT_EQ(call.kernel, nullptr);
    }
  }
}

TEST(NodeDefinitionDeathTest, MacroBoundaryBuildStops) {
  const EntryDef entry;
  testing::FakeBuildContext context{SharedRegistry()};
  EXPECT_DEATH((void)entry.build(context), "internal error: entered unreachable code");
}

}  // namespace
}  // namespace exec_graph_runner
