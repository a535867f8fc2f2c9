#include "exec_graph_runner/builtin/events.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_runner::builtin {

NodeType event_on_start_docs() {
  NodeType docs;
  docs.set_description("Event is triggered when graph execution starts.");
  docs.add_outflow("flow", "");
  return docs;
}

NodeType event_on_tick_docs() {
  NodeType docs;
  docs.set_description("Event is triggered every tick.");
  docs.add_outflow("flow", "");
  docs.add_output("Delta", "Time elapsed since last tick (in seconds).");
  return docs;
}

NodeType event_on_timer_docs() {
  NodeType docs;
  docs.set_description("Event is triggered on timer.");
  docs.add_input("Hz", "Timer frequency (in Hz).", Json(1.0));
  docs.add_outflow("flow", "");
  return docs;
}

Signature OnStartNode::signature(const Registry&) const {
  Signature s;
  s.outputs = {pins::flow()};
  return s;
}

Result<NodeInstance> OnStartNode::build(BuildContext&) const {
  return NodeInstance{node_instance::EventEntry{}};
}

Signature OnTickNode::signature(const Registry& registry) const {
  Signature s;
  s.outputs = {pins::flow(), pins::data(registered_type<double>(registry, "f64"))};
  return s;
}

Result<NodeInstance> OnTickNode::build(BuildContext&) const {
  return NodeInstance{node_instance::EventEntry{}};
}

Signature OnTimerNode::signature(const Registry& registry) const {
  Signature s;
  s.inputs = {pins::data(registered_type<double>(registry, "f64"), true)};
  s.outputs = {pins::flow()};
  return s;
}

Result<NodeInstance> OnTimerNode::build(BuildContext&) const {
  return NodeInstance{node_instance::EventEntry{}};
}

Result<std::chrono::nanoseconds> timer_period(const Data* hz_constant) {
  if (hz_constant == nullptr || hz_constant->is_null()) {
    return exec_graph_toolbox::fail("frequency must be constant");
  }
  const double* hz = hz_constant->downcast_ref<double>();
  if (hz == nullptr) return exec_graph_toolbox::fail("unable to get frequency");
  const double seconds = 1.0 / *hz;
  // The longest period a nanosecond count holds; infinities and NaN fail the test too.
  constexpr double kMaxSeconds =
      static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e9;
  if (!(seconds >= 0.0 && seconds < kMaxSeconds)) {
    return exec_graph_toolbox::fail("invalid frequency, must be > 0");
  }
  const auto period =
      std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
  // An infinite rate would fire in a busy loop.
  if (period.count() == 0) {
    return exec_graph_toolbox::fail("invalid frequency " + exec_graph_toolbox::format_f64(*hz) +
                                    ": too high for a period of at least 1 ns");
  }
  return period;
}

}  // namespace exec_graph_runner::builtin
