#include "exec_graph_connector/nodes/time.hpp"

#include <cmath>

#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_connector::nodes {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::GraphRunContext;
using exec_graph_runner::NodeInstance;
using exec_graph_runner::NodeType;
using exec_graph_runner::Result;
using exec_graph_runner::Signature;

Result<Duration> duration_from_secs_f64(double seconds) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (std::isnan(seconds) || seconds >= kTwoTo64) {
    return exec_graph_toolbox::fail(
        "cannot convert float seconds to Duration: value is either too big or NaN");
  }
  if (seconds < 0.0) {
    return exec_graph_toolbox::fail("cannot convert float seconds to Duration: value is negative");
  }
  return duration_from_secs_nearest(seconds);
}

NodeType clock_docs() {
  NodeType docs;
  docs.set_description("Gets current time from the start of the simulation (in seconds).");
  docs.add_output("Time", "Time elapsed (in seconds).");
  return docs;
}

Signature clock_signature(const exec_graph_runner::Registry& registry) {
  Signature s;
  s.outputs = {pins::data(exec_graph_runner::builtin::registered_type<double>(registry, "f64"))};
  return s;
}

Result<NodeInstance> build_clock(exec_graph_runner::BuildContext&) {
  return exec_graph_runner::sync_instance(
      exec_graph_runner::builtin::graph_runner([](GraphRunContext& ctx) -> Result<void> {
        std::shared_ptr<TimeDriverHandle> driver;
        {
          auto time = ctx.state().resource<TimeResource>();
          if (!time || !(*time)->driver) return exec_graph_toolbox::fail(kResourceNotFound);
          driver = (*time)->driver;
        }
        return ctx.set_output_value<double>(0, driver->now().as_secs_f64());
      }));
}

}  // namespace exec_graph_connector::nodes
