// Graph state creation and the debug log's take for hosts.

#include "exec_graph_runner/graph/graph_state.hpp"

#include "exec_graph_runner/graph/debug_log.hpp"

namespace exec_graph_runner {

GraphState::GraphState(const Graph& graph) : GraphState(graph.state_template()) {}

GraphState::GraphState(const StateTemplate& t)
    : values(t.static_value_count),
      resources(t.resources),
      graph_hash(t.graph_hash),
      channel_key(t.channel_key),
      static_value_count(t.static_value_count) {}

GraphState::GraphState(GraphState&&) noexcept = default;
GraphState& GraphState::operator=(GraphState&&) noexcept = default;
GraphState::~GraphState() = default;

std::optional<TakenText> take_next_text_message(const ResourceSet& resources) {
  auto log = resources.write_typed<DebugLog>(DebugLog::kResourceKey);
  if (!log) return std::nullopt;
  std::optional<DebugMessage> message = (*log)->take_next();
  if (!message) return std::nullopt;
  auto* text = std::get_if<debug_content::Text>(&message->content);
  if (!text) return std::nullopt;
  return TakenText{key_to_u64(message->node), std::move(text->text)};
}

}  // namespace exec_graph_runner
