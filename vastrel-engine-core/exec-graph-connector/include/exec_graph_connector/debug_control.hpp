#pragma once
// The debugger's side of an agent task loop: the control byte it writes (run, pause, step,
// stop), the flag that holds the agent, what it is shown about each node, and the record of
// visited and active nodes that a once-a-second report is drawn from. Every channel here is
// a latest-value channel, readable from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "exec_graph_connector/time_driver.hpp"
#include "exec_graph_runner/async/watch.hpp"
#include "exec_graph_runner/graph/graph.hpp"

namespace exec_graph_connector {

enum class ControlState : std::uint8_t {
  Paused = 0,   // hold before the next node
  Running = 1,  // run freely
  Step = 2,     // run one node, then hold (the agent writes Paused back)
  Stop = 3,     // end the run: the loop finishes with "task aborted"
};
using ControlSender = async::watch::Sender<ControlState>;
using ControlReceiver = async::watch::Receiver<ControlState>;

// One value of a node record: the pin's name when known and the value's debug form.
struct PinValue {
  std::optional<std::string> pin;
  std::string value;
  bool operator==(const PinValue&) const = default;
};

// The node a record is about: its key (`key_to_u64`), name and the inflow it came through.
struct NodeRecord {
  std::uint64_t node = 0;
  std::optional<std::string> name;
  std::optional<std::string> inflow;
  std::vector<PinValue> inputs;
};

namespace execution_state {
struct Running {};
struct Paused {};
struct NodeEntered {
  NodeRecord record;
};
struct NodeExecuted {
  NodeRecord record;
  std::vector<PinValue> outputs;
};
struct NodeFailed {
  NodeRecord record;
  std::string error;
};
}  // namespace execution_state
using ExecutionState =
    std::variant<execution_state::Running, execution_state::Paused, execution_state::NodeEntered,
                 execution_state::NodeExecuted, execution_state::NodeFailed>;
using ExecutionStateSender = async::watch::Sender<ExecutionState>;

// What the report ticker takes out: nodes visited (with the inflow pin of the latest visit)
// and nodes whose asynchronous operation was outstanding during the period.
struct ActivityReport {
  std::map<std::uint64_t, std::uint64_t> visited;
  std::set<std::uint64_t> active;
};
using ActivityReportSender = async::watch::Sender<ActivityReport>;

struct ActivityRecord {
  std::map<std::uint64_t, std::uint64_t> visited;
  std::set<std::uint64_t> active;
  std::set<std::uint64_t> pending;

  // Moves `visited` and `active` out; a period starts with what is still outstanding.
  ActivityReport take_report();
};

// Shared between the runs (writers) and the report ticker.
struct SharedActivityRecord {
  std::shared_mutex mu;
  ActivityRecord record;
};

// True while the agent is held. Whoever sets it to true pauses the time driver first;
// whoever sets it to false resumes the driver first.
struct PausedFlag {
  async::watch::Sender<bool> sender;
  async::watch::Receiver<bool> receiver;

  static PausedFlag create(bool paused);
  bool is_set() const { return sender.borrow(); }
};

// The optional debugger inputs of an agent task loop.
struct TaskLoopDebug {
  std::optional<ControlSender> control;
  // Watched while idle and by runs; without it runs never hold and never publish.
  std::optional<ControlReceiver> control_receiver;
  std::optional<ExecutionStateSender> state_publisher;
  std::shared_ptr<SharedActivityRecord> activity;
  // Needs `activity`; the ticker sleeps on the runtime's timer, so the loop must then be
  // driven by a runtime.
  std::optional<ActivityReportSender> report_publisher;
  // None: a new flag, set when a control receiver is given.
  std::optional<PausedFlag> paused;
};

// Hold and release as the runs and the idle loop do them: flag, time driver and, when
// `announce` is set, the paused or running state on the publisher.
void hold_agent(PausedFlag& paused, TimeDriver& driver, TaskLoopDebug& debug, bool announce);
void release_agent(PausedFlag& paused, TimeDriver& driver, TaskLoopDebug& debug);

// Records of what a node did, values named after the node's pins.
NodeRecord node_record(const exec_graph_runner::Graph& graph, exec_graph_runner::NodeKey node,
                       std::optional<std::uint64_t> inflow,
                       const std::vector<exec_graph_runner::Data>& inputs);
std::vector<PinValue> output_values(const exec_graph_runner::Graph& graph,
                                    exec_graph_runner::NodeKey node,
                                    const std::vector<exec_graph_runner::Data>& outputs);

}  // namespace exec_graph_connector
