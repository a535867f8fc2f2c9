#include "exec_graph_runner/graph/run_budget.hpp"

#include <fmt/format.h>

#include <utility>

namespace exec_graph_runner {

namespace {

// The budget of the run in progress on this thread, if any.
thread_local RunBudget* t_run_budget = nullptr;

constexpr std::string_view kExceeded = "run memory budget exceeded: ";

}  // namespace

RunBudgetScope::RunBudgetScope(RunBudget& budget)
    : budget_(budget), outer_(std::exchange(t_run_budget, &budget)) {
  budget_.exceeded.clear();
  exchange_value_budget_note(&budget_.exceeded);
}

RunBudgetScope::~RunBudgetScope() {
  t_run_budget = outer_;
  exchange_value_budget_note(outer_ != nullptr ? &outer_->exceeded : nullptr);
  if (outer_ != nullptr && budget_.tripped() && !outer_->tripped()) {
    outer_->exceeded = budget_.exceeded;
  }
}

exec_graph_toolbox::Error run_over_budget(RunBudget& budget, std::uint64_t frames,
                                          std::uint64_t stack_bytes, std::uint64_t step_count) {
  std::string message;
  if (stack_bytes > kFlowStackBudgetBytes) {
    message = fmt::format(
        "{}the flow stack reached {} frames, more than the {} bytes ({} MiB) one run may take "
        "(a flow that leads back into itself never ends)",
        kExceeded, frames, kFlowStackBudgetBytes, kFlowStackBudgetBytes >> 20);
  } else {
    message = fmt::format(
        "run step budget exceeded: the run took more than the {} steps one run may take (a "
        "loop whose condition stays true never ends)",
        kRunStepBudget);
  }
  if (!budget.tripped()) budget.exceeded = message;
  budget.end_run(step_count);
  return exec_graph_toolbox::Error(std::move(message));
}

}  // namespace exec_graph_runner
