#pragma once
// The built, immutable runtime graph and its node metadata.
//
// `Graph` never changes after the builder made it; every run keeps its own `GraphState`
// (graph_state.hpp) and hands the graph to the runner by reference. Nodes are named by
// generation-checked keys; a lookup is one index plus one generation comparison.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_runner/values/resource_set.hpp"
#include "exec_graph_runner/values/type_id.hpp"
#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/name_index.hpp"
#include "exec_graph_toolbox/slot_map.hpp"
#include "exec_graph_toolbox/type_registry.hpp"

namespace exec_graph_runner {

using exec_graph_toolbox::PinDataType;

// A node's key: slot index and generation (odd while live). Slot 0 never names a node.
using NodeKey = exec_graph_toolbox::SlotKey;
// A persistent memory slot's key, made the same way.
using MemoryKey = exec_graph_toolbox::SlotKey;

inline constexpr std::uint64_t kNoIndex = std::numeric_limits<std::uint64_t>::max();

// The one 64-bit form of a key used everywhere a key travels as a number (C interface,
// debug messages, channel keys): generation in the high half, index in the low half.
constexpr std::uint64_t key_to_u64(NodeKey key) {
  return (static_cast<std::uint64_t>(key.version) << 32) | key.index;
}
constexpr NodeKey key_from_u64(std::uint64_t value) {
  return NodeKey{static_cast<std::uint32_t>(value & 0xffff'ffffu),
                 static_cast<std::uint32_t>(value >> 32)};
}

// The channel key of an agent's main graph: slot index 0, generation 1, the key under which
// the agent files its executor channel and task list. Every build of an agent graph passes
// it, so node builders and the agent side meet at the same entry.
inline constexpr NodeKey kMainGraphAgentKey{0, 1};
inline constexpr std::uint64_t kMainGraphChannelKey = key_to_u64(kMainGraphAgentKey);

// A list indexed by key index whose entries carry a generation. Entry 0 is a sentinel that
// is always vacant. Insertion under an older generation than the stored one, or under a key
// whose index is all ones, stores nothing.
//
// The stamp names the map's layout: it moves whenever a key starts or stops reading a value
// or a value changes place (a fill, a removal, a clear, a new generation, a growth, a copy or
// move from or into this map), and never comes back to a value it had. A value's address
// found under one stamp holds until the stamp moves; replacing a value in place keeps it.
template <class T>
class GenerationMap {
 public:
  GenerationMap() { entries_.emplace_back(); }
  GenerationMap(const GenerationMap& other)
      : entries_(other.entries_),
        occupied_(other.occupied_),
        count_(other.count_),
        stamp_(other.stamp_ + 1) {}
  GenerationMap(GenerationMap&& other) noexcept
      : entries_(std::move(other.entries_)),
        occupied_(std::move(other.occupied_)),
        count_(std::exchange(other.count_, 0)),
        stamp_(other.stamp_ + 1) {
    ++other.stamp_;
  }
  GenerationMap& operator=(const GenerationMap& other) {
    if (this != &other) {
      entries_ = other.entries_;
      occupied_ = other.occupied_;
      count_ = other.count_;
    }
    stamp_ = std::max(stamp_, other.stamp_) + 1;
    return *this;
  }
  GenerationMap& operator=(GenerationMap&& other) noexcept {
    if (this != &other) {
      entries_ = std::move(other.entries_);
      occupied_ = std::move(other.occupied_);
      count_ = std::exchange(other.count_, 0);
      ++other.stamp_;
    }
    stamp_ = std::max(stamp_, other.stamp_) + 1;
    return *this;
  }
  ~GenerationMap() = default;

  std::size_t size() const { return count_; }
  std::size_t capacity_len() const { return entries_.size(); }
  // Never 0, so 0 may stand for "not looked up".
  std::uint64_t stamp() const { return stamp_; }
  // Room for keys with indices below `len` without moving the stored values.
  void reserve(std::size_t len) {
    if (len > entries_.capacity()) ++stamp_;
    entries_.reserve(len);
    occupied_.reserve(len);
  }

  const T* get(NodeKey key) const {
    // Bounds checked in bytes: the entry count would take a division by the entry's size.
    const auto* first = reinterpret_cast<const char*>(std::to_address(entries_.begin()));
    const auto* last = reinterpret_cast<const char*>(std::to_address(entries_.end()));
    if (std::size_t{key.index} * sizeof(Entry) >= static_cast<std::size_t>(last - first)) {
      return nullptr;
    }
    const Entry& e = entries_[key.index];
    if (!e.filled || e.generation != key.version) return nullptr;
    return &*e.value;
  }
  T* get(NodeKey key) { return const_cast<T*>(std::as_const(*this).get(key)); }
  bool contains(NodeKey key) const { return get(key) != nullptr; }

  // True when the value was stored; otherwise the value is dropped.
  bool insert(NodeKey key, T value) {
    if (key.index == std::numeric_limits<std::uint32_t>::max()) return false;
    if (key.index >= entries_.size()) {
      entries_.resize(std::size_t{key.index} + 1);
      ++stamp_;
    }
    Entry& e = entries_[key.index];
    if (!e.filled) {
      ++stamp_;
      e.generation = key.version;
      e.value.emplace(std::move(value));
      e.filled = true;
      ++count_;
      // Removed indices linger in the list until the next clear; one filled again is listed
      // already, so the list never outgrows the map.
      if (!e.listed) {
        e.listed = true;
        occupied_.push_back(key.index);
      }
      return true;
    }
    if (e.generation == key.version || static_cast<std::int32_t>(key.version - e.generation) >= 0) {
      if (e.generation != key.version) ++stamp_;
      e.generation = key.version;
      *e.value = std::move(value);
      return true;
    }
    return false;
  }

  std::optional<T> remove(NodeKey key) {
    if (!get(key)) return std::nullopt;
    Entry& e = entries_[key.index];
    std::optional<T> out = std::move(e.value);
    e.value.reset();
    e.filled = false;
    --count_;
    ++stamp_;
    return out;
  }

  // Marks every entry vacant; the list keeps its length (and its allocation). The runner
  // clears once per flow step, so only the entries filled since the last clear are visited
  // rather than the whole graph.
  void clear() {
    if (occupied_.empty()) return;  // nothing filled since the last clear
    ++stamp_;
    for (std::uint32_t i : occupied_) {
      entries_[i].value.reset();
      entries_[i].filled = false;
      entries_[i].listed = false;
    }
    occupied_.clear();
    count_ = 0;
  }

  // Calls f(key, value) for every occupied entry in index order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 1; i < entries_.size(); ++i) {
      if (entries_[i].value)
        f(NodeKey{static_cast<std::uint32_t>(i), entries_[i].generation}, *entries_[i].value);
    }
  }
  std::vector<NodeKey> keys() const {
    std::vector<NodeKey> out;
    for_each([&](NodeKey key, const T&) { out.push_back(key); });
    return out;
  }

