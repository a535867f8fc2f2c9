// Runners of the flow-control nodes that steer the flow stack, and rotor slerp.

#include "exec_graph_runner/graph/flow_runners.hpp"

#include <algorithm>
#include <cmath>

#include "exec_graph_runner/graph/graph_run_context.hpp"

namespace exec_graph_runner {

namespace tb = exec_graph_toolbox;

namespace {

// The condition (input 0) when it is set and a boolean; anything else takes the general way,
// which gives the failure its message.
[[gnu::always_inline]] inline const bool* plain_condition(const GraphRunContext& flow) {
  std::span<const Data* const> inputs = flow.inputs();
  return inputs.empty() ? nullptr : inputs[0]->downcast_ref<bool>();
}

[[gnu::noinline]] Result<void> branch_checked(GraphRunContext& flow) {
  Result<const bool*> condition = flow.input_as<bool>(0);
  if (!condition) return std::unexpected(std::move(condition.error()));
  return flow.continue_flow(**condition ? 0 : 1);
}

Result<void> branch(GraphRunContext& flow) {
  if (const bool* condition = plain_condition(flow)) return flow.continue_flow(*condition ? 0 : 1);
  return branch_checked(flow);
}

Result<void> while_loop(GraphRunContext& flow) {
  const bool* condition = plain_condition(flow);
  if (condition == nullptr) {
    Result<const bool*> read = flow.input_as<bool>(0);
    if (!read) return std::unexpected(std::move(read.error()));
    condition = *read;
  }
  if (*condition) {
    flow.push_flow(kResumePin);
    return flow.continue_flow(0);
  }
  return flow.continue_flow(1);
}

// The branch and the while loop without a run context, when the condition is a plain
// boolean and the outflow it picks exists (else the runner takes the node): the outflow, or
// kNoIndex to decline.
[[gnu::always_inline]] inline std::uint64_t condition_outflow(const KernelCall& call) {
  if (call.input_count() == 0) return kNoIndex;
  const bool* condition = call.inputs[0]->downcast_ref<bool>();
  if (condition == nullptr) return kNoIndex;
  const std::uint64_t next = *condition ? 0 : 1;
  return next < call.outflow_count() ? next : kNoIndex;
}

KernelAnswer branch_kernel(const KernelCall& call) {
  const std::uint64_t next = condition_outflow(call);
  if (next == kNoIndex) return KernelCall::decline();
  return KernelCall::go(next);
}

KernelAnswer while_loop_kernel(const KernelCall& call) {
  const std::uint64_t next = condition_outflow(call);
  if (next == kNoIndex) return KernelCall::decline();
  return KernelCall::go(next, next == 0);
}

}  // namespace

Result<void> run_branch(RunContext& context) {
  auto flow = require_graph_run_context(context);
  if (!flow) return std::unexpected(std::move(flow.error()));
  return branch(**flow);
}

Result<void> run_while_loop(RunContext& context) {
  auto flow = require_graph_run_context(context);
  if (!flow) return std::unexpected(std::move(flow.error()));
  return while_loop(**flow);
}

Result<void> run_try(NodeKey self, RunContext& context) {
  auto found = require_graph_run_context(context);
  if (!found) return std::unexpected(std::move(found.error()));
  GraphRunContext& flow = **found;
  switch (flow.pin()) {
    case 0:
      flow.push_catch_flow(kTryCaughtPin);
      flow.push_flow(kTryDonePin);
      return flow.continue_flow(0);
    case kTryDonePin: {
      std::vector<FlowFrame>& stack = flow.state().flow_stack;
      if (stack.empty() || !(stack.back().node == self) || stack.back().pin != kTryCaughtPin ||
          stack.back().catch_frame != 1) {
        return tb::fail(kExecutionStackCorrupted);
      }
      stack.pop_back();
      return flow.continue_flow(1);
    }
    case kTryCaughtPin:
      return flow.continue_flow(2);
    default:
      return tb::fail(kExecutionStackCorrupted);
  }
}

NodeRunner branch_runner() {
  return graph_node_runner([](GraphRunContext& flow) { return branch(flow); },
                           [](const auto&, const KernelCall& call) { return branch_kernel(call); });
}
NodeRunner while_loop_runner() {
  return graph_node_runner(
      [](GraphRunContext& flow) { return while_loop(flow); },
      [](const auto&, const KernelCall& call) { return while_loop_kernel(call); });
}
NodeRunner try_runner(NodeKey self) {
  return make_node_runner([self](RunContext& context) { return run_try(self, context); });
}

using geom::types::Rotor3;

Rotor3 rotor3_slerp(const Rotor3& a, const Rotor3& in_b, double t) {
  Rotor3 b = in_b;
  double d = a.s * b.s + a.yz * b.yz + a.zx * b.zx + a.xy * b.xy;
  if (d < 0.0) {
    b = Rotor3{-b.s, -b.yz, -b.zx, -b.xy};
    d = -d;
  }
  if (d > 0.9995) {
    return Rotor3{a.s * (1 - t) + b.s * t, a.yz * (1 - t) + b.yz * t, a.zx * (1 - t) + b.zx * t,
                  a.xy * (1 - t) + b.xy * t};
  }
  d = std::clamp(d, -1.0, 1.0);
  const double theta = std::acos(d);
  Rotor3 c{b.s - a.s * d, b.yz - a.yz * d, b.zx - a.zx * d, b.xy - a.xy * d};
  const double len = std::sqrt(c.s * c.s + c.yz * c.yz + c.zx * c.zx + c.xy * c.xy);
  c = Rotor3{c.s / len, c.yz / len, c.zx / len, c.xy / len};
  const double ca = std::cos(theta * t), sa = std::sin(theta * t);
  return Rotor3{a.s * ca + c.s * sa, a.yz * ca + c.yz * sa, a.zx * ca + c.zx * sa,
                a.xy * ca + c.xy * sa};
}

}  // namespace exec_graph_runner
