#pragma once
// Runner bodies of "select/by_condition", "debug/log/2", "flow/throw" and
// "option/make_none". Their documentation, signatures and builds live with their node
// families; each build wraps the matching body in a `Sync` runner.

#include <functional>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner {

// Input 0 ("Pick A", boolean) chooses input 1 ("A") or input 2 ("B"); only the chosen one
// is read, and output 0 shares that very value.
Result<void> run_select_by_condition(RunContext& ctx);
// Emits the debug text of input 0 as a debug message at level 0; the flow continues at
// the preset outflow.
Result<void> run_debug_log(RunContext& ctx);
// Always fails, with input 0 (a string) as the whole message.
Result<void> run_throw(RunContext& ctx);

// Makes the empty value of the output's option data type, chosen at build time.
using MakeNoneFn = std::function<Result<Data>()>;
Result<void> run_make_none(const MakeNoneFn& make_none, RunContext& ctx);

// Shared runners around the bodies above.
NodeRunner select_by_condition_runner();
NodeRunner debug_log_runner();
NodeRunner throw_runner();
NodeRunner make_none_runner(MakeNoneFn make_none);

}  // namespace exec_graph_runner