 private:
  struct Entry {
    std::uint32_t generation = 0;
    bool listed = false;  // in `occupied_`
    // Mirrors `value.has_value()`: the optional keeps its flag behind the value, a cache
    // line or more away from the generation a lookup reads.
    bool filled = false;
    std::optional<T> value;
  };
  std::vector<Entry> entries_;
  // Indices filled since the last clear, each once (a removed one may stay listed).
  std::vector<std::uint32_t> occupied_;
  std::size_t count_ = 0;
  std::uint64_t stamp_ = 1;
};

// ---- node metadata ----

struct PinRef {
  bool data = false;
  std::uint64_t index = 0;
  bool operator==(const PinRef&) const = default;
};

struct NamedPin {
  std::string name;
  PinDataType type;
};

// How one node's pins were declared: flow and data pins of each side kept apart, with the
// declaration order restored by the order lists.
struct NodeMeta {
  std::vector<std::string> inflows;
  std::vector<NamedPin> inputs;
  std::vector<PinRef> input_order;
  std::vector<std::string> outflows;
  std::vector<NamedPin> outputs;
  std::vector<PinRef> output_order;
  std::string type_name;
  TypeId def_type_id;

  void add_input(std::string name, const PinDataType& type);
  void add_output(std::string name, const PinDataType& type);
  // Declaration order, flow pins typed Flow.
  std::vector<NamedPin> input_pins() const;
  std::vector<NamedPin> output_pins() const;
  // The type of the first pin of that side with that name; none when no pin has it.
  std::optional<PinDataType> find_input_type(std::string_view name) const;
  std::optional<PinDataType> find_output_type(std::string_view name) const;
  // Position of the first pin with that name in `inputs`, `outputs`, `inflows`, `outflows`.
  std::optional<std::size_t> find_input(std::string_view name) const;
  std::optional<std::size_t> find_output(std::string_view name) const;
  std::optional<std::size_t> find_inflow(std::string_view name) const;
  std::optional<std::size_t> find_outflow(std::string_view name) const;

