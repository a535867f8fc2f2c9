#include "exec_graph_connector/graph_run.hpp"

#include <mutex>
#include <variant>

#include "exec_graph_connector/duration.hpp"
#include "exec_graph_runner/graph/runner.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_connector {

namespace er = exec_graph_runner;

namespace {

std::uint64_t now_us(const AgentRunContext& ctx) { return duration_as_micros(ctx.driver.now()); }

std::vector<er::Data> copies(const std::vector<er::Data>& values) {
  std::vector<er::Data> out;
  out.reserve(values.size());
  for (const er::Data& value : values) out.push_back(value.clone());
  return out;
}

void record_visit(AgentRunContext& ctx) {
  if (!ctx.debug.activity || ctx.agent.state->flow_stack.empty()) return;
  const er::FlowFrame& top = ctx.agent.state->flow_stack.back();
  std::unique_lock lock(ctx.debug.activity->mu);
  ctx.debug.activity->record.visited.insert_or_assign(er::key_to_u64(top.node), top.pin);
}

// After a run and after each stepped node: the outbox goes to the hub, and the operations
// that asynchronous nodes started become the loop's to wait for.
void end_of_steps(AgentRunContext& ctx) {
  (void)flush_agent_outbox(ctx.agent, ctx.driver.now());
  std::vector<er::PendingAsync> started = std::move(ctx.agent.state->pending_async);
  ctx.agent.state->pending_async.clear();
  for (auto& operation : started) {
    if (ctx.debug.activity) {
      const std::uint64_t node = er::key_to_u64(operation.node);
      std::unique_lock lock(ctx.debug.activity->mu);
      ctx.debug.activity->record.active.insert(node);
      ctx.debug.activity->record.pending.insert(node);
    }
    ctx.spawned.push_back(std::move(operation));
  }
}

// Steps until the flow stack is empty; node failures are in the graph's debug log, which
// the outbox flush sends on.
void run_freely(AgentRunContext& ctx) {
  for (;;) {
    record_visit(ctx);
    er::StepResult step = er::Runner::step(*ctx.agent.graph, *ctx.agent.state);
    if (step && std::holds_alternative<er::step_outcome::Done>(*step)) break;
    // Over its run budget the agent is stopped: the loop then finds it halted.
    if (!step && ctx.agent.state->budget.tripped()) [[unlikely]] {
      (void)stop_agent_over_budget(ctx.agent, now_us(ctx));
      break;
    }
  }
  ctx.agent.state->return_values.clear();
  end_of_steps(ctx);
}

void publish(const AgentRunContext& ctx, ExecutionState state) {
  if (ctx.debug.state_publisher) ctx.debug.state_publisher->send(std::move(state));
}

ExecutionState step_record(const er::Graph& graph, er::StepResult step) {
  namespace es = execution_state;
  if (!step) {
    const er::StepError& failed = step.error();
    return es::NodeFailed{node_record(graph, failed.node, failed.pin, failed.inputs),
                          failed.error.message};
  }
  return std::visit(
      [&](auto& outcome) -> ExecutionState {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, er::step_outcome::Ran>) {
          return es::NodeExecuted{node_record(graph, outcome.node, outcome.pin, outcome.inputs),
                                  output_values(graph, outcome.node, outcome.outputs)};
        } else if constexpr (std::is_same_v<T, er::step_outcome::Done>) {
          exec_graph_toolbox::invariant_failed("a finished step has no record");
        } else {
          return es::NodeEntered{node_record(graph, outcome.node, outcome.pin, outcome.inputs)};
        }
      },
      *step);
}

// One node under the debugger. True when the flow stack was already empty, or the step
// passed the run's budget: the run has ended.
bool step_one(AgentRunContext& ctx) {
  record_visit(ctx);
  er::StepResult step = er::Runner::step_traced(*ctx.agent.graph, *ctx.agent.state);
  if (step && std::holds_alternative<er::step_outcome::Done>(*step)) {
    // The step is left for the next run, which holds at its entry.
    if (ctx.debug.control) ctx.debug.control->send_quietly(ControlState::Step);
    release_agent(ctx.paused, ctx.driver, ctx.debug);
    run_freely(ctx);
    return true;
  }
  const bool over_budget = !step && ctx.agent.state->budget.tripped();
  publish(ctx, step_record(*ctx.agent.graph, std::move(step)));
  if (over_budget) [[unlikely]] {
    // Stopped as when running freely: the run ends, the loop finds the agent halted and lets
    // its clock go; the debugger is left showing the failed node.
    (void)stop_agent_over_budget(ctx.agent, now_us(ctx));
    ctx.agent.state->return_values.clear();
    end_of_steps(ctx);
    return true;
  }
  end_of_steps(ctx);
  return false;
}

}  // namespace

