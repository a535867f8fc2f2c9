#pragma once
// One run of a graph: value stack, flow stack, persistent node memory, asynchronous work
// not yet taken over by the agent, returned values and the graph's shared resource set.
//
// Used by one thread at a time; nothing here locks except the resource set. The graph's
// global variables are claimed once per run (`globals()`): the first access of a run takes
// their entry's lock and the run keeps it until it returns, so each access after that is a
// plain map lookup, and runs of several states of one graph on different threads take
// turns. The claim is exclusive but no write of the set (`ResourceClaim`): nothing watches
// the globals by write stamp or mark.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/graph/graph.hpp"
#include "exec_graph_runner/graph/run_budget.hpp"
#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_runner/values/resource_set.hpp"
#include "exec_graph_runner/values/warm_lines.hpp"

namespace exec_graph_runner {

struct FlowFrame {
  NodeKey node;
  std::uint64_t pin = 0;
  NodeKey from;                           // generation 0: none
  std::uint64_t from_outflow = kNoIndex;  // all ones: none
  std::uint8_t catch_frame = 0;           // 1 for a catch frame
  bool operator==(const FlowFrame&) const = default;
};

// Re-entry codes: a node's own resume frame and the runner's lazy-evaluation frames, and
// the catch frame of the selector node.
inline constexpr std::uint64_t kResumePin = kNoIndex;
inline constexpr std::uint64_t kSelectorCatchPin = kNoIndex - 1;

using NextFlow = std::optional<FlowFrame>;
inline constexpr std::uint8_t kNoCatch = 0;

// What an asynchronous node's work delivers back into the state: its outputs and next flow,
// or its error (then the other two are empty).
struct AsyncCompletion {
  std::vector<Data> outputs;
  NextFlow next_flow;
  std::optional<Error> error;
};

struct PendingAsync {
  NodeKey node;
  async::BoxFuture<AsyncCompletion> future;
};

// Where each pure node's outputs sit on the value stack during the current flow step. The
// runner clears it once per flow step, so a clear only moves to a new epoch and entries of
// older epochs read as vacant.
class OutputBlocks {
 public:
  const std::uint64_t* get(NodeKey key) const {
    if (key.index >= entries_.size()) return nullptr;
    const Entry& e = entries_[key.index];
    if (e.epoch != epoch_ || e.generation != key.version) return nullptr;
    return &e.offset;
  }
  void insert(NodeKey key, std::uint64_t offset) {
    if (key.index >= entries_.size()) entries_.resize(std::size_t{key.index} + 1);
    entries_[key.index] = Entry{epoch_, key.version, offset};
  }
  void clear() {
    if (++epoch_ != 0) return;
    // The epoch wrapped: nothing stored may read as current.
    for (Entry& e : entries_) e.epoch = 0;
    epoch_ = 1;
  }

 private:
  struct Entry {
    std::uint32_t epoch = 0;
    std::uint32_t generation = 0;
    std::uint64_t offset = 0;
  };
  std::vector<Entry> entries_;
  std::uint32_t epoch_ = 1;
};

// A resource type: a type with `static constexpr ResourceKey kResourceKey`.
template <class T>
concept GraphResource = requires {
  { T::kResourceKey } -> std::convertible_to<ResourceKey>;
};

class GraphRunContext;  // graph_run_context.hpp
class RunCalls;         // the runner's, for the length of a run to the end

class RunnerAccess;  // the runner's way in to `GraphState::Scratch` (runner.cpp)

// Aligned to a cache line, so that what a run reads fills the fewest lines.
class alignas(64) GraphState {
 public:
  explicit GraphState(const Graph& graph);
  explicit GraphState(const StateTemplate& state_template);
  GraphState(GraphState&&) noexcept;
  GraphState& operator=(GraphState&&) noexcept;
  ~GraphState();

  std::vector<PendingAsync> pending_async;
  GenerationMap<Data> memory_slots;
  std::vector<Data> values;  // null handle: no value
  std::vector<Data> return_values;
  std::vector<FlowFrame> flow_stack;
  // The pure data nodes' output slots (`GraphNode::pure_offset`), filled during a flow step and
  // released when it ends, as a pure value lives no longer.
  std::vector<Data> pure_values;