  // Name indexes of the lists above, kept by add_input and add_output.
  exec_graph_toolbox::NameIndex input_index;
  exec_graph_toolbox::NameIndex output_index;
  exec_graph_toolbox::NameIndex inflow_index;
  exec_graph_toolbox::NameIndex outflow_index;
  exec_graph_toolbox::NameIndex input_order_index;
  exec_graph_toolbox::NameIndex output_order_index;
};

struct NodeMetaStore {
  GenerationMap<NodeMeta> nodes;
  std::unordered_map<std::string, NodeKey, exec_graph_toolbox::StringHash, std::equal_to<>>
      name_to_key;
  std::unordered_map<std::uint64_t, std::string> key_to_name;
  std::unordered_map<std::string, MemoryKey, exec_graph_toolbox::StringHash, std::equal_to<>>
      memory_names;

  const NodeMeta* meta(NodeKey key) const { return nodes.get(key); }
  std::optional<NodeKey> key_of(std::string_view name) const;

  std::optional<std::string_view> node_name(NodeKey key) const;
  std::optional<std::string_view> node_type_name(NodeKey key) const;
  std::optional<std::string_view> node_inflow_name(NodeKey key, std::uint64_t index) const;
  std::optional<std::string_view> node_input_name(NodeKey key, std::uint64_t index) const;
  std::optional<PinDataType> node_input_type(NodeKey key, std::uint64_t index) const;
  std::optional<std::string_view> node_output_name(NodeKey key, std::uint64_t index) const;
  std::optional<PinDataType> node_output_type(NodeKey key, std::uint64_t index) const;
  std::optional<std::size_t> node_inflows_len(NodeKey key) const;
  std::optional<std::size_t> node_inputs_len(NodeKey key) const;
  std::optional<std::size_t> node_outflows_len(NodeKey key) const;
  std::optional<std::size_t> node_outputs_len(NodeKey key) const;
};

// The error that points at a node: its path split at "::", no pin.
Error error_at_node(std::string message, std::string_view node_path);

// ---- the runtime graph ----

enum class NodeKind : std::uint32_t { EventEntry = 0, FunctionEntry = 1, Sync = 2, Async = 3 };

namespace input_source {
struct Unset {};
struct Link {
  std::uint64_t output = 0;
  NodeKey node;
};
struct Constant {
  Data value;
};
}  // namespace input_source
// Variant order is the tag: Unset 0, Link 1, Constant 2.
using InputSource = std::variant<input_source::Unset, input_source::Link, input_source::Constant>;

struct FlowTarget {
  NodeKey node;  // generation 0: not connected
  std::uint64_t pin = 0;
  bool connected() const { return node.version != 0; }
};

