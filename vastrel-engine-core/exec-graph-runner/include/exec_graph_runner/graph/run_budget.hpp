#pragma once
// The memory one run of a graph may take: its flow stack, and each string or list value its
// nodes build. A graph that doubles a text on every tick, or a flow that feeds itself (a
// while loop or a sequence leading back into its own input pushes a frame per pass), would
// otherwise grow until the process is out of memory. A flow that loops without growing (a
// while loop whose condition stays true) is held to a number of steps instead: it would
// otherwise hold its thread (the host's, for a tick) for ever.
//
// A run that passes the budget is stopped as a whole: no catch frame takes the failure,
// and the state keeps what passed it (`RunBudget`) so that its agent can be stopped and the
// budget named. Outside a run (a node called on its own) a value that is too big still
// fails, as any node error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "exec_graph_runner/values/value_budget.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner {

// Bytes of flow frames one run may hold: far more than any drawn flow nests.
inline constexpr std::uint64_t kFlowStackBudgetBytes = std::uint64_t{16} << 20;

// Steps one run may take, counted as the runner counts them (`GraphState::step_count`), so
// the stop falls at the same step on every machine. The runner takes some tens of millions
// of steps a second: a run meets this after a second or a few of work, far more than a
// tick of any drawn graph takes.
inline constexpr std::uint64_t kRunStepBudget = std::uint64_t{1} << 26;

// What passed the budget in a state's current run, or its last one; empty while within.
struct RunBudget {
  std::string exceeded;
  // The step count past which the current run is stopped: the budget from the step count at
  // the end of the last run.
  std::uint64_t step_limit = kRunStepBudget;
  bool tripped() const { return !exceeded.empty(); }
  // A run ended (its flow stack is empty): the next one counts its steps from here.
  void end_run(std::uint64_t step_count) { step_limit = step_count + kRunStepBudget; }
};

// Whether the next step of a run would pass its budget: a flow stack of `stack_bytes`, or
// the run's steps.
inline bool over_run_budget(const RunBudget& budget, std::uint64_t stack_bytes,
                            std::uint64_t step_count) {
  return (stack_bytes > kFlowStackBudgetBytes) | (step_count > budget.step_limit);
}

// Binds `budget` to this thread for a run and clears it; a run nested in another on the
// same thread binds its own and, when it is stopped, stops the outer one too.
class RunBudgetScope {
 public:
  explicit RunBudgetScope(RunBudget& budget);
  RunBudgetScope(const RunBudgetScope&) = delete;
  RunBudgetScope& operator=(const RunBudgetScope&) = delete;
  ~RunBudgetScope();

 private:
  RunBudget& budget_;
  RunBudget* outer_;
};

// The failure of a run that `over_run_budget` stopped, with a flow stack of `frames` frames
// (`budget` is then tripped, and the next run counts its steps afresh).
exec_graph_toolbox::Error run_over_budget(RunBudget& budget, std::uint64_t frames,
                                          std::uint64_t stack_bytes, std::uint64_t step_count);

}  // namespace exec_graph_runner
