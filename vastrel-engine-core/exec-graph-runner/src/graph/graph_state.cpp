// Graph state creation and its claim of the global variables.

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
GraphState::~GraphState() { release_globals(); }

namespace {

// The global variables this thread's runs hold, by resource set: a run nested in another
// (a node running a state of the same graph) must not wait for the lock its caller holds.
struct HeldGlobals {
  const void* set;
  GlobalVariables* globals;
  std::uint32_t users;
};
thread_local std::vector<HeldGlobals> t_held_globals;

HeldGlobals* held_by_this_thread(const void* set) {
  for (HeldGlobals& held : t_held_globals) {
    if (held.set == set) return &held;
  }
  return nullptr;
}

}  // namespace

void GraphState::claim_globals() {
  const void* set = resources.identity();
  if (HeldGlobals* held = held_by_this_thread(set)) {
    ++held->users;
    claim_.globals = held->globals;
    return;
  }
  GlobalVariables* globals = resources.claim_typed<GlobalVariables>(globals_slot_, claim_.entry);
  while (globals == nullptr) {
    // None stored yet: made empty (an addition, which the set's write mark counts), then
    // claimed like any other; one taken out meanwhile is made again.
    (void)resource_or_default<GlobalVariables>();
    globals = resources.claim_typed<GlobalVariables>(globals_slot_, claim_.entry);
  }
  claim_.globals = globals;
  t_held_globals.push_back(HeldGlobals{set, globals, 1});
}

void GraphState::release_claim() {
  if (note_claim_ && claim_.entry.held()) {
    note_claim_ = false;
    claim_lines_.clear();
    claim_.globals->note_lines(claim_lines_);
  }
  const void* set = resources.identity();
  // From the last one: a set is listed once, and the claim ending is most often the last.
  for (auto it = t_held_globals.end(); it != t_held_globals.begin();) {
    --it;
    if (it->set != set) continue;
    // The owner's release ends the entry even if a borrower forgot to release first.
    if (--it->users == 0 || claim_.entry.held()) t_held_globals.erase(it);
    break;
  }
  claim_.globals = nullptr;
  claim_.entry.release();
}

}  // namespace exec_graph_runner
