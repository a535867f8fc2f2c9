#include "exec_graph_connector/nodes/delay.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_connector/nodes/time.hpp"
#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"
#include "exec_graph_runner/graph/graph_run_context.hpp"

namespace exec_graph_connector::nodes {

namespace pins = exec_graph_runner::builtin::pins;
namespace async = exec_graph_runner::async;
using exec_graph_runner::AsyncRunContext;
using exec_graph_runner::Json;
using exec_graph_runner::NodeInstance;
using exec_graph_runner::NodeType;
using exec_graph_runner::Result;
using exec_graph_runner::Signature;

NodeType delay_docs() {
  NodeType docs;
  docs.set_description("Schedules a background action with a specified delay.");
  docs.add_inflow("flow", "").add_outflow("flow", "");
  docs.add_input("Delay", "Length of delay (in seconds).", Json(1.0));
  return docs;
}

Signature delay_signature(const exec_graph_runner::Registry& registry) {
  Signature s;
  s.inputs = {pins::flow(),
              pins::data(exec_graph_runner::builtin::registered_type<double>(registry, "f64"))};
  s.outputs = {pins::flow()};
  return s;
}

namespace {

bool deadline_fits(Duration now, Duration delay) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t carry = now.nanos + delay.nanos >= 1'000'000'000u ? 1 : 0;
  if (delay.secs > kMax - now.secs) return false;
  return carry == 0 || now.secs + delay.secs < kMax;
}

// One wait: not started until its first poll registers the timer, then waiting for the
// wake-up, then finished.
class DelayWait {
 public:
  using Output = Result<AsyncRunContext>;

  DelayWait(Result<AsyncRunContext> context, std::shared_ptr<TimeDriverHandle> driver)
      : context_(std::move(context)), driver_(std::move(driver)) {}

  async::Poll<Output> poll(async::Context& cx) {
    if (!wake_up_) {
      if (!context_) return Output(std::unexpected(std::move(context_.error())));
      Result<const exec_graph_runner::Data*> input = context_->input(0);
      if (!input) return Output(std::unexpected(std::move(input.error())));
      const double* seconds = (*input)->downcast_ref<double>();
      if (seconds == nullptr)
        return Output(exec_graph_toolbox::fail(exec_graph_runner::kInvalidInputType));
      if (!driver_) return Output(exec_graph_toolbox::fail(kResourceNotFound));
      Result<Duration> delay = duration_from_secs_f64(*seconds);
      if (!delay) return Output(std::unexpected(std::move(delay.error())));
      // The driver stops the process on a deadline its clock cannot hold; refuse it here.
      if (!deadline_fits(driver_->now(), *delay)) {
        return Output(exec_graph_toolbox::fail("overflow when adding durations"));
      }
      wake_up_ = driver_->sleep(*delay);
    }
    async::Poll<Result<Duration>> woken = wake_up_->poll(cx);
    if (!woken) return async::Pending;
    wake_up_.reset();
    if (!*woken) return Output(std::unexpected(std::move(woken->error())));
    driver_->advance(**woken);
    if (Result<void> next = context_->continue_flow(0); !next) {
      return Output(std::unexpected(std::move(next.error())));
    }
    return Output(std::move(*context_));
  }

 private:
  Result<AsyncRunContext> context_;
  std::shared_ptr<TimeDriverHandle> driver_;
  std::optional<async::BoxFuture<Result<Duration>>> wake_up_;
};

}  // namespace

Result<NodeInstance> build_delay(exec_graph_runner::BuildContext&) {
  return NodeInstance{exec_graph_runner::node_instance::Async{
      exec_graph_runner::make_async_node_runner(
          [](exec_graph_runner::RunContext& ctx)
              -> std::unique_ptr<exec_graph_runner::AsyncNodeFuture> {
            Result<exec_graph_runner::GraphRunContext*> graph =
                exec_graph_runner::require_graph_run_context(ctx);
            if (!graph) {
              return exec_graph_runner::make_async_node_work(
                  DelayWait(std::unexpected(std::move(graph.error())), nullptr));
            }
            // The driver is taken when the run starts; a graph without one fails at the
            // first poll.
            std::shared_ptr<TimeDriverHandle> driver;
            if (auto time = (*graph)->state().resource<TimeResource>()) driver = (*time)->driver;
            return exec_graph_runner::make_async_node_work(
                DelayWait(AsyncRunContext(**graph), std::move(driver)));
          }),
      {}}};
}

}  // namespace exec_graph_connector::nodes
