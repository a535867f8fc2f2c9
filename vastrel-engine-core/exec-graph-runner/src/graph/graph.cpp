// Runtime graph, node metadata queries and the structural hash.

#include "exec_graph_runner/graph/graph.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "exec_graph_runner/graph/graph_builder.hpp"

namespace exec_graph_runner {

namespace tb = exec_graph_toolbox;

// ---- node metadata ----

namespace {

std::string_view flow_name(const std::string& name) { return name; }
std::string_view pin_name(const NamedPin& pin) { return pin.name; }

auto ref_name(const std::vector<std::string>& flows, const std::vector<NamedPin>& data) {
  return [&](const PinRef& ref) -> std::string_view {
    return ref.data ? std::string_view(data[ref.index].name) : std::string_view(flows[ref.index]);
  };
}

}  // namespace

void NodeMeta::add_input(std::string name, const PinDataType& type) {
  if (std::holds_alternative<tb::PinFlow>(type)) {
    input_order.push_back(PinRef{false, inflows.size()});
    inflows.push_back(std::move(name));
    inflow_index.update(inflows, flow_name);
  } else {
    input_order.push_back(PinRef{true, inputs.size()});
    inputs.push_back(NamedPin{std::move(name), type});
    input_index.update(inputs, pin_name);
  }
  input_order_index.update(input_order, ref_name(inflows, inputs));
}

void NodeMeta::add_output(std::string name, const PinDataType& type) {
  if (std::holds_alternative<tb::PinFlow>(type)) {
    output_order.push_back(PinRef{false, outflows.size()});
    outflows.push_back(std::move(name));
    outflow_index.update(outflows, flow_name);
  } else {
    output_order.push_back(PinRef{true, outputs.size()});
    outputs.push_back(NamedPin{std::move(name), type});
    output_index.update(outputs, pin_name);
  }
  output_order_index.update(output_order, ref_name(outflows, outputs));
}

namespace {

std::vector<NamedPin> pins_in_order(const std::vector<PinRef>& order,
                                    const std::vector<std::string>& flows,
                                    const std::vector<NamedPin>& data) {
  std::vector<NamedPin> out;
  out.reserve(order.size());
  for (const PinRef& ref : order) {
    if (ref.data) {
      out.push_back(data[ref.index]);
    } else {
      out.push_back(NamedPin{flows[ref.index], tb::PinFlow{}});
    }
  }
  return out;
}

std::optional<PinDataType> find_in_order(const std::vector<PinRef>& order,
                                         const tb::NameIndex& index,
                                         const std::vector<std::string>& flows,
                                         const std::vector<NamedPin>& data, std::string_view name) {
  std::optional<std::size_t> at = index.find(order, ref_name(flows, data), name);
  if (!at) return std::nullopt;
  const PinRef& ref = order[*at];
  if (ref.data) return data[ref.index].type;
  return PinDataType{tb::PinFlow{}};
}

}  // namespace

std::vector<NamedPin> NodeMeta::input_pins() const {
  return pins_in_order(input_order, inflows, inputs);
}
std::vector<NamedPin> NodeMeta::output_pins() const {
  return pins_in_order(output_order, outflows, outputs);
}
std::optional<PinDataType> NodeMeta::find_input_type(std::string_view name) const {
  return find_in_order(input_order, input_order_index, inflows, inputs, name);
}
std::optional<PinDataType> NodeMeta::find_output_type(std::string_view name) const {
  return find_in_order(output_order, output_order_index, outflows, outputs, name);
}
std::optional<std::size_t> NodeMeta::find_input(std::string_view name) const {
  return input_index.find(inputs, pin_name, name);
}
std::optional<std::size_t> NodeMeta::find_output(std::string_view name) const {
  return output_index.find(outputs, pin_name, name);
}
std::optional<std::size_t> NodeMeta::find_inflow(std::string_view name) const {
  return inflow_index.find(inflows, flow_name, name);
}
std::optional<std::size_t> NodeMeta::find_outflow(std::string_view name) const {
  return outflow_index.find(outflows, flow_name, name);
}

std::optional<NodeKey> NodeMetaStore::key_of(std::string_view name) const {
  auto it = name_to_key.find(name);
  if (it == name_to_key.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> NodeMetaStore::node_name(NodeKey key) const {
  auto it = key_to_name.find(key_to_u64(key));
  if (it == key_to_name.end()) return std::nullopt;
  return std::string_view(it->second);
}
std::optional<std::string_view> NodeMetaStore::node_type_name(NodeKey key) const {
  const NodeMeta* m = meta(key);
  if (!m) return std::nullopt;
  return std::string_view(m->type_name);
}
std::optional<std::string_view> NodeMetaStore::node_inflow_name(NodeKey key,
                                                                std::uint64_t index) const {
  const NodeMeta* m = meta(key);
  if (!m || index >= m->inflows.size()) return std::nullopt;
  return std::string_view(m->inflows[index]);
}
std::optional<std::string_view> NodeMetaStore::node_input_name(NodeKey key,
                                                               std::uint64_t index) const {
  const NodeMeta* m = meta(key);
  if (!m || index >= m->inputs.size()) return std::nullopt;
  return std::string_view(m->inputs[index].name);
}
std::optional<PinDataType> NodeMetaStore::node_input_type(NodeKey key, std::uint64_t index) const {
  const NodeMeta* m = meta(key);
  if (!m || index >= m->inputs.size()) return std::nullopt;
  return m->inputs[index].type;
}
std::optional<std::string_view> NodeMetaStore::node_output_name(NodeKey key,
                                                                std::uint64_t index) const {
  const NodeMeta* m = meta(key);
  if (!m || index >= m->outputs.size()) return std::nullopt;
  return std::string_view(m->outputs[index].name);
}
std::optional<PinDataType> NodeMetaStore::node_output_type(NodeKey key, std::uint64_t index) const {
  const NodeMeta* m = meta(key);
  if (!m || index >= m->outputs.size()) return std::nullopt;
  return m->outputs[index].type;
}
std::optional<std::size_t> NodeMetaStore::node_inflows_len(NodeKey key) const {
  const NodeMeta* m = meta(key);
  if (!m) return std::nullopt;
  return m->inflows.size();
}
std::optional<std::size_t> NodeMetaStore::node_inputs_len(NodeKey key) const {
  const NodeMeta* m = meta(key);
  if (!m) return std::nullopt;
  return m->inputs.size();
}
std::optional<std::size_t> NodeMetaStore::node_outflows_len(NodeKey key) const {
  const NodeMeta* m = meta(key);
  if (!m) return std::nullopt;
  return m->outflows.size();
}
std::optional<std::size_t> NodeMetaStore::node_outputs_len(NodeKey key) const {
  const NodeMeta* m = meta(key);
  if (!m) return std::nullopt;
  return m->outputs.size();
}

Error error_at_node(std::string message, std::string_view node_path) {
  return Error(std::move(message), tb::split_path(node_path));
}

// ---- graph ----

Graph::Graph(GenerationMap<GraphNode> nodes, GraphKind kind, StateTemplate state_template,
             SharedRegistry registry, std::shared_ptr<const NodeMetaStore> meta,
             std::vector<std::pair<NodeKey, std::unique_ptr<NodeTask>>> tasks,
             std::shared_ptr<const AgentNodeRecipes> agent_recipes)
    : state_template_(std::move(state_template)), tasks_(std::move(tasks)) {
  auto part = std::make_shared<Part>();
  part->nodes_ = std::move(nodes);
  part->kind_ = std::move(kind);
  part->registry_ = std::move(registry);
  part->meta_ = std::move(meta);
  part->graph_hash_ = state_template_.graph_hash;
  part->static_value_count_ = state_template_.static_value_count;
  part->channel_key_ = state_template_.channel_key;
  part->agent_recipes_ = std::move(agent_recipes);
  part->plan_inputs();
  part->plan_sources();
  body_ = std::move(part);
}

Graph::Graph(std::shared_ptr<const Part> body, StateTemplate state_template,
             std::vector<std::pair<NodeKey, std::unique_ptr<NodeTask>>> tasks)
    : body_(std::move(body)), state_template_(std::move(state_template)), tasks_(std::move(tasks)) {}

std::weak_ptr<const Graph::Part> Graph::shared_part() const { return body_; }

std::size_t Graph::agent_node_count() const {
  return state_template_.agent_nodes ? state_template_.agent_nodes->instances.size() : 0;
}

std::optional<Graph> Graph::share(const std::weak_ptr<const Part>& part,
                                  const ResourceSet& resources) {
  std::shared_ptr<const Part> held = part.lock();
  if (held == nullptr || held->agent_recipes_ == nullptr) return std::nullopt;
  std::optional<AgentInstances> own =
      build_agent_nodes(*held->agent_recipes_, held->registry_, resources, held->channel_key_);
  if (!own) return std::nullopt;
  StateTemplate layout{resources, held->graph_hash_, held->static_value_count_,
                       held->channel_key_, std::move(own->nodes)};
  return Graph(std::move(held), std::move(layout), std::move(own->tasks));
}

// The nodes never change after this, so the plans may point at their constants.
void Graph::Part::plan_inputs() {
  pure_value_count_ = 0;
  memory_ref_count_ = 0;
  for (NodeKey key : nodes_.keys()) {
    GraphNode& node = *nodes_.get(key);
    node.memory_at = memory_ref_count_;
    memory_ref_count_ += node.memory_keys.size();
    if (!node.on_demand) continue;
    node.pure_offset = pure_value_count_;
    pure_value_count_ += node.output_count;
  }
  for (NodeKey key : nodes_.keys()) {
    GraphNode& node = *nodes_.get(key);
    node.input_plan.assign(node.inputs.size(), InputPlan{});
    node.input_count = static_cast<std::uint32_t>(node.inputs.size());
    node.has_pure_sources = false;
    node.reads_own_outputs = false;
    node.outflow_view = node.outflows;
    if (node.kind == NodeKind::EventEntry || node.kind == NodeKind::FunctionEntry) {
      const NodeMeta* m = meta_ ? meta_->meta(key) : nullptr;
      node.entry_output_count = m != nullptr ? m->outputs.size() : 0;
    }
    node.outflow_node_list.clear();
    for (const FlowTarget& target : node.outflows) {
      node.outflow_node_list.push_back(target.connected() ? nodes_.get(target.node) : nullptr);
    }
    node.outflow_nodes = node.outflow_node_list.data();
    node.first_outflow = node.outflows.empty() ? FlowTarget{} : node.outflows.front();
    node.memory_view = node.memory_keys;
    node.runs_in_place = node.on_demand && node.kind == NodeKind::Sync && node.outflows.empty() &&
                         node.inputs.size() <= kMaxSourceInputs;
    for (std::size_t i = 0; i < node.inputs.size(); ++i) {
      InputPlan& plan = node.input_plan[i];
      if (const auto* constant = std::get_if<input_source::Constant>(&node.inputs[i])) {
        plan.kind = InputPlan::Kind::Constant;
        plan.constant = &constant->value;
      } else if (const auto* link = std::get_if<input_source::Link>(&node.inputs[i])) {
        const GraphNode* from = nodes_.get(link->node);
        if (from == nullptr) {
          plan.kind = InputPlan::Kind::Broken;
        } else if (from->on_demand) {
          plan.kind = InputPlan::Kind::Pure;
          plan.position = from->pure_offset + link->output;
          plan.source = link->node;
          plan.source_node = from;
          node.has_pure_sources = true;
        } else {
          plan.kind = InputPlan::Kind::Fixed;
          plan.position = from->output_offset + link->output;
          if (link->node == key) node.reads_own_outputs = true;
        }
      }
    }
    node.steps_plainly = !node.on_demand && node.kind == NodeKind::Sync &&
                         !node.reads_own_outputs && node.inputs.size() <= kMaxSourceInputs;
  }
}

namespace {

// Walks the pull of one flow node's pure sources as a run to the end takes it: inputs in
// order, each source entered, its own inputs pulled, then run. Fails where the run would not
// take a source in place (too deep, a source with flow or too many inputs, a cycle, an unset
// or broken input) or where the plan would grow too big.
class SourcePlanner {
 public:
  std::vector<SourceStep> steps;
  std::vector<PlannedSource> sources;
  std::vector<std::uint32_t> outputs;
  std::vector<InputCode> inputs;
  std::uint32_t events = 0;
  std::uint64_t pure_end = 0;
  std::uint64_t fixed_end = 0;

  bool plan(const GraphNode& node, NodeKey key) {
    steps.clear();
    sources.clear();
    outputs.clear();
    inputs.clear();
    events = 0;
    pure_end = 0;
    fixed_end = 0;
    if (!pull_inputs(node, key, 0)) return false;
    note_reads(node);
    code_inputs(node);
    for (SourceStep& step : steps) {
      if (!step.runs_source()) continue;
      const GraphNode& source = *sources[step.source].node;
      if (!fits_u32_bytes(inputs.size(), sizeof(const Data*))) return false;
      step.offset = static_cast<std::uint32_t>(inputs.size() * sizeof(const Data*));
      step.inputs = static_cast<std::uint8_t>(source.input_plan.size());
      code_inputs(source);
    }
    for (const PlannedSource& source : sources) {
      note_reads(*source.node);
      const std::uint64_t offset = source.node->pure_offset;
      const std::uint64_t count = source.node->output_count;
      if (!fits_u32((offset + count) * sizeof(Data))) return false;
      for (std::uint64_t i = 0; i < count; ++i) {
        outputs.push_back(static_cast<std::uint32_t>((offset + i) * sizeof(Data)));
      }
    }
    return true;
  }

 private:
  bool pull_inputs(const GraphNode& waiter, NodeKey waiter_key, int depth) {
    for (const InputPlan& input : waiter.input_plan) {
      switch (input.kind) {
        case InputPlan::Kind::Constant:
          continue;
        case InputPlan::Kind::Unset:
        case InputPlan::Kind::Broken:
          return false;
        case InputPlan::Kind::Fixed:
          if (!fits_u32_bytes(input.position, sizeof(Data))) return false;
          steps.push_back(check(SourceStep::Kind::CheckFixed, input.position));
          continue;
        case InputPlan::Kind::Pure: {
          const std::size_t before = steps.size();
          if (!pull(input, waiter_key, depth + 1)) return false;
          if (!fits_u32_bytes(input.position, sizeof(Data))) return false;
          // The source run just now fills the slot checked: its step checks it.
          if (steps.size() != before && steps.back().runs_source() &&
              steps.back().output_offset == input.position * sizeof(Data) &&
              steps.back().output_count != 0) {
            steps.back().checks_output = true;
            continue;
          }
          steps.push_back(check(SourceStep::Kind::CheckPure, input.position));
          continue;
        }
      }
      return false;
    }
    return true;
  }

  bool pull(const InputPlan& input, NodeKey waiter, int depth) {
    for (const PlannedSource& source : sources) {
      // Pulled before: evaluated already, unless the walk is still inside it (a cycle).
      if (source.key == input.source) return source.exit != 0;
    }
    const GraphNode& node = *input.source_node;
    if (depth > kMaxNestedSources || !node.runs_in_place || sources.size() >= kMaxPlannedSources ||
        !fits_u32_bytes(node.pure_offset, sizeof(Data)) ||
        node.output_count > std::numeric_limits<std::uint16_t>::max()) {
      return false;
    }
    const std::size_t index = sources.size();
    sources.push_back({&node, input.source, waiter, events++, 0});
    if (!pull_inputs(node, input.source, depth)) return false;
    sources[index].exit = events;
    SourceStep run;
    run.output_count = static_cast<std::uint16_t>(node.output_count);
    run.at = static_cast<std::uint16_t>(events++);
    run.source = static_cast<std::uint8_t>(index);
    run.output_offset = static_cast<std::uint32_t>(node.pure_offset * sizeof(Data));
    if (node.fast.kernel != nullptr) {
      run.kind = SourceStep::Kind::Run;
      run.kernel = node.fast.kernel;
      run.bound = node.fast.bound;
    } else {
      run.kind = SourceStep::Kind::Call;
      run.node = &node;
      run.key = key_to_u64(input.source);
    }
    steps.push_back(run);
    return true;
  }

  static bool fits_u32(std::uint64_t value) {
    return value <= std::numeric_limits<std::uint32_t>::max();
  }
  // Whether `count` items of `size` bytes fit a 32-bit byte offset.
  static bool fits_u32_bytes(std::uint64_t count, std::size_t size) {
    return count <= std::numeric_limits<std::uint32_t>::max() / size;
  }

  SourceStep check(SourceStep::Kind kind, std::uint64_t position) const {
    SourceStep step;
    step.kind = kind;
    step.at = static_cast<std::uint16_t>(events);
    step.offset = static_cast<std::uint32_t>(position * sizeof(Data));
    return step;
  }

  void code_inputs(const GraphNode& node) {
    static_assert(alignof(Data) >= 4 && sizeof(Data) % 4 == 0);
    for (const InputPlan& input : node.input_plan) {
      if (input.kind == InputPlan::Kind::Constant) {
        inputs.push_back(reinterpret_cast<InputCode>(input.constant));
      } else {
        inputs.push_back(input.position * sizeof(Data) |
                         (input.kind == InputPlan::Kind::Pure ? kPureInputCode : kFixedInputCode));
      }
    }
  }

  void note_reads(const GraphNode& node) {
    for (const InputPlan& input : node.input_plan) {
      if (input.kind == InputPlan::Kind::Pure) {
        pure_end = std::max(pure_end, input.position + 1);
      } else if (input.kind == InputPlan::Kind::Fixed) {
        fixed_end = std::max(fixed_end, input.position + 1);
      }
    }
  }
};

}  // namespace

void Graph::Part::plan_sources() {
  static std::atomic<std::uint64_t> serials{0};
  plan_serial_ = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  source_steps_.clear();
  planned_outputs_.clear();
  planned_inputs_.clear();
  planned_sources_.clear();
  planned_bounds_.clear();
  planned_constants_.clear();
  // Run steps whose bound value is copied: the step's place and the copy's.
  std::vector<std::pair<std::size_t, std::size_t>> copied;
  struct Placed {
    GraphNode* node;
    std::size_t steps, step_count, outputs, output_count, inputs, input_count, sources,
        source_count;
  };
  std::vector<Placed> placed;
  SourcePlanner planner;
  for (NodeKey key : nodes_.keys()) {
    GraphNode& node = *nodes_.get(key);
    node.source_steps = {};
    node.planned_outputs = {};
    node.planned_inputs = {};
    node.planned_sources = {};
    node.planned_events = 0;
    node.planned_pure_end_bytes = 0;
    node.planned_fixed_end_bytes = 0;
    if (!node.steps_plainly || !node.has_pure_sources || !planner.plan(node, key)) continue;
    // A plan's codes are found by a 32-bit place in the list.
    if (planned_inputs_.size() + planner.inputs.size() > std::numeric_limits<std::uint32_t>::max()) {
      continue;
    }
    node.planned_events = planner.events;
    node.planned_pure_end_bytes = planner.pure_end * sizeof(Data);
    node.planned_fixed_end_bytes = planner.fixed_end * sizeof(Data);
    placed.push_back(Placed{&node, source_steps_.size(), planner.steps.size(),
                            planned_outputs_.size(), planner.outputs.size(), planned_inputs_.size(),
                            planner.inputs.size(), planned_sources_.size(),
                            planner.sources.size()});
    planned_inputs_.insert(planned_inputs_.end(), planner.inputs.begin(), planner.inputs.end());
    for (const SourceStep& step : planner.steps) {
      if (step.kind == SourceStep::Kind::Run) {
        const FastRun& fast = planner.sources[step.source].node->fast;
        if (fast.bound_size > 0) {
          const std::size_t at = planned_bounds_.size();
          planned_bounds_.resize(at +
                                 (fast.bound_size + sizeof(BoundCopy) - 1) / sizeof(BoundCopy));
          std::memcpy(planned_bounds_[at].bytes, fast.bound, fast.bound_size);
          copied.emplace_back(source_steps_.size(), at);
        }
      }
      source_steps_.push_back(step);
    }
    planned_outputs_.insert(planned_outputs_.end(), planner.outputs.begin(), planner.outputs.end());
    planned_sources_.insert(planned_sources_.end(), planner.sources.begin(), planner.sources.end());
  }
  // The lists are whole now: fitted once, they move no more.
  source_steps_.shrink_to_fit();
  planned_outputs_.shrink_to_fit();
  planned_inputs_.shrink_to_fit();
  planned_sources_.shrink_to_fit();
  planned_bounds_.shrink_to_fit();
  for (auto [step, at] : copied) source_steps_[step].bound = planned_bounds_[at].bytes;
  // The constants the plans read, copied beside them in plan order, as the bound values are.
  const auto is_constant = [](InputCode code) { return (code & 3) == 0; };
  planned_constants_.reserve(static_cast<std::size_t>(
      std::count_if(planned_inputs_.begin(), planned_inputs_.end(), is_constant)));
  for (InputCode& code : planned_inputs_) {
    if (!is_constant(code)) continue;
    planned_constants_.push_back(reinterpret_cast<const Data*>(code)->clone());
    code = reinterpret_cast<InputCode>(&planned_constants_.back());
  }
  for (const Placed& p : placed) {
    p.node->source_steps =
        std::span<const SourceStep>(source_steps_).subspan(p.steps, p.step_count);
    p.node->planned_outputs =
        std::span<const std::uint32_t>(planned_outputs_).subspan(p.outputs, p.output_count);
    p.node->planned_inputs =
        std::span<const InputCode>(planned_inputs_).subspan(p.inputs, p.input_count);
    p.node->planned_inputs_at = static_cast<std::uint32_t>(p.inputs);
    p.node->planned_sources =
        std::span<const PlannedSource>(planned_sources_).subspan(p.sources, p.source_count);
  }
}

std::vector<NodeKey> Graph::entry_nodes() const {
  if (const auto* f = std::get_if<graph_kind::Function>(&body_->kind_)) return {f->entry};
  if (const auto* e = std::get_if<graph_kind::Event>(&body_->kind_)) return e->entries;
  return {};
}

Result<std::optional<Data>> Graph::input_const_value(NodeKey key, std::uint64_t input) const {
  const GraphNode* n = node(key);
  if (!n) return tb::fail("invalid node id");
  if (input >= n->inputs.size()) return tb::fail("invalid input index");
  if (const auto* c = std::get_if<input_source::Constant>(&n->inputs[input])) {
    return std::optional<Data>(c->value.clone());
  }
  return std::optional<Data>();
}

tb::StackTrace Graph::node_trace(NodeKey key) const {
  std::optional<std::string_view> name = body_->meta_->node_name(key);
  return tb::split_path(name ? *name : std::string_view("<unknown>"));
}

// ---- SipHash-1-3 ----

namespace {
inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}
}  // namespace

void GraphHasher::write_u64(std::uint64_t word) {
  // Whole 8-byte words only, so every word is one compression block.
  v3_ ^= word;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= word;
  length_ += 8;
}

std::uint64_t GraphHasher::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t b = (length_ & 0xff) << 56;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace exec_graph_runner