// How a run reaches one input without looking the source node up: filled when the graph is
// made from the input sources.
struct GraphNode;

// The most inputs a pure node run in place may have (their pointers sit on the machine stack).
inline constexpr std::size_t kMaxSourceInputs = 12;
// How deep a run nests pure sources inside the step that waits for them; deeper ones go
// through the flow stack as a lone step would.
inline constexpr int kMaxNestedSources = 48;

struct InputPlan {
  enum class Kind : std::uint8_t { Unset, Constant, Fixed, Pure, Broken };
  Kind kind = Kind::Unset;
  // Fixed: the value's slot; Pure: the output's slot among the pure values.
  std::uint64_t position = 0;
  NodeKey source;  // Pure
  union {
    const Data* constant = nullptr;  // Constant: the graph's own value
    const GraphNode* source_node;    // Pure
  };
};

// A flow node's pure sources as a run pulls them when its flow step starts with no pure value
// evaluated: each source in the order it is entered, and the steps of the pull (source runs
// and input checks) in the order they happen. `at` counts the entries and exits of sources
// before a step, the step count a stepping runner has reached there.
struct PlannedSource {
  const GraphNode* node = nullptr;
  NodeKey key;
  NodeKey waiter;  // the node whose input pulled it
  std::uint32_t enter = 0;
  std::uint32_t exit = 0;
};
struct SourceStep {
  // Run: a source with a kernel; Call: one without, called through its node.
  enum class Kind : std::uint8_t { Run, Call, CheckFixed, CheckPure };
  Kind kind = Kind::Run;
  std::uint8_t inputs = 0;         // Run, Call: the source's input count
  std::uint16_t output_count = 0;  // Run
  // Run, Call: the source's exit, the events counted before it in the pull.
  std::uint16_t at = 0;
  std::uint8_t source = 0;  // Run, Call: the source's place in the plan's sources
  // Run, Call: the input check that follows the source's run is this step's own, on the
  // source's first output (its count is `at + 1`): one step fewer to dispatch.
  bool checks_output = false;
  // Byte offsets, so that a step takes no scaling. A check: the value's slot among the pure or
  // the fixed values. Run, Call: where the source's input pointers start in the plan's.
  std::uint32_t offset = 0;
  // Run, Call: the byte offset of the source's outputs among the pure values.
  std::uint32_t output_offset = 0;
  // Run: copied from the source, so that a kernel runs without reading the source's node.
  union {
    decltype(FastRun::kernel) kernel = nullptr;
    const GraphNode* node;  // Call
  };
  union {
    const void* bound = nullptr;
    std::uint64_t key;  // Call: the source's key (`key_to_u64`)
  };

  bool runs_source() const { return kind == Kind::Run || kind == Kind::Call; }
};
// Small, so that a step's plan spans few cache lines: plans past these bounds are not made.
static_assert(sizeof(SourceStep) == 32);
// Where a planned node's input is, without a branch: a constant's address, or the byte
// offset of a slot among the pure or the fixed values, told apart by the two low bits.
using InputCode = std::uintptr_t;
inline constexpr InputCode kPureInputCode = 1;
inline constexpr InputCode kFixedInputCode = 2;
// The most sources a plan holds: a bigger pull goes the general way.
inline constexpr std::size_t kMaxPlannedSources = 64;
static_assert(kMaxPlannedSources <= std::numeric_limits<std::uint8_t>::max());
// A pull counts two events per source: a step's 16-bit counts hold them all.
static_assert(2 * kMaxPlannedSources <= std::numeric_limits<std::uint16_t>::max());

inline constexpr std::uint32_t kNoAgentNode = std::numeric_limits<std::uint32_t>::max();