GraphRun GraphRun::start_entry_run(AgentRunContext& ctx, NodeKey node,
                                   std::vector<er::Data> values) {
  Result<void> started =
      er::Runner::start_at_entry(*ctx.agent.graph, *ctx.agent.state, node, copies(values));
  std::optional<er::Error> error;
  if (!started) {
    (void)send_error_message(ctx.agent, now_us(ctx), started.error());
    error = std::move(started.error());
  }
  return GraphRun(node, std::move(values), std::move(error));
}

GraphRun GraphRun::resume_node_run(AgentRunContext& ctx, NodeKey node,
                                   er::AsyncCompletion completion) {
  if (ctx.debug.activity) {
    std::unique_lock lock(ctx.debug.activity->mu);
    ctx.debug.activity->record.pending.erase(er::key_to_u64(node));
  }
  std::vector<er::Data> values = copies(completion.outputs);
  Result<void> resumed = er::Runner::resume_with_event(*ctx.agent.graph, *ctx.agent.state, node,
                                                       std::move(completion));
  std::optional<er::Error> error;
  if (!resumed) {
    (void)send_error_message(ctx.agent, now_us(ctx), resumed.error());
    error = std::move(resumed.error());
  }
  return GraphRun(node, std::move(values), std::move(error));
}

void GraphRun::publish_start(AgentRunContext& ctx) const {
  const er::Graph& graph = *ctx.agent.graph;
  if (start_error_) {
    publish(ctx, execution_state::NodeFailed{node_record(graph, node_, std::nullopt, values_),
                                             start_error_->message});
  } else {
    publish(ctx, execution_state::NodeExecuted{node_record(graph, node_, std::nullopt, {}),
                                               output_values(graph, node_, values_)});
  }
}

async::Poll<bool> GraphRun::poll(AgentRunContext& ctx, async::Context& cx) {
  if (!ctx.debug.control_receiver) {
    run_freely(ctx);
    return false;
  }
  // The run and the idle loop share the receiver; only one of them uses it at a time.
  ControlReceiver& control = *ctx.debug.control_receiver;
  for (;;) {
    switch (phase_) {
      case Phase::Entry: {
        const ControlState entry = control.borrow_and_update();
        if (entry == ControlState::Running) {
          phase_ = Phase::Gate;
          break;
        }
        // A stop seen here is already marked seen: waiting for another change would hang.
        if (entry == ControlState::Stop) return true;
        hold_agent(ctx.paused, ctx.driver, ctx.debug, false);
        publish_start(ctx);
        phase_ = Phase::Wait;
        break;
      }
      case Phase::Gate:
        switch (control.borrow_and_update()) {
          case ControlState::Stop:
            return true;
          case ControlState::Running:
            release_agent(ctx.paused, ctx.driver, ctx.debug);
            run_freely(ctx);
            return false;
          case ControlState::Step:
            // Consumed here: the debugger's next write is a change again.
            if (ctx.debug.control) ctx.debug.control->send_quietly(ControlState::Paused);
            hold_agent(ctx.paused, ctx.driver, ctx.debug, true);
            if (step_one(ctx)) return false;
            break;
          case ControlState::Paused:
          default:
            hold_agent(ctx.paused, ctx.driver, ctx.debug, true);
            phase_ = Phase::Wait;
            break;
        }
        break;
      case Phase::Wait: {
        async::Poll<bool> changed = control.poll_changed(cx);
        if (!changed) return async::Pending;
        if (!*changed) return true;  // the debugger's side has gone
        phase_ = Phase::Gate;
        break;
      }
    }
  }
}

}  // namespace exec_graph_connector
