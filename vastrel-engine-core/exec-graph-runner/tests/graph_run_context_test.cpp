// The graph run context's operations on a real state, typed resource access, and the
// asynchronous snapshot.

#include <gtest/gtest.h>

#include "graph_test_support.hpp"

namespace exec_graph_runner::graph_testing {
namespace {

using Json = nlohmann::ordered_json;

struct ContextFixture {
  Fixture fx = make_fixture();
  std::optional<Graph> graph;
  std::optional<GraphState> state;
  NextFlow next_flow;
  std::vector<FlowTarget> outflows{FlowTarget{NodeKey{5, 1}, 2}, FlowTarget{}};
  std::vector<MemoryKey> memory{MemoryKey{1, 1}};

  ContextFixture() {
    Doc doc;
    doc.node("start", "event/on_start", {}, {sock("exec", "flow")});
    auto loaded = load(fx, std::move(doc));
    if (!loaded) ADD_FAILURE() << tb::error_fmt(loaded.error());
    graph.emplace(std::move(*loaded));
    state.emplace(*graph);
    // Two inputs (one empty, one f64) then one output slot.
    state->values.push_back(Data());
    state->values.push_back(Data::make<double>(1.5));
    state->values.push_back(Data());
  }
  GraphRunContext context(std::uint64_t pin = 0) {
    return GraphRunContext(NodeKey{3, 1}, pin, outflows, memory, *state, next_flow, 0, 2, 2, 3);
  }
};

TEST(GraphRunContext, InputChecksRunInOrderIndexPresenceType) {
  ContextFixture f;
  GraphRunContext ctx = f.context();
  EXPECT_EQ(ctx.input(2).error().message, "invalid input index");
  EXPECT_EQ(ctx.input_as<double>(0).error().message, "input is not set");
  EXPECT_EQ(ctx.input_as<std::int64_t>(1).error().message, "invalid input type");
  ASSERT_TRUE(ctx.input_as<double>(1));
  EXPECT_EQ(**ctx.input_as<double>(1), 1.5);
  EXPECT_EQ(ctx.inputs().size(), 2u);
}

TEST(GraphRunContext, OutputsReleaseRejectedValues) {
  ContextFixture f;
  GraphRunContext ctx = f.context();
  Data value = Data::make<double>(2.0);
  const auto before = value.strong_count();
  EXPECT_EQ(ctx.set_output(1, value.clone()).error().message, "invalid output index");
  EXPECT_EQ(value.strong_count(), before);
  ASSERT_TRUE(ctx.set_output_integer(0, 7));
  EXPECT_EQ(*f.state->values[2].downcast_ref<std::int64_t>(), 7);
}

TEST(GraphRunContext, ContinueFlowChoosesOrClearsTheContinuation) {
  ContextFixture f;
  GraphRunContext ctx = f.context();
  ASSERT_TRUE(ctx.continue_flow(0));
  EXPECT_EQ(f.next_flow, (FlowFrame{NodeKey{5, 1}, 2, NodeKey{3, 1}, 0, 0}));
  ASSERT_TRUE(ctx.continue_flow(1)) << "an unconnected outflow is not an error";
  EXPECT_FALSE(f.next_flow.has_value());
  ASSERT_TRUE(ctx.continue_flow(0));
  EXPECT_EQ(ctx.continue_flow(2).error().message, "invalid outflow index");
  EXPECT_FALSE(f.next_flow.has_value());
  ASSERT_TRUE(ctx.continue_flow(0));
  ctx.clear_next_flow();
  EXPECT_FALSE(f.next_flow.has_value());
  ctx.push_flow(kResumePin);
  ctx.push_catch_flow(kSelectorCatchPin);
  ASSERT_EQ(f.state->flow_stack.size(), 2u);
  EXPECT_EQ(f.state->flow_stack[0],
            (FlowFrame{NodeKey{3, 1}, kResumePin, NodeKey{3, 1}, kNoIndex, 0}));
  EXPECT_EQ(f.state->flow_stack[1].catch_frame, 1);
}

TEST(GraphRunContext, MemorySlotsFollowTheirKeys) {
  ContextFixture f;
  GraphRunContext ctx = f.context();
  ASSERT_TRUE(ctx.clear_memory(0)) << "clearing an empty slot succeeds";
  EXPECT_EQ(ctx.set_memory(1, Data::make<double>(1.0)).error().message, "invalid memory slot");
  EXPECT_EQ(ctx.clear_memory(1).error().message, "invalid memory slot");
  ASSERT_TRUE(ctx.set_memory_integer(0, 4));
  EXPECT_EQ(*(*ctx.memory(0))->downcast_ref<std::int64_t>(), 4);
  // A newer generation in the slot is left alone by an older key.
  f.state->memory_slots.insert(MemoryKey{1, 3}, Data::make<std::int64_t>(9));
  ASSERT_TRUE(ctx.set_memory_integer(0, 5));
  EXPECT_EQ(*f.state->memory_slots.get(MemoryKey{1, 3})->downcast_ref<std::int64_t>(), 9);
  EXPECT_EQ(f.state->memory_slots.size(), 1u);
}

TEST(GraphRunContext, MemoryValuesOverwriteOnlyWhatNobodyShares) {
  ContextFixture f;
  GraphRunContext ctx = f.context();
  ASSERT_TRUE(ctx.set_memory_value<std::uint64_t>(0, 1));
  const void* first = (*ctx.memory(0))->value();
  ASSERT_TRUE(ctx.set_memory_value<std::uint64_t>(0, 2));
  EXPECT_EQ((*ctx.memory(0))->value(), first) << "an unshared counter is written in place";
  Data held = (*ctx.memory(0))->clone();
  ASSERT_TRUE(ctx.set_memory_value<std::uint64_t>(0, 3));
  EXPECT_EQ(*held.downcast_ref<std::uint64_t>(), 2u) << "a shared value never changes";
  EXPECT_EQ(*(*ctx.memory(0))->downcast_ref<std::uint64_t>(), 3u);
  ASSERT_TRUE(ctx.set_memory_value<double>(0, 0.5)) << "another type replaces the value";
  EXPECT_EQ(*(*ctx.memory(0))->downcast_ref<double>(), 0.5);
}

TEST(GraphRunContext, DebugMessagesGoToTheSharedLog) {
  ContextFixture f;
  EXPECT_FALSE(f.state->resource<DebugLog>().has_value()) << "no log before the first message";
  GraphRunContext ctx = f.context();
  ASSERT_TRUE(ctx.debug_message("hello", 0));
  ctx.debug_content(debug_content::Values{{1.0, 2.0}});
  ASSERT_TRUE(ctx.debug_message("again", 1));
  GraphState other(*f.graph);
  auto first = take_next_text_message(other.resources);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "hello");
  EXPECT_EQ(first->node, key_to_u64(NodeKey{3, 1}));
  EXPECT_FALSE(take_next_text_message(other.resources)) << "a values message answers nothing";
  EXPECT_EQ(take_next_text_message(other.resources)->text, "again");
}

TEST(GraphRunContext, AsyncSnapshotSharesValuesAndKeepsItsOwnFlow) {
  ContextFixture f;
  f.state->values[2] = Data::make<double>(8.0);
  GraphRunContext ctx = f.context(4);
  ASSERT_TRUE(ctx.continue_flow(0));
  AsyncRunContext snapshot(ctx);
  EXPECT_EQ(snapshot.pin(), 4u);
  EXPECT_EQ(snapshot.input(0).error().message, "input is not set");
  EXPECT_EQ(snapshot.input(1).value()->value(), f.state->values[1].value()) << "shared, not copied";
  EXPECT_EQ(*snapshot.outputs()[0].downcast_ref<double>(), 8.0);
  EXPECT_EQ(snapshot.set_output(1, Data::make<double>(1.0)).error().message,
            "invalid output index");
  ASSERT_TRUE(snapshot.continue_flow(1));
  EXPECT_FALSE(snapshot.next_flow().has_value());
  EXPECT_TRUE(f.next_flow.has_value()) << "the step's own continuation is untouched";
}

struct NotALog {
  int x = 0;
};

TEST(GraphStateDeathTest, AnotherTypeUnderAResourceKeyStops) {
  ContextFixture f;
  f.state->resources.insert_typed(DebugLog::kResourceKey, NotALog{});
  EXPECT_DEATH((void)f.state->resource<DebugLog>(), "invalid resource type");
  EXPECT_DEATH((void)f.state->resource_mut<DebugLog>(), "invalid resource type");
}

}  // namespace
}  // namespace exec_graph_runner::graph_testing