// One agent's instances of the nodes whose types build per agent (`NodeDef::builds_alike_for_agents`
// off: their build may read the agent's resources), by the node's `agent_node` slot. The
// graph's nodes and plans stay shared by every agent; only these are built again for each.
struct AgentNodes {
  struct Instance {
    NodeRunner runner;             // Sync
    AsyncNodeRunner async_runner;  // Async
    FastRun call;                  // Sync: how `runner` is called (`runner_call_of`)
  };
  std::vector<Instance> instances;
};

// What building those nodes again for another agent takes (graph_builder.cpp).
struct AgentNodeRecipes;

struct GraphNode {
  // What a run reads at every step comes first, so a step touches few cache lines of a node:
  // a planned source's call reads up to the memory view (two lines), a plain flow step up to
  // the planned outputs (three).
  NodeKind kind = NodeKind::Sync;
  bool on_demand = false;
  // A pure data node the runner may run inside the step that waits for it, without a flow
  // frame of its own: synchronous, no outflows, at most `kMaxSourceInputs` inputs.
  bool runs_in_place = false;
  // A flow node the run-mode step takes the short way: synchronous, not pure, not reading its
  // own outputs, at most `kMaxSourceInputs` inputs.
  bool steps_plainly = false;
  bool has_pure_sources = false;
  // An input is linked to one of the node's own outputs.
  bool reads_own_outputs = false;
  std::uint32_t input_count = 0;  // `input_plan.size()`, kept here for the step
  std::uint64_t output_count = 0;
  // Sync: how the runner is called (`runner_call_of`; a node built per agent takes its
  // agent's instead) and its kernels.
  FastRun fast;
  // Views of `outflows` and `memory_keys` for the runner (made with the input plans).
  std::span<const FlowTarget> outflow_view;
  std::span<const MemoryKey> memory_view;
  // Where the node's memory slots start in a run's resolved slot list (`GraphState::memory_refs`,
  // one entry per memory key of each node, in the graph's node order).
  std::uint64_t memory_at = 0;
  // `outflows[0]`, or an unconnected target when there is none.
  FlowTarget first_outflow;
  std::uint64_t output_offset = kNoIndex;
  // Plain flow nodes with pure sources: the plan of their pull (in the graph's own lists;
  // empty: pulled the general way), and past the highest pure and fixed slot it reads, in
  // bytes, checked once per step.
  std::uint32_t planned_events = 0;
  // Where the node's input codes start in the graph's list (`Graph::planned_input_codes`).
  std::uint32_t planned_inputs_at = 0;
  std::span<const SourceStep> source_steps;
  // The node each outflow leads to (null where it leads nowhere in the graph), one per
  // outflow: a run finds the node of the frame a step pushed without looking its key up.
  const GraphNode* const* outflow_nodes = nullptr;
  std::uint64_t planned_pure_end_bytes = 0;
  std::uint64_t planned_fixed_end_bytes = 0;
  // The pure value slots the plan's sources fill, one entry per slot as its byte offset in the
  // pure values, released in this order when the step ends.
  std::span<const std::uint32_t> planned_outputs;

  // Pure data nodes: where their outputs sit in the state's pure value slots.
  std::uint64_t pure_offset = kNoIndex;
  // One per input, made by `Graph` (it points into the graph's own nodes).
  std::vector<InputPlan> input_plan;
  std::vector<FlowTarget> outflows;
  std::vector<const GraphNode*> outflow_node_list;  // `outflow_nodes`
  std::span<const PlannedSource> planned_sources;
  // The node's own input codes, then each planned source's (`planned_inputs_at`).
  std::span<const InputCode> planned_inputs;

