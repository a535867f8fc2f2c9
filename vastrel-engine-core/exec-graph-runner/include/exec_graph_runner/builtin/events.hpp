#pragma once
// "event/on_start", "event/on_tick" and "event/on_timer": the entry nodes of event graphs.
// They have no runner; an agent files them by their node definition's `type_id` and starts
// their flows on start, on every tick and periodically.

#include <chrono>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_runner::builtin {

NodeType event_on_start_docs();
NodeType event_on_tick_docs();
NodeType event_on_timer_docs();

class OnStartNode final : public NodeDefOf<OnStartNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// Output "Delta": seconds since the last tick.
class OnTickNode final : public NodeDefOf<OnTickNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// Constant-only input "Hz".
class OnTimerNode final : public NodeDefOf<OnTimerNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// The period of a timer node from the constant of its "Hz" pin (null: none given):
// "frequency must be constant", "unable to get frequency" (not an f64), or
// "invalid frequency, must be > 0" (zero, negative, NaN, or a period too long to hold).
Result<std::chrono::nanoseconds> timer_period(const Data* hz_constant);

}  // namespace exec_graph_runner::builtin
