// The graph builder: nodes, constants and edges, then the build into a runtime graph.

#include "exec_graph_runner/graph/graph_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "exec_graph_toolbox/identifiers.hpp"
#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_runner {

namespace tb = exec_graph_toolbox;

namespace {

Error node_error(std::string message, std::string_view node) {
  return Error(std::move(message), tb::split_path(node));
}
Error pin_error(std::string message, std::string_view node, std::string_view pin, bool input) {
  return Error(std::move(message), tb::split_path_with(node, pin, input));
}

// One side's pins in declaration order, flow pins typed Flow, into a list reused per node.
void fill_actual_pins(const std::vector<PinRef>& order, const std::vector<std::string>& flows,
                      const std::vector<NamedPin>& data, std::vector<ActualPin>& out) {
  out.clear();
  out.reserve(order.size());
  for (const PinRef& ref : order) {
    if (ref.data) {
      out.push_back(ActualPin{data[ref.index].type, data[ref.index].name});
    } else {
      out.push_back(ActualPin{tb::PinFlow{}, flows[ref.index]});
    }
  }
}

}  // namespace

// A node whose type builds per agent, as its first build saw it: what its build context
// held (less the agent's resources) and what the build gave, which a build for another agent
// must give again, as the shared nodes were laid out for it.
struct AgentNodeRecipe {
  NodeKey key;
  std::string type_name;
  std::string name;
  std::optional<std::string> extra_text;
  std::vector<std::string> inflows;
  std::vector<BuildInputPin> inputs;
  std::vector<std::string> outflows;
  std::vector<NamedPin> outputs;
  std::size_t instance_kind = 0;  // the `NodeInstance` alternative
  MemoryRequests memory;
  std::uint32_t slot = kNoAgentNode;  // Sync and Async: its place in `AgentNodes`
};
struct AgentNodeRecipes {
  std::vector<AgentNodeRecipe> nodes;
  std::uint32_t slots = 0;
};

namespace {

// The memory an instance asks for (a task node asks for none).
const MemoryRequests* instance_memory(const NodeInstance& instance) {
  return std::visit(
      [](const auto& inst) -> const MemoryRequests* {
        if constexpr (requires { inst.memory; }) {
          return &inst.memory;
        } else {
          return nullptr;
        }
      },
      instance);
}

// Sets `context` up for the node `recipe` names; the constants are copied for the build.
void set_up_context(GraphBuildContext& context, const AgentNodeRecipe& recipe) {
  context.inflows = recipe.inflows;
  context.inputs.clear();
  for (const BuildInputPin& pin : recipe.inputs)
    context.inputs.push_back(BuildInputPin{pin.name, pin.type, pin.constant.clone()});
  context.outflows = recipe.outflows;
  context.outputs = recipe.outputs;
  context.key = recipe.key;
  context.name = recipe.name;
  context.extra_text = recipe.extra_text;
  context.finish_setup();
}

}  // namespace

std::optional<AgentInstances> build_agent_nodes(const AgentNodeRecipes& recipes,
                                                const SharedRegistry& registry,
                                                const ResourceSet& resources,
                                                std::uint64_t channel_key) {
  AgentInstances own;
  if (recipes.nodes.empty()) return own;
  auto guard = registry.read();
  if (!guard) return std::nullopt;
  auto nodes = std::make_shared<AgentNodes>();
  nodes->instances.resize(recipes.slots);
  GraphBuildContext context(registry);
  context.resources = resources;
  context.channel_key = channel_key;
  for (const AgentNodeRecipe& recipe : recipes.nodes) {
    const NodeDef* def = guard->get().get_node_type(recipe.type_name);
    if (def == nullptr) return std::nullopt;
    set_up_context(context, recipe);
    Result<NodeInstance> built = def->build(context);
    if (!built || built->index() != recipe.instance_kind) return std::nullopt;
    const MemoryRequests* memory = instance_memory(*built);
    if ((memory != nullptr ? *memory : MemoryRequests{}) != recipe.memory) return std::nullopt;
    // A runner where the first agent's node had none, or none where it had one, would not
    // fit the shared node.
    if (auto* sync = std::get_if<node_instance::Sync>(&*built)) {
      if ((sync->runner != nullptr) != (recipe.slot != kNoAgentNode)) return std::nullopt;
      if (sync->runner) {
        AgentNodes::Instance& instance = nodes->instances[recipe.slot];
        instance.runner = std::move(sync->runner);
        instance.call = runner_call_of(instance.runner);
      }
    } else if (auto* async = std::get_if<node_instance::Async>(&*built)) {
      if ((async->runner != nullptr) != (recipe.slot != kNoAgentNode)) return std::nullopt;
      if (async->runner) nodes->instances[recipe.slot].async_runner = std::move(async->runner);
    } else if (auto* task = std::get_if<node_instance::Task>(&*built)) {
      own.tasks.emplace_back(recipe.key, std::move(task->task));
    }
  }
  own.nodes = std::move(nodes);
  return own;
}

