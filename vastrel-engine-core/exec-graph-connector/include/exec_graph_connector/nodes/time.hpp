#pragma once
// The agent's clock as the connector's nodes see it, and "robotics/sensors/clock", which
// outputs the agent's current time in seconds.

#include <cstdint>
#include <memory>

#include "exec_graph_connector/duration.hpp"
#include "exec_graph_connector/function_node.hpp"
#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_connector::nodes {

using exec_graph_connector::Duration;

// Float seconds as a duration, rounded to the nearest nanosecond. Fails with
// "cannot convert float seconds to Duration: value is negative" or
// "cannot convert float seconds to Duration: value is either too big or NaN" (2^64 s on).
exec_graph_runner::Result<Duration> duration_from_secs_f64(double seconds);

// What the nodes use of the agent's time driver: simulated time advanced by ticks, or real
// time in an agent that runs by itself. The agent's driver implements it.
class TimeDriverHandle {
 public:
  virtual ~TimeDriverHandle() = default;
  // The driver's current time.
  virtual Duration now() const = 0;
  // A one-shot timer at the current time plus `delay`: completes with its deadline, or
  // with an error once the driver is gone. A deadline past the clock's range stops the
  // process, so callers check it first.
  virtual exec_graph_runner::async::BoxFuture<exec_graph_runner::Result<Duration>> sleep(
      Duration delay) = 0;
  // Moves the clock to `time` and fires every timer that is due.
  virtual void advance(Duration time) = 0;
};

// Graph-state resource: the agent's time driver.
struct TimeResource {
  static constexpr exec_graph_runner::ResourceKey kResourceKey{0x4c, 0x93, 0x29, 0xaa, 0xaf, 0x49,
                                                               0x41, 0x08, 0xb3, 0xc7, 0xf1, 0x14,
                                                               0xc6, 0x7f, 0xf9, 0xf9};
  std::shared_ptr<TimeDriverHandle> driver;
};

exec_graph_runner::NodeType clock_docs();

Signature clock_signature(const Registry& registry);
Result<NodeInstance> build_clock(BuildContext& context);
using ClockNode = FunctionNodeDef<clock_signature, build_clock>;

}  // namespace exec_graph_connector::nodes
