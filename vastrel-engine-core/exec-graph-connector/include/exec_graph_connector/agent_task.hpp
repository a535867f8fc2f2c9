#pragma once
// Running agents on their own: host tasks driven by C callbacks, the agent task loop that
// runs a graph from its start nodes, timers, step ticks, event-channel messages, host tasks
// and pending asynchronous nodes until no work is left, and the run-forever entry.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "exec_graph_connector/agent.hpp"
#include "exec_graph_connector/debug_control.hpp"

namespace exec_graph_connector {

inline constexpr const char* kTaskAborted = "task aborted";

// A host task: `poll(user_data, waker)` gives 0 pending, 1 finished, anything else failed
// (the error taken from the calling thread's last-error slot, "<no error>" without one).
// `waker` is the address of the polling task's waker (two words), valid for the call.
// `free` runs once with `user_data` when the task goes, whatever became of it.
struct HostTaskCallbacks {
  std::uint8_t (*poll)(void* user_data, void* waker) = nullptr;
  void* user_data = nullptr;
  void (*free)(void* user_data) = nullptr;
};
AgentTaskFuture host_task(HostTaskCallbacks callbacks);

// Stops a task loop from another task or thread (a task node's "Abort").
class TaskControl {
 public:
  void request_stop();
  bool stop_requested() const { return stop_.load(std::memory_order_acquire); }
  void register_waker(const async::Context& cx);

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::optional<async::Waker> waker_;
};

// Runs `agent` (which must outlive the operation) until a halt node ends it (its flag), no
// work source is left (true), a host task fails (its error's display text), or `control`
// or the debugger's control asks it to stop ("task aborted"). Works polled by any driver:
// a runtime, or once per tick with a waker that does nothing. With a debugger control the
// agent is held, stepped and released as `debug.control_receiver` says; while it is held
// the time driver is paused and no work source is listened to. A loop that ends while
// holding the agent releases the time driver, which outlives it.
async::BoxFuture<Result<bool>> run_task_loop(AgentState* agent, std::shared_ptr<TimeDriver> driver,
                                             Duration step, std::shared_ptr<TaskControl> control,
                                             TaskLoopDebug debug = {});

// Checks the agent's state out and runs it in real time on the calling thread until its
// loop ends; the state is filed back whatever happens. "time driver not found",
// "connector not found", "timestamp not found", "agent is running", the loop's errors, or
// the runtime's ("cannot block on a future from a runtime thread"); a zero step is refused.
Result<bool> execute_forever(Agent& agent, Duration step);

}  // namespace exec_graph_connector