const Signature& SignatureCache::of(const NodeDef& def, const Registry& registry) {
  auto it = signatures_.find(&def);
  if (it == signatures_.end()) it = signatures_.emplace(&def, def.signature(registry)).first;
  return it->second;
}

std::string GraphBuildContext::node_id_text() const {
  if (extra_text) return *extra_text + "::" + name;
  return name;
}

GraphBuilder::GraphBuilder(SharedRegistry registry) : registry_(std::move(registry)) {}

// ---- nodes ----

Result<void> GraphBuilder::add_node(std::string_view name, std::string_view type_id,
                                    std::span<const PinDecl> inputs,
                                    std::span<const PinDecl> outputs) {
  auto registry = registry_.read();
  if (!registry) return tb::fail(kRegistryLockPoisoned);
  return add_node_locked(registry->get(), name, type_id, inputs, outputs);
}

Result<void> GraphBuilder::add_node_locked(const Registry& registry, std::string_view name,
                                           std::string_view type_id,
                                           std::span<const PinDecl> inputs,
                                           std::span<const PinDecl> outputs,
                                           SignatureCache* signatures) {
  const NodeDef* def = registry.get_node_type(type_id);
  if (def == nullptr)
    return tb::fail(node_error(fmt::format("unknown node type: {}", type_id), name));
  // Each "::" segment of the name, as `split_path` cuts it.
  for (std::string_view rest = name;;) {
    const std::size_t cut = rest.find("::");
    const std::string_view segment = rest.substr(0, cut);
    auto valid = tb::validate_identifier(segment);
    if (!valid) {
      return tb::fail(node_error(
          fmt::format("invalid node name: {}", tb::identifier_error_text(valid.error())), segment));
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  if (meta_.name_to_key.contains(name)) return tb::fail(node_error("duplicate node name", name));

  std::size_t data_inputs = 0;
  for (const PinDecl& pin : inputs) data_inputs += !std::holds_alternative<tb::PinFlow>(pin.type);
  std::size_t flow_outputs = 0;
  for (const PinDecl& pin : outputs) flow_outputs += std::holds_alternative<tb::PinFlow>(pin.type);

  actual_in_.clear();
  actual_out_.clear();
  for (const PinDecl& pin : inputs) actual_in_.push_back(ActualPin{pin.type, pin.name});
  for (const PinDecl& pin : outputs) actual_out_.push_back(ActualPin{pin.type, pin.name});
  Result<void> checked =
      signatures != nullptr
          ? registry.check_node_signature(signatures->of(*def, registry), actual_in_, actual_out_)
          : registry.check_node_signature(def->signature(registry), actual_in_, actual_out_);
  if (!checked) {
    return tb::fail(node_error(
        fmt::format("invalid signature for {}: {}", type_id, checked.error().message), name));
  }

  BuilderNode node;
  node.name = std::string(name);
  node.inputs.resize(data_inputs);
  node.outflows.resize(flow_outputs);
  node.def_type_id = def->type_id();
  node.macro_role = def->kind();
  NodeKey key = nodes_.insert(std::move(node));

  NodeMeta meta;
  meta.type_name = std::string(type_id);
  meta.def_type_id = def->type_id();
  meta.inflows.reserve(inputs.size() - data_inputs);
  meta.inputs.reserve(data_inputs);
  meta.input_order.reserve(inputs.size());
  meta.outflows.reserve(flow_outputs);
  meta.outputs.reserve(outputs.size() - flow_outputs);
  meta.output_order.reserve(outputs.size());
  for (const PinDecl& pin : inputs) meta.add_input(pin.name, pin.type);
  for (const PinDecl& pin : outputs) meta.add_output(pin.name, pin.type);
  meta_.name_to_key.emplace(std::string(name), key);
  meta_.key_to_name.emplace(key_to_u64(key), std::string(name));
  meta_.nodes.insert(key, std::move(meta));
  return {};
}

// ---- constants ----

Result<void> GraphBuilder::set_constant(std::string_view node, std::string_view input, Json value) {
  // Pin lookup first, so its errors do not depend on the lock.
  std::optional<NodeKey> key = meta_.key_of(node);
  if (!key) return tb::fail(node_error("unknown node", node));
  if (!meta_.meta(*key)->find_input(input)) {
    return tb::fail(pin_error("unknown pin", node, input, true));
  }
  auto registry = registry_.read();
  if (!registry) return tb::fail(kRegistryLockPoisoned);
  return set_constant_locked(registry->get(), node, input, std::move(value));
}

Result<void> GraphBuilder::set_constant_locked(const Registry& registry, std::string_view node,
                                               std::string_view input, Json value) {
  std::optional<NodeKey> key = meta_.key_of(node);
  if (!key) return tb::fail(node_error("unknown node", node));
  const NodeMeta* meta = meta_.meta(*key);
  std::optional<std::size_t> index = meta->find_input(input);
  if (!index) return tb::fail(pin_error("unknown pin", node, input, true));
  const PinDataType& type = meta->inputs[*index].type;

  std::optional<std::string> text;
  if (value.is_string()) text = value.get<std::string>();
  Result<Data> read = registry.deserialize_value(type, std::move(value));
  if (!read && text) {
    // A value written as a JSON string holding JSON text ("1.5"), read by the JSON reader
    // so that it nests no deeper than a file may.
    Result<Json> parsed = tb::parse_json(*text);
    if (parsed) {
      Result<Data> retried = registry.deserialize_value(type, std::move(*parsed));
      if (retried) read = std::move(retried);
    }
  }
  if (!read) return tb::fail(pin_error(read.error().message, node, input, true));
  // Scalar constants live in the handle: the runner copies them into every step.
  read->make_compact();
  nodes_.get(*key)->inputs[*index] = input_source::Constant{std::move(*read)};
  return {};
}

// ---- edges ----

Result<void> GraphBuilder::connect_data(std::string_view target, std::string_view target_input,
                                        std::string_view source, std::string_view source_output) {
  // The lock is only needed to name the types of a mismatch.
  std::optional<NodeKey> target_key = meta_.key_of(target);
  std::optional<NodeKey> source_key = meta_.key_of(source);
  if (target_key && source_key) {
    const NodeMeta* t = meta_.meta(*target_key);
    const NodeMeta* s = meta_.meta(*source_key);
    auto ti = t->find_input(target_input);
    auto so = s->find_output(source_output);
    if (ti && so && !(t->inputs[*ti].type == s->outputs[*so].type)) {
      auto registry = registry_.read();
      if (!registry) return tb::fail(kRegistryLockPoisoned);
      return connect_data_locked(registry->get(), target, target_input, source, source_output);
    }
  }
  if (!target_key) return tb::fail(node_error("unknown node", target));
  const NodeMeta* t = meta_.meta(*target_key);
  std::optional<std::size_t> input = t->find_input(target_input);
  if (!input) return tb::fail(pin_error("unknown pin", target, target_input, true));
  if (!source_key) return tb::fail(node_error("unknown node", source));
  std::optional<std::size_t> output = meta_.meta(*source_key)->find_output(source_output);
  if (!output) return tb::fail(pin_error("unknown pin", source, source_output, false));
  nodes_.get(*target_key)->inputs[*input] = input_source::Link{*output, *source_key};
  return {};
}

Result<void> GraphBuilder::connect_data_locked(const Registry& registry, std::string_view target,
                                               std::string_view target_input,
                                               std::string_view source,
                                               std::string_view source_output) {
  std::optional<NodeKey> target_key = meta_.key_of(target);
  if (!target_key) return tb::fail(node_error("unknown node", target));
  if (!meta_.meta(*target_key)->find_input(target_input)) {
    return tb::fail(pin_error("unknown pin", target, target_input, true));
  }
  std::optional<NodeKey> source_key = meta_.key_of(source);
  if (!source_key) return tb::fail(node_error("unknown node", source));
  return connect_data_between_locked(registry, *target_key, target_input, *source_key,
                                     source_output);
}

Result<void> GraphBuilder::connect_data_between_locked(const Registry& registry, NodeKey target,
                                                       std::string_view target_input,
                                                       NodeKey source,
                                                       std::string_view source_output) {
  const NodeMeta* t = meta_.meta(target);
  const NodeMeta* s = meta_.meta(source);
  BuilderNode* target_node = nodes_.get(target);
  const BuilderNode* source_node = nodes_.get(source);
  if (!t || !s || !target_node || !source_node) tb::invariant_failed("connection to no node");
  std::optional<std::size_t> input = t->find_input(target_input);
  if (!input) return tb::fail(pin_error("unknown pin", target_node->name, target_input, true));
  std::optional<std::size_t> output = s->find_output(source_output);
  if (!output) {
    return tb::fail(pin_error("unknown pin", source_node->name, source_output, false));
  }
  const PinDataType& from = s->outputs[*output].type;
  const PinDataType& to = t->inputs[*input].type;
  if (!(from == to)) {
    return tb::fail(
        pin_error(fmt::format("type mismatch: {} != {}", registry.format_type_name(from),
                              registry.format_type_name(to)),
                  target_node->name, target_input, true));
  }
  target_node->inputs[*input] = input_source::Link{*output, source};
  return {};
}

Result<void> GraphBuilder::connect_flow(std::string_view source, std::string_view source_outflow,
                                        std::string_view target, std::string_view target_inflow) {
  std::optional<NodeKey> source_key = meta_.key_of(source);
  if (!source_key) return tb::fail(node_error("unknown node", source));
  // The pin marks of these two traces are the ones editors have always received.
  if (!meta_.meta(*source_key)->find_outflow(source_outflow)) {
    return tb::fail(pin_error("unknown pin", source, source_outflow, true));
  }
  std::optional<NodeKey> target_key = meta_.key_of(target);
  if (!target_key) return tb::fail(node_error("unknown node", target));
  return connect_flow_between(*source_key, source_outflow, *target_key, target_inflow);
}

Result<void> GraphBuilder::connect_flow_between(NodeKey source, std::string_view source_outflow,
                                                NodeKey target, std::string_view target_inflow) {
  const NodeMeta* s = meta_.meta(source);
  const NodeMeta* t = meta_.meta(target);
  BuilderNode* source_node = nodes_.get(source);
  const BuilderNode* target_node = nodes_.get(target);
  if (!t || !s || !target_node || !source_node) tb::invariant_failed("connection to no node");
  std::optional<std::size_t> outflow = s->find_outflow(source_outflow);
  if (!outflow) return tb::fail(pin_error("unknown pin", source_node->name, source_outflow, true));
  std::optional<std::size_t> inflow = t->find_inflow(target_inflow);
  if (!inflow) return tb::fail(pin_error("unknown pin", target_node->name, target_inflow, false));
  source_node->outflows[*outflow] = FlowTarget{target, *inflow};
  return {};
}

void GraphBuilder::reserve(std::size_t count) {
  nodes_.reserve(count);
  meta_.nodes.reserve(meta_.nodes.capacity_len() + count);
  meta_.name_to_key.reserve(meta_.name_to_key.size() + count);
  meta_.key_to_name.reserve(meta_.key_to_name.size() + count);
}

bool GraphBuilder::is_macro() const {
  for (auto [key, node] : nodes_) {
    if (node.macro_role != NodeDefKind::Regular) return true;
  }
  return false;
}

std::uint64_t GraphBuilder::graph_hash() const {
  GraphHasher hasher;
  for (auto [key, node] : nodes_) {
    hasher.write_u64(key_to_u64(key));
    hasher.write_u64(node.def_type_id.lo);
    hasher.write_u64(node.inputs.size());
    for (const InputSource& input : node.inputs) {
      hasher.write_u64(input.index());
      if (const auto* link = std::get_if<input_source::Link>(&input)) {
        hasher.write_u64(key_to_u64(link->node));
        hasher.write_u64(link->output);
      } else if (const auto* constant = std::get_if<input_source::Constant>(&input)) {
        hasher.write_u64(constant->value.ref().hash().value_or(0));
      }
    }
    hasher.write_u64(node.outflows.size());
    for (const FlowTarget& outflow : node.outflows) {
      if (outflow.connected()) {
        hasher.write_u64(1);
        hasher.write_u64(key_to_u64(outflow.node));
        hasher.write_u64(outflow.pin);
      } else {
        hasher.write_u64(0);
      }
    }
  }
  return hasher.finish();
}

// ---- the build ----

namespace {

// Refuses links that make pure data nodes depend on themselves; such a graph could never
// evaluate them.
Result<void> check_data_cycles(const GenerationMap<GraphNode>& nodes, const NodeMetaStore& meta) {
  enum : std::uint8_t { kWhite = 0, kGrey = 1, kBlack = 2 };
  GenerationMap<std::uint8_t> color;
  std::vector<std::pair<NodeKey, std::size_t>> stack;
  std::optional<Error> found;
  nodes.for_each([&](NodeKey root, const GraphNode& root_node) {
    if (found || !root_node.on_demand || color.get(root)) return;
    color.insert(root, kGrey);
    stack.push_back({root, 0});
    while (!stack.empty() && !found) {
      auto& [key, next] = stack.back();
      const GraphNode* node = nodes.get(key);
      if (next >= node->inputs.size()) {
        *color.get(key) = kBlack;
        stack.pop_back();
        continue;
      }
      const InputSource& input = node->inputs[next++];
      const auto* link = std::get_if<input_source::Link>(&input);
      if (!link) continue;
      const GraphNode* source = nodes.get(link->node);
      if (!source || !source->on_demand) continue;
      const std::uint8_t* c = color.get(link->node);
      if (c && *c == kGrey) {
        auto name = meta.node_name(link->node);
        found = error_at_node("cycle among data nodes", name ? *name : "<unknown>");
      } else if (!c) {
        color.insert(link->node, kGrey);
        stack.push_back({link->node, 0});
      }
    }
  });
  if (found) return tb::fail(std::move(*found));
  return {};
}

}  // namespace

Result<Graph> GraphBuilder::build_now(GraphBuilder builder, ResourceSet resources,
                                      std::uint64_t channel_key) {
  const std::uint64_t hash = builder.graph_hash();
  NodeMetaStore& meta = builder.meta_;

  GenerationMap<NodeInstance> instances;
  instances.reserve(builder.meta_.nodes.capacity_len());
  GenerationMap<std::vector<std::optional<TypeId>>> entry_value_types;
  std::optional<TypeId> return_type;
  // The nodes whose types build per agent, in node order (see `Graph::alike_for_agents`).
  auto recipes = std::make_shared<AgentNodeRecipes>();
  GenerationMap<std::size_t> recipe_of;
  {
    auto guard = builder.registry_.read();
    if (!guard) return tb::fail(kRegistryLockPoisoned);
    const Registry& registry = guard->get();
    if (const NodeDef* def = registry.get_node_type("function/return")) {
      return_type = def->type_id();
    }

    // Defaults for every unconnected input.
    for (auto [key, node] : builder.nodes_) {
      const NodeMeta* m = meta.meta(key);
      for (std::size_t i = 0; i < node.inputs.size(); ++i) {
        if (!std::holds_alternative<input_source::Unset>(node.inputs[i])) continue;
        Result<Data> value = registry.default_value(m->inputs[i].type);
        if (!value) {
          return tb::fail(
              pin_error("unable to get default value", node.name, m->inputs[i].name, true));
        }
        value->make_compact();
        node.inputs[i] = input_source::Constant{std::move(*value)};
      }
    }

    // Node builds. One context and one pair of pin lists serve every node in turn.
    GraphBuildContext context(builder.registry_);
    context.resources = resources;
    context.channel_key = channel_key;
    std::vector<ActualPin> in, out;
    SignatureCache signatures;
    for (auto [key, node] : builder.nodes_) {
      const NodeMeta* m = meta.meta(key);
      const NodeDef* def = registry.get_node_type(m->type_name);
      if (def == nullptr) {
        return tb::fail(node_error(fmt::format("unknown node type: {}", m->type_name), node.name));
      }
      for (const NamedPin& pin : m->inputs) {
        if (std::holds_alternative<tb::PinWildcard>(pin.type)) {
          return tb::fail(pin_error("unresolved wildcard input type", node.name, pin.name, true));
        }
      }
      for (const NamedPin& pin : m->outputs) {
        if (std::holds_alternative<tb::PinWildcard>(pin.type)) {
          return tb::fail(pin_error("unresolved wildcard output type", node.name, pin.name, false));
        }
      }
      fill_actual_pins(m->input_order, m->inflows, m->inputs, in);
      fill_actual_pins(m->output_order, m->outflows, m->outputs, out);
      Result<void> checked = registry.check_node_signature(signatures.of(*def, registry), in, out);
      if (!checked) {
        return tb::fail(node_error(
            fmt::format("invalid signature for {}: {}", m->type_name, checked.error().message),
            node.name));
      }

      context.inflows = m->inflows;
      context.inputs.clear();
      context.inputs.reserve(m->inputs.size());
      for (std::size_t i = 0; i < m->inputs.size(); ++i) {
        Data constant;
        if (const auto* c = std::get_if<input_source::Constant>(&node.inputs[i])) {
          constant = c->value.clone();
        }
        context.inputs.push_back(
            BuildInputPin{m->inputs[i].name, m->inputs[i].type, std::move(constant)});
      }
      context.outflows = m->outflows;
      context.outputs = m->outputs;
      context.key = key;
      context.name = node.name;
      context.extra_text = node.extra_text;
      context.finish_setup();
      Result<NodeInstance> built = def->build(context);
      if (!built) {
        return tb::fail(
            node_error(fmt::format("failed to build node: {}", built.error().message), node.name));
      }
      if (!def->builds_alike_for_agents()) {
        AgentNodeRecipe recipe{key, m->type_name, node.name, node.extra_text, context.inflows,
                               {}, context.outflows, context.outputs, built->index(), {},
                               kNoAgentNode};
        for (const BuildInputPin& pin : context.inputs)
          recipe.inputs.push_back(BuildInputPin{pin.name, pin.type, pin.constant.clone()});
        if (const MemoryRequests* memory = instance_memory(*built)) recipe.memory = *memory;
        recipe_of.insert(key, recipes->nodes.size());
        recipes->nodes.push_back(std::move(recipe));
      }
      if (std::holds_alternative<node_instance::EventEntry>(*built) ||
          std::holds_alternative<node_instance::FunctionEntry>(*built)) {
        // The value type each entry value must have, so a run checks it without the registry.
        std::vector<std::optional<TypeId>> types;
        types.reserve(m->outputs.size());
        for (const NamedPin& pin : m->outputs) {
          types.push_back(registry.type_id_of_data_type(pin.type));
        }
        entry_value_types.insert(key, std::move(types));
      }
      instances.insert(key, std::move(*built));
    }
  }  // the read lock ends with the node builds

  // Layout.
  std::vector<NodeKey> event_entries, function_entries, returns, async_nodes;
  exec_graph_toolbox::SlotMap<char> memory_slots;
  GenerationMap<GraphNode> graph_nodes;
  graph_nodes.reserve(meta.nodes.capacity_len());
  std::vector<std::pair<NodeKey, std::unique_ptr<NodeTask>>> tasks;
  auto agent_nodes = std::make_shared<AgentNodes>();
  // A task of a node built alike would be lost to the agents sharing the nodes.
  bool task_of_shared_node = false;
  std::uint64_t static_count = 0;
  for (auto [key, node] : builder.nodes_) {
    const NodeMeta* m = meta.meta(key);
    NodeInstance instance = std::move(*instances.get(key));
    GraphNode g;
    if (auto* types = entry_value_types.get(key)) g.entry_value_types = std::move(*types);
    std::visit(
        [&](auto& inst) {
          using T = std::decay_t<decltype(inst)>;
          if constexpr (std::is_same_v<T, node_instance::EventEntry>) {
            g.kind = NodeKind::EventEntry;
            g.memory = std::move(inst.memory);
            event_entries.push_back(key);
          } else if constexpr (std::is_same_v<T, node_instance::FunctionEntry>) {
            g.kind = NodeKind::FunctionEntry;
            g.memory = std::move(inst.memory);
            function_entries.push_back(key);
          } else if constexpr (std::is_same_v<T, node_instance::Sync>) {
            g.kind = NodeKind::Sync;
            g.runner = std::move(inst.runner);
            g.fast = runner_call_of(g.runner);
            g.memory = std::move(inst.memory);
          } else if constexpr (std::is_same_v<T, node_instance::Async>) {
            g.kind = NodeKind::Async;
            g.async_runner = std::move(inst.runner);
            g.memory = std::move(inst.memory);
            async_nodes.push_back(key);
          } else {
            // A task node runs nothing itself; its task is filed with the graph.
            g.kind = NodeKind::Sync;
            g.fast = runner_call_of(nullptr);
            tasks.emplace_back(key, std::move(inst.task));
            task_of_shared_node = task_of_shared_node || recipe_of.get(key) == nullptr;
          }
        },
        instance);
    // A node built per agent runs this agent's instance, found under its slot.
    if (const std::size_t* r = recipe_of.get(key); r && (g.runner || g.async_runner)) {
      AgentNodeRecipe& recipe = recipes->nodes[*r];
      recipe.slot = recipes->slots++;
      g.agent_node = recipe.slot;
      const FastRun call = runner_call_of(g.runner);
      agent_nodes->instances.push_back({std::move(g.runner), std::move(g.async_runner), call});
      g.runner = nullptr;
      g.async_runner = nullptr;
      g.fast = FastRun{};
    }
    if (return_type && node.def_type_id == *return_type) returns.push_back(key);
    for (const MemoryRequest& request : g.memory) {
      if (!request) {
        g.memory_keys.push_back(memory_slots.insert(0));
      } else if (auto it = meta.memory_names.find(*request); it != meta.memory_names.end()) {
        g.memory_keys.push_back(it->second);
      } else {
        MemoryKey slot = memory_slots.insert(0);
        meta.memory_names.emplace(*request, slot);
        g.memory_keys.push_back(slot);
      }
    }
    g.inputs = std::move(node.inputs);
    g.outflows = std::move(node.outflows);
    g.output_count = m->outputs.size();
    g.on_demand = g.kind == NodeKind::Sync && m->inflows.empty() && m->outflows.empty();
    if (g.on_demand) {
      g.output_offset = kNoIndex;
    } else {
      g.output_offset = static_count;
      static_count += g.output_count;
    }
    graph_nodes.insert(key, std::move(g));
  }

  // Entry nodes only start flows and never run as steps, so no flow may lead into one (a
  // host's event emitter may still declare a flow input).
  std::optional<NodeKey> entered_entry;
  graph_nodes.for_each([&](NodeKey, const GraphNode& g) {
    for (const FlowTarget& target : g.outflows) {
      const GraphNode* to = target.connected() ? graph_nodes.get(target.node) : nullptr;
      if (to != nullptr && !entered_entry &&
          (to->kind == NodeKind::EventEntry || to->kind == NodeKind::FunctionEntry)) {
        entered_entry = target.node;
      }
    }
  });
  if (entered_entry) {
    return tb::fail(node_error("entry node cannot have an incoming flow",
                               meta.node_name(*entered_entry).value_or("")));
  }

  Result<void> acyclic = check_data_cycles(graph_nodes, meta);
  if (!acyclic) return std::unexpected(std::move(acyclic.error()));

  // Kind and its rules.
  GraphKind kind;
  if (function_entries.size() > 1) return tb::fail("function must have exactly one entry node");
  if (function_entries.size() == 1) {
    graph_kind::Function function;
    function.entry = function_entries[0];
    for (const NamedPin& pin : meta.meta(function.entry)->outputs) {
      function.inputs.push_back(pin.type);
    }
    if (!returns.empty()) {
      const auto& first = meta.meta(returns[0])->inputs;
      for (const NamedPin& pin : first) function.outputs.push_back(pin.type);
      for (std::size_t r = 1; r < returns.size(); ++r) {
        const auto& other = meta.meta(returns[r])->inputs;
        if (other.size() != first.size()) {
          return tb::fail("function exit nodes must have the same number of inputs");
        }
        for (std::size_t i = 0; i < other.size(); ++i) {
          if (!(other[i].type == first[i].type)) {
            return tb::fail("function exit nodes must have the same input types");
          }
        }
      }
    }
    if (!event_entries.empty()) return tb::fail("function cannot have event nodes");
    if (!async_nodes.empty()) return tb::fail("function cannot have async nodes");
    kind = std::move(function);
  } else {
    if (!returns.empty()) return tb::fail("event graph cannot have function nodes");
    kind = graph_kind::Event{std::move(event_entries)};
  }

  StateTemplate state_template{std::move(resources), hash, static_count, channel_key,
                               agent_nodes->instances.empty() ? nullptr : std::move(agent_nodes)};
  return Graph(std::move(graph_nodes), std::move(kind), std::move(state_template),
               builder.registry_, std::make_shared<const NodeMetaStore>(std::move(meta)),
               std::move(tasks), task_of_shared_node ? nullptr : std::move(recipes));
}

namespace {

// The build as a future; it completes at its first poll since node builds never suspend.
class BuildFuture {
 public:
  using Output = Result<Graph>;
  BuildFuture(GraphBuilder builder, ResourceSet resources, std::uint64_t channel_key)
      : builder_(std::move(builder)), resources_(std::move(resources)), channel_key_(channel_key) {}

  async::Poll<Result<Graph>> poll(async::Context&) {
    if (!builder_) tb::invariant_failed("graph build polled after it finished");
    GraphBuilder builder = std::move(*builder_);
    builder_.reset();
    return GraphBuilder::build_now(std::move(builder), std::move(resources_), channel_key_);
  }

 private:
  std::optional<GraphBuilder> builder_;
  ResourceSet resources_;
  std::uint64_t channel_key_;
};

}  // namespace

async::BoxFuture<Result<Graph>> GraphBuilder::build(GraphBuilder builder, ResourceSet resources,
                                                    std::uint64_t channel_key) {
  return BuildFuture(std::move(builder), std::move(resources), channel_key);
}

Result<Graph> GraphBuilder::finish(GraphBuilder builder, ResourceSet resources,
                                   std::uint64_t channel_key) {
  async::BoxFuture<Result<Graph>> future =
      build(std::move(builder), std::move(resources), channel_key);
  async::Poll<Result<Graph>> polled = async::poll_once(future);
  if (!polled) return tb::fail("unable to initialize async nodes");
  return std::move(*polled);
}

}  // namespace exec_graph_runner