  NodeRunner runner;             // Sync
  AsyncNodeRunner async_runner;  // Async
  // A node whose type builds per agent keeps neither runner here: each run finds its agent's
  // own instance under this slot (`AgentNodes`), so the node itself serves every agent.
  std::uint32_t agent_node = kNoAgentNode;
  MemoryRequests memory;
  std::vector<MemoryKey> memory_keys;
  std::vector<InputSource> inputs;
  // Entry nodes: the value type registered for each output's data type, found at build.
  std::vector<std::optional<TypeId>> entry_value_types;
  // Entry nodes: the number of outputs declared in the node's metadata.
  std::uint64_t entry_output_count = 0;
};
// What a step reads of a node, on the lines the comment at the top of `GraphNode` names: a
// planned source's call two, a plain flow step three.
static_assert(std::is_standard_layout_v<GraphNode>);
static_assert(offsetof(GraphNode, memory_view) + sizeof(GraphNode::memory_view) <= 2 * 64);
static_assert(offsetof(GraphNode, planned_outputs) + sizeof(GraphNode::planned_outputs) <= 3 * 64);

namespace graph_kind {
struct Function {
  std::vector<PinDataType> inputs;
  std::vector<PinDataType> outputs;
  NodeKey entry;
};
struct Macro {
  std::vector<PinDataType> inputs;
  std::vector<PinDataType> outputs;
};
struct Event {
  std::vector<NodeKey> entries;
};
}  // namespace graph_kind
using GraphKind = std::variant<graph_kind::Function, graph_kind::Macro, graph_kind::Event>;

struct StateTemplate {
  ResourceSet resources;
  std::uint64_t graph_hash = 0;
  std::uint64_t static_value_count = 0;
  std::uint64_t channel_key = 0;
  // The agent's own node instances (none when every node type builds alike).
  std::shared_ptr<const AgentNodes> agent_nodes;
};

// A built graph: the nodes and their plans, which never change once built, and the state
// template of the run it was built for. Graphs of agents built from one document share the
// nodes and plans (`share`): each agent keeps only its own state template (its resources and
// the instances of the nodes whose types build per agent) and its tasks, and reads the shared
// part on any thread, as nothing writes it after the build.
class Graph {
 public:
  Graph(GenerationMap<GraphNode> nodes, GraphKind kind, StateTemplate state_template,
        SharedRegistry registry, std::shared_ptr<const NodeMetaStore> meta,
        std::vector<std::pair<NodeKey, std::unique_ptr<NodeTask>>> tasks = {},
        std::shared_ptr<const AgentNodeRecipes> agent_recipes = nullptr);
  Graph(Graph&&) noexcept = default;
  Graph& operator=(Graph&&) noexcept = default;

  const GraphNode* node(NodeKey key) const { return body_->nodes_.get(key); }
  const GenerationMap<GraphNode>& nodes() const { return body_->nodes_; }
  const GraphKind& kind() const { return body_->kind_; }
  const StateTemplate& state_template() const { return state_template_; }
  const SharedRegistry& registry() const { return body_->registry_; }
  const NodeMetaStore& meta() const { return *body_->meta_; }
  const std::shared_ptr<const NodeMetaStore>& shared_meta() const { return body_->meta_; }
  std::uint64_t graph_hash() const { return state_template_.graph_hash; }
  const ResourceSet& resources() const { return state_template_.resources; }
  std::uint64_t channel_key() const { return state_template_.channel_key; }
  // Function graph: its entry; event graph: its entries; macro graph: none.
  std::vector<NodeKey> entry_nodes() const;
  // Task objects that node builds handed over, by node.
  const std::vector<std::pair<NodeKey, std::unique_ptr<NodeTask>>>& tasks() const { return tasks_; }
  // Output slots of all pure data nodes together.
  std::uint64_t pure_value_count() const { return body_->pure_value_count_; }
  // Every plan's input codes, one after the other (`GraphNode::planned_input_codes`).
  std::span<const InputCode> planned_input_codes() const { return body_->planned_inputs_; }
  // Tells this graph's plans apart from any other graph's made in the process (graphs that
  // share their nodes share their plans and this number).
  std::uint64_t plan_serial() const { return body_->plan_serial_; }
  // The memory keys of all nodes together (`GraphNode::memory_at`).
  std::uint64_t memory_ref_count() const { return body_->memory_ref_count_; }

