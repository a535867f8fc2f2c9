#include "exec_graph_runner/node/core_runners.hpp"

#include <string>
#include <utility>

namespace exec_graph_runner {

Result<void> run_select_by_condition(RunContext& ctx) {
  Result<const bool*> pick_a = ctx.input_as<bool>(0);
  if (!pick_a) return std::unexpected(std::move(pick_a.error()));
  Result<const Data*> chosen = ctx.input(**pick_a ? 1 : 2);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return ctx.set_output(0, (*chosen)->clone());
}

Result<void> run_debug_log(RunContext& ctx) {
  Result<const Data*> value = ctx.input(0);
  if (!value) return std::unexpected(std::move(value.error()));
  return ctx.debug_message((*value)->debug_text(), 0);
}

Result<void> run_throw(RunContext& ctx) {
  Result<const std::string*> message = ctx.input_as<std::string>(0);
  if (!message) return std::unexpected(std::move(message.error()));
  return exec_graph_toolbox::fail(**message);
}

Result<void> run_make_none(const MakeNoneFn& make_none, RunContext& ctx) {
  Result<Data> none = make_none();
  if (!none) return std::unexpected(std::move(none.error()));
  return ctx.set_output(0, std::move(*none));
}

NodeRunner select_by_condition_runner() { return make_node_runner(&run_select_by_condition); }
NodeRunner debug_log_runner() { return make_node_runner(&run_debug_log); }
NodeRunner throw_runner() { return make_node_runner(&run_throw); }

NodeRunner make_none_runner(MakeNoneFn make_none) {
  return make_node_runner([make_none = std::move(make_none)](RunContext& ctx) {
    return run_make_none(make_none, ctx);
  });
}

}  // namespace exec_graph_runner
