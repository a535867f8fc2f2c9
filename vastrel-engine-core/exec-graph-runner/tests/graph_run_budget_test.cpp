// A run's budgets: a flow that leads back into itself is stopped once its flow stack passes
// the memory budget, and a loop that never ends once it passes the step budget, even inside a
// try (no catch frame takes it up), the state is left empty and runs again; the string and
// list operations refuse a value over the budget before they take its memory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "builtin_test_support.hpp"
#include "exec_graph_runner/containers/array_type.hpp"
#include "exec_graph_runner/graph/run_budget.hpp"
#include "exec_graph_runner/node/core_functions.hpp"

namespace exec_graph_runner::builtin_testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kFlowOverBudget = "run memory budget exceeded: the flow stack reached";

// start -> try -> `loop`, whose first outflow leads back into its own input (unless
// `feeds_itself` is false: a while loop whose body does nothing, so only the steps count);
// after the try a log that must never run.
Doc self_feeding(const std::string& type, bool feeds_itself = true) {
  Doc doc = start_doc();
  doc.node("try", "flow/try", {sock("exec", "flow")},
           {sock("o0", "flow"), sock("o1", "flow"), sock("o2", "flow")});
  if (type == "flow/while_loop") {
    doc.node("loop", type, {sock("exec", "flow"), sock("Condition", "boolean", Json(true))},
             {sock("body", "flow"), sock("done", "flow")});
    if (feeds_itself) doc.edge("loop", "body", "loop", "exec");
  } else {
    doc.node("loop", type, {sock("exec", "flow")}, {sock("a", "flow"), sock("b", "flow")});
    doc.edge("loop", "a", "loop", "exec");
  }
  log_node(doc, "caught", "caught");
  doc.edge("start", "exec", "try", "exec")
      .edge("try", "o0", "loop", "exec")
      .edge("try", "o2", "caught", "exec");
  return doc;
}

TEST(RunBudget, AFlowFeedingItselfIsStoppedWholeAndTheStateRunsAgain) {
  Fixture fx = make_fixture();
  for (const char* type : {"flow/sequence", "flow/while_loop"}) {
    SCOPED_TRACE(type);
    Graph graph = load_ok(fx, self_feeding(type));
    GraphState state(graph);
    const NodeKey start = graph_testing::key_of(graph, "start");
    for (int run = 0; run < 2; ++run) {
      auto ran = Runner::run_entry(graph, state, start, {});
      ASSERT_FALSE(ran);
      EXPECT_THAT(ran.error().message, HasSubstr(kFlowOverBudget));
      EXPECT_TRUE(state.flow_stack.empty());
      EXPECT_TRUE(state.budget.tripped());
      // The one error, at the node that was to run next; the try's failure outflow never ran.
      std::vector<std::string> log = log_texts(state);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_THAT(log[0], HasSubstr(kFlowOverBudget));
    }
  }
}

TEST(RunBudget, ALoopThatNeverEndsIsStoppedAtTheStepBudgetAndTheStateRunsAgain) {
  Fixture fx = make_fixture();
  Graph graph = load_ok(fx, self_feeding("flow/while_loop", false));
  GraphState state(graph);
  const NodeKey start = graph_testing::key_of(graph, "start");
  for (int run = 0; run < 2; ++run) {
    const std::uint64_t before = state.step_count;
    auto ran = Runner::run_entry(graph, state, start, {});
    ASSERT_FALSE(ran);
    EXPECT_THAT(ran.error().message,
                HasSubstr("run step budget exceeded: the run took more than the 67108864 steps "
                          "one run may take"));
    // Stopped at the budget, the same step on every run.
    EXPECT_EQ(state.step_count - before, kRunStepBudget + 1);
    EXPECT_TRUE(state.flow_stack.empty());
    EXPECT_TRUE(state.budget.tripped());
    std::vector<std::string> log = log_texts(state);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], HasSubstr("run step budget exceeded"));
  }
}

TEST(RunBudget, LoneStepsStopAtTheBudgetToo) {
  Fixture fx = make_fixture();
  Graph graph = load_ok(fx, self_feeding("flow/sequence"));
  GraphState state(graph);
  ASSERT_TRUE(Runner::start_at_entry(graph, state, graph_testing::key_of(graph, "start"), {}));
  StepResult step = Runner::step(graph, state);
  while (step && !std::holds_alternative<step_outcome::Done>(*step)) {
    step = Runner::step(graph, state);
  }
  ASSERT_FALSE(step);
  EXPECT_THAT(step.error().error.message, HasSubstr(kFlowOverBudget));
  EXPECT_TRUE(state.flow_stack.empty());
}

// The failure of a result, its value dropped.
template <class T>
Result<void> failure_of(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

TEST(RunBudget, TextAndListOperationsRefuseAValueOverTheBudgetBeforeBuildingIt) {
  const std::string mib(std::size_t{1} << 20, 'a');
  const std::string half(kValueBudgetBytes / 2 + 1, 'b');
  const std::vector<std::string> texts{half, half};
  const Data list = Data::make<std::vector<std::string>>(texts);
  const Data element = Data::make<std::string>(std::string(half));
  const auto ops = nodes::containers::array::make_reflect_array<std::string>();
  struct Case {
    const char* name;
    std::function<Result<void>()> build;
  };
  const Case cases[] = {
      // An empty pattern matches at every character: 1 MiB of replacement a million times.
      {"replace at every character",
       [&] { return failure_of(core::string_replace(mib, "", mib)); }},
      {"replace a pattern",
       [&] { return failure_of(core::string_replace(half + half, "b", "bb")); }},
      {"concat",
       [&] {
         const std::string* parts[] = {&half, &half};
         return failure_of(core::string_concat(parts));
       }},
      {"concat a list", [&] { return failure_of(core::string_concat_array(texts, "")); }},
      {"push", [&] { return failure_of(ops.push(list, element)); }},
      {"append", [&] { return failure_of(ops.append(list, list)); }},
      {"insert", [&] { return failure_of(ops.insert(list, element, 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> built = c.build();
    ASSERT_FALSE(built);
    EXPECT_THAT(built.error().message, HasSubstr("run memory budget exceeded: a "));
    EXPECT_THAT(built.error().message, HasSubstr("(64 MiB) one value may take"));
  }
  // Within the budget the same operations build their value.
  const std::string* parts[] = {&mib, &mib};
  EXPECT_EQ(core::string_concat(parts)->size(), mib.size() * 2);
  EXPECT_TRUE(ops.push(Data::make<std::vector<std::string>>({mib}), Data::make<std::string>(mib)));
}

}  // namespace
}  // namespace exec_graph_runner::builtin_testing