  // What only the runner reads and writes, kept here so that a run allocates nothing once its
  // state has grown; read at every step, so it sits with the stacks.
  struct MemoryRef {
    Data* slot = nullptr;
    std::uint64_t stamp = 0;  // 0: not looked up
  };
  struct PureBlock {
    std::uint64_t offset;
    std::uint64_t count;
  };
  struct Scratch {
    // The graph's memory slots as a run's state kernels last found them, one entry per memory
    // key (`GraphNode::memory_at`): an entry holds while `memory_slots` keeps the stamp it was
    // found under. Sized for the graph of `memory_refs_serial`.
    std::vector<MemoryRef> memory_refs;
    // Which pure data nodes ran in the current flow step, and the blocks of `pure_values` they
    // filled.
    OutputBlocks output_offsets;
    std::vector<PureBlock> pure_live;
    std::uint32_t wide_input_depth = 0;
    // Runs in progress on this state (the nesting count).
    std::uint32_t run_depth = 0;
    // The input pointers of every plan of the graph last run (`Graph::planned_input_codes`
    // resolved against this state's value slots), and what they were resolved for: a run
    // resolves them again when the graph or the slots' places differ.
    std::vector<const Data*> plan_refs;
    std::uint64_t plan_refs_serial = 0;
    const Data* plan_refs_pure = nullptr;
    const Data* plan_refs_fixed = nullptr;
    // The run context and continuation a run to the end points at each node it calls, while
    // it runs.
    GraphRunContext* run_context = nullptr;
    NextFlow* run_next_flow = nullptr;
    RunCalls* run_calls = nullptr;  // where the run makes its context when a call first needs it
    // The node of the frame a run's step pushed last, and that frame's node key: the next step
    // takes it when the top frame still names that key (reset by each run).
    const GraphNode* run_pushed_node = nullptr;
    NodeKey run_pushed_key;
    // The same for the re-entry frame a step left below the frame it pushed (a sequence's):
    // that frame comes up once the one above it has run.
    const GraphNode* run_resume_node = nullptr;
    NodeKey run_resume_key;
    std::uint64_t run_pushed_serial = 0;   // the graph's (`Graph::plan_serial`), for both
    std::uint64_t memory_refs_serial = 0;  // the graph `memory_refs` is sized for
    // The instances of the nodes built per agent of the graph being run (`Graph::agent_nodes`).
    const AgentNodes* agent_nodes = nullptr;
    // Input pointers of steps with more inputs than the runner keeps on the machine stack, one
    // list per nesting level, kept so that such steps allocate nothing.
    std::vector<std::vector<const Data*>> wide_input_refs;
  };

  ResourceSet resources;
  std::uint64_t step_count = 0;

  // Shared access to the graph's T, or none when nothing is stored. An entry of another type
  // stops the process ("invalid resource type").
  template <GraphResource T>
  std::optional<ResourceReadGuard<T>> resource() const {
    return resources.read_typed<T>(T::kResourceKey);
  }
  template <GraphResource T>
  std::optional<ResourceWriteGuard<T>> resource_mut() const {
    return resources.write_typed<T>(T::kResourceKey);
  }
  // Exclusive access, creating an empty T first when none is stored.
  template <GraphResource T>
  ResourceWriteGuard<T> resource_or_default() {
    return resources.get_or_insert_typed<T>(T::kResourceKey, [] { return T{}; });
  }

  // The graph's global variables, claimed for the rest of the current run (created empty
  // when none are stored). A state run nested in another run of the same thread uses the
  // outer run's claim.
  GlobalVariables& globals() {
    if (claim_.globals == nullptr) claim_globals();
    return *claim_.globals;
  }
  // Ends the claim (the runner does this when a run or a lone step returns).
  void release_globals() {
    if (claim_.globals != nullptr) release_claim();
  }
  // Node runners in progress on this state. A runner reads its inputs and writes its outputs
  // in place, so the state cannot be run again from inside one.
  std::uint32_t node_calls = 0;

  // The lines a run reads (the state, its stacks and slots, and what the variable look-ups of
  // the last run that noted its claim read), for a host that runs many states in turn.
  template <std::size_t N>
  void note_run_lines(WarmLines<N>& lines) const {
    lines.add(this, sizeof(*this), 16);
    lines.add_items(values.data(), values.size(), 8);
    lines.add_items(scratch_.plan_refs.data(), scratch_.plan_refs.size(), 8);
    lines.add_items(pure_values.data(), pure_values.size(), 4);
    lines.add_items(flow_stack.data(), flow_stack.capacity(), 2);
    lines.add_items(scratch_.memory_refs.data(), scratch_.memory_refs.size(), 2);
    lines.add_runs(claim_lines_);
  }
  // The next claim of the globals notes the lines its look-ups read as it ends (only then is
  // the store known to be there).
  void note_next_claim() { note_claim_ = true; }

 private:
  friend class RunnerAccess;
  friend class GraphRunContext;  // its memory slots and input pointers
  friend struct KernelCall;      // the same for a state kernel
  Scratch scratch_;
  // The claim moves with the state; a moved-from state holds none.
  struct GlobalsClaim {
    GlobalVariables* globals = nullptr;
    ResourceClaim entry;  // not held when borrowed
    GlobalsClaim() = default;
    GlobalsClaim(GlobalsClaim&& other) noexcept
        : globals(std::exchange(other.globals, nullptr)), entry(std::move(other.entry)) {}
    GlobalsClaim& operator=(GlobalsClaim&& other) noexcept {
      globals = std::exchange(other.globals, nullptr);
      entry = std::move(other.entry);
      return *this;
    }
  };
  void claim_globals();
  void release_claim();
  GlobalsClaim claim_;
  bool note_claim_ = false;
  WarmLines<6> claim_lines_;
  // The globals' entry as the last claim found it: a claim locks it without looking the key up
  // while the set keeps its entries. The destructor releases the claim before the slot goes.
  ResourceSlot globals_slot_{GlobalVariables::kResourceKey};
  // Input pointers of a run context made over the value stack (hosts' and tests' contexts).
  std::vector<const Data*> stack_input_refs_;

 public:
  // Rarely read, kept after what every run reads: a host ticking many agents brings fewer
  // cache lines of each state in from memory.
  std::uint64_t graph_hash = 0;
  std::uint64_t channel_key = 0;
  std::uint64_t static_value_count = 0;
  // What passed the memory budget in the current or last run.
  RunBudget budget;
};

// A state starts on a cache line of its own (`note_run_lines` reads it from its start).
static_assert(alignof(GraphState) == 64);

}  // namespace exec_graph_runner
