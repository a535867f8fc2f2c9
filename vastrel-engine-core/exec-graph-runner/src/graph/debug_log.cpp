// The debug log's and the global variable store's cold paths: takes, moves, and the look-up
// behind a variable node's first find.

#include "exec_graph_runner/graph/debug_log.hpp"

#include <atomic>
#include <iterator>
#include <utility>

namespace exec_graph_runner {

std::optional<DebugMessage> DebugLog::take_next() {
  if (messages.empty()) return std::nullopt;
  DebugMessage out = std::move(messages.front());
  messages.pop_front();
  return out;
}

std::vector<DebugMessage> DebugLog::drain() {
  std::vector<DebugMessage> out(std::make_move_iterator(messages.begin()),
                                std::make_move_iterator(messages.end()));
  messages.clear();
  return out;
}

GlobalVariables::GlobalVariables(GlobalVariables&& other) noexcept
    : arena_(std::move(other.arena_)),
      variables(std::move(other.variables)),
      cache_(std::move(other.cache_)) {
  other.variables = map_in(nullptr);
}

GlobalVariables& GlobalVariables::operator=(GlobalVariables&& other) noexcept {
  if (this == &other) return *this;
  variables = std::move(other.variables);  // gives this store's nodes back first
  arena_ = std::move(other.arena_);
  cache_ = std::move(other.cache_);
  other.variables = map_in(nullptr);
  return *this;
}

Data* GlobalVariables::look_up_for(std::uint64_t node_id, const HashedName& name) {
  auto it = variables.find(name);
  if (it == variables.end()) return nullptr;
  cache_.remember(node_id, &it->second);
  return &it->second;
}

void GlobalVariables::Cache::remember(std::uint64_t node_id, Data* value) {
  const std::size_t slots = mask_ + 1;
  if (filled_ * 2 >= slots && slots < kMaxSlots) grow(slots * 2);
  CachedVariable& entry = slot(node_id);
  if (entry.node_id == 0) ++filled_;
  entry = CachedVariable{node_id, value};
}

void GlobalVariables::Cache::grow(std::size_t slots) {
  std::vector<CachedVariable> old =
      grown_.empty() ? std::vector<CachedVariable>(small_.begin(), small_.end())
                     : std::move(grown_);
  grown_.assign(slots, CachedVariable{});
  table_ = grown_.data();
  mask_ = slots - 1;
  filled_ = 0;
  for (const CachedVariable& entry : old) {
    if (entry.node_id == 0) continue;
    CachedVariable& moved = grown_[entry.node_id & (slots - 1)];
    if (moved.node_id == 0) ++filled_;
    moved = entry;
  }
}

std::uint64_t next_variable_node_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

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