  // True when the nodes may serve other agents' states: every node's type builds alike for
  // every agent (its build reads only the node's pins and the registry), or is built again for
  // each agent (`AgentNodes`), and any task comes from a node built per agent.
  bool alike_for_agents() const { return body_->agent_recipes_ != nullptr; }
  // This graph's own instances of the nodes built per agent, by `GraphNode::agent_node`.
  const AgentNodes* agent_nodes() const { return state_template_.agent_nodes.get(); }
  std::size_t agent_node_count() const;
  // Whether the two graphs share their nodes and plans.
  bool shares_nodes_with(const Graph& other) const { return body_ == other.body_; }

  // The part graphs share (nodes, plans, registry, layout), held by a cache that must not
  // keep it alive (`share`). Nothing outside the graph reads into it.
  class Part {
    friend class Graph;
    void plan_inputs();
    void plan_sources();
    GenerationMap<GraphNode> nodes_;
    GraphKind kind_;
    SharedRegistry registry_;
    std::shared_ptr<const NodeMetaStore> meta_;
    // The state template without its resources (`share`).
    std::uint64_t graph_hash_ = 0;
    std::uint64_t static_value_count_ = 0;
    std::uint64_t channel_key_ = 0;
    // How to build the per-agent nodes for another agent; null when the part is not shared.
    std::shared_ptr<const AgentNodeRecipes> agent_recipes_;
    std::uint64_t pure_value_count_ = 0;
    std::uint64_t plan_serial_ = 0;
    std::uint64_t memory_ref_count_ = 0;
    // Every node's source plan, one after the other (the nodes' spans point into them).
    std::vector<SourceStep> source_steps_;
    std::vector<std::uint32_t> planned_outputs_;
    std::vector<InputCode> planned_inputs_;
    std::vector<PlannedSource> planned_sources_;
    // Copies of the kernels' bound values (`FastRun::bound_size`), in plan order: a plan
    // reads them from a few adjacent lines rather than from each source's own block.
    struct alignas(std::max_align_t) BoundCopy {
      unsigned char bytes[alignof(std::max_align_t)];
    };
    std::vector<BoundCopy> planned_bounds_;
    // Copies of the constants the plans read (their input codes point here), in plan order.
    std::vector<Data> planned_constants_;
  };
  std::weak_ptr<const Part> shared_part() const;
  // A graph over `part` for a run with its own resources, its per-agent nodes built for them;
  // none when the part is gone, is not shared, or a per-agent node does not build as it did
  // for the first agent (the caller then builds the graph whole, which reports any error).
  static std::optional<Graph> share(const std::weak_ptr<const Part>& part,
                                    const ResourceSet& resources);

  // A shared copy of a constant input; none for a linked input. Refuses ("invalid node id",
  // "invalid input index") a key or an index the graph does not have.
  Result<std::optional<Data>> input_const_value(NodeKey key, std::uint64_t input) const;

  // The node's name split at "::", or "<unknown>".
  exec_graph_toolbox::StackTrace node_trace(NodeKey key) const;

 private:
  Graph(std::shared_ptr<const Part> body, StateTemplate state_template,
        std::vector<std::pair<NodeKey, std::unique_ptr<NodeTask>>> tasks);
  std::shared_ptr<const Part> body_;
  StateTemplate state_template_;
  std::vector<std::pair<NodeKey, std::unique_ptr<NodeTask>>> tasks_;
};

// SipHash-1-3 with an all-zero key over 64-bit words fed as little-endian bytes.
class GraphHasher {
 public:
  void write_u64(std::uint64_t word);
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_ = 0x736f6d6570736575ull;
  std::uint64_t v1_ = 0x646f72616e646f6dull;
  std::uint64_t v2_ = 0x6c7967656e657261ull;
  std::uint64_t v3_ = 0x7465646279746573ull;
  std::uint64_t length_ = 0;
};

}  // namespace exec_graph_runner
