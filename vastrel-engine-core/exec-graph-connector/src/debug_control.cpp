#include "exec_graph_connector/debug_control.hpp"

namespace exec_graph_connector {

namespace er = exec_graph_runner;

ActivityReport ActivityRecord::take_report() {
  ActivityReport report{std::exchange(visited, {}), std::exchange(active, pending)};
  return report;
}

PausedFlag PausedFlag::create(bool paused) {
  auto [sender, receiver] = async::watch::channel(paused);
  return PausedFlag{std::move(sender), std::move(receiver)};
}

void hold_agent(PausedFlag& paused, TimeDriver& driver, TaskLoopDebug& debug, bool announce) {
  if (paused.is_set()) return;
  driver.pause();
  if (announce && debug.state_publisher) debug.state_publisher->send(execution_state::Paused{});
  paused.sender.send(true);
}

void release_agent(PausedFlag& paused, TimeDriver& driver, TaskLoopDebug& debug) {
  if (!paused.is_set()) return;
  driver.resume();
  if (debug.state_publisher) debug.state_publisher->send(execution_state::Running{});
  paused.sender.send(false);
}

namespace {

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

template <class NameOf>
std::vector<PinValue> pin_values(const std::vector<er::Data>& values, NameOf name_of) {
  std::vector<PinValue> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out.push_back(PinValue{owned(name_of(i)), values[i].debug_text()});
  }
  return out;
}

}  // namespace

NodeRecord node_record(const er::Graph& graph, er::NodeKey node,
                       std::optional<std::uint64_t> inflow, const std::vector<er::Data>& inputs) {
  const auto& meta = graph.meta();
  NodeRecord record;
  record.node = er::key_to_u64(node);
  record.name = owned(meta.node_name(node));
  if (inflow) record.inflow = owned(meta.node_inflow_name(node, *inflow));
  record.inputs = pin_values(inputs, [&](std::size_t i) { return meta.node_input_name(node, i); });
  return record;
}

std::vector<PinValue> output_values(const er::Graph& graph, er::NodeKey node,
                                    const std::vector<er::Data>& outputs) {
  const auto& meta = graph.meta();
  return pin_values(outputs, [&](std::size_t i) { return meta.node_output_name(node, i); });
}

}  // namespace exec_graph_connector
