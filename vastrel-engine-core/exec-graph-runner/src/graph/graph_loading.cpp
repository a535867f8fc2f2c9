// Graph loading: macro expansion, builder nodes, constants and edges.

#include "exec_graph_runner/graph/graph_loading.hpp"

#include <fmt/format.h>

#include "exec_graph_toolbox/graph_queries.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/load_graph.hpp"
#include "exec_graph_toolbox/macro_expansion.hpp"

namespace exec_graph_runner {

namespace tb = exec_graph_toolbox;

Result<void> resolve_node_pins(const tb::CanonicalNode& node, PinSide side,
                               const Registry& registry, std::vector<PinDecl>& out) {
  const bool inputs = side == PinSide::Inputs;
  const std::vector<tb::CanonicalSocket>& pins = inputs ? node.inputs : node.outputs;
  out.clear();
  out.reserve(pins.size());
  for (const tb::CanonicalSocket& pin : pins) {
    std::optional<PinDataType> type = tb::resolve_type_name(registry.types(), pin.type);
    if (!type) {
      return tb::fail(Error(fmt::format("unknown type: {}", tb::data_type_name(pin.type)),
                            tb::split_path_with(node.id, pin.id, inputs)));
    }
    out.push_back(PinDecl{pin.id, std::move(*type)});
  }
  return {};
}

namespace {

struct MacroInstance {
  std::string id;
  std::string type;
};

Result<void> expand_macros(tb::CanonicalGraph& graph, const Registry& registry,
                           const LoadLimits& limits) {
  int level = 0;
  std::uint64_t total = 0;
  std::uint64_t expanded_bytes = 0;
  for (;;) {
    std::vector<MacroInstance> instances;
    for (auto [key, node] : tb::node_slots_iter(graph)) {
      if (registry.get_macro(node.type) != nullptr) instances.push_back({node.id, node.type});
    }
    if (instances.empty()) return {};
    if (++level > limits.macro_depth) return tb::fail("macro expansion depth limit reached");
    total += instances.size();
    if (total > limits.macro_expansions) return tb::fail("macro expansion count limit reached");
    for (const MacroInstance& instance : instances) {
      const tb::CanonicalGraph* body = registry.get_macro(instance.type);
      const NodeDef* def = registry.get_node_type(instance.type);
      if (def == nullptr) {
        return tb::fail(Error(fmt::format("unknown node type: {}", instance.type),
                              tb::split_path(instance.id)));
      }
      // Bounds what a macro that multiplies its body can make: refused before the
      // expansion that could pass the limit.
      if (graph.nodes.size() + body->nodes.size() > limits.nodes) {
        return tb::fail(fmt::format("graph exceeds the limit of {} nodes", limits.nodes));
      }
      // The same for what the copies weigh beyond ordinary nodes: long names, many pins and
      // large constants.
      expanded_bytes += tb::macro_expansion_size(graph, instance.id, *body);
      if (expanded_bytes > limits.expanded_bytes) {
        return tb::fail(fmt::format("graph exceeds the limit of {} bytes", limits.expanded_bytes));
      }
      Result<void> expanded = tb::expand_macro_node(graph, instance.id, registry.types(),
                                                    def->signature(registry), *body);
      if (!expanded) return expanded;
      // The load never reads the edits the expansion recorded; keeping them would double
      // what every copy holds.
      graph.document.operations.clear();
    }
  }
}

Result<void> connect_edge(GraphBuilder& builder, const Registry& registry,
                          const std::string& source_id, const std::string& source_pin,
                          const std::string& target_id, const std::string& target_pin) {
  std::optional<NodeKey> source = builder.meta().key_of(source_id);
  if (!source) {
    return tb::fail(
        Error(fmt::format("unknown source node: {}", source_id), tb::split_path(source_id)));
  }
  std::optional<NodeKey> target = builder.meta().key_of(target_id);
  if (!target) {
    return tb::fail(
        Error(fmt::format("unknown target node: {}", target_id), tb::split_path(target_id)));
  }
  std::optional<PinDataType> from = builder.meta().meta(*source)->find_output_type(source_pin);
  if (!from) {
    return tb::fail(Error("unknown source pin", tb::split_path_with(source_id, source_pin, false)));
  }
  std::optional<PinDataType> to = builder.meta().meta(*target)->find_input_type(target_pin);
  if (!to) {
    return tb::fail(Error("unknown target pin", tb::split_path_with(target_id, target_pin, true)));
  }
  const bool from_flow = std::holds_alternative<tb::PinFlow>(*from);
  const bool to_flow = std::holds_alternative<tb::PinFlow>(*to);
  if (from_flow && to_flow) {
    return builder.connect_flow_between(*source, source_pin, *target, target_pin);
  }
  if (!from_flow && !to_flow) {
    return builder.connect_data_between_locked(registry, *target, target_pin, *source, source_pin);
  }
  return tb::fail(Error("invalid edge", tb::split_path_with(target_id, target_pin, true)));
}

}  // namespace

Result<GraphBuilder> load_graph_builder(tb::CanonicalGraph graph, const SharedRegistry& shared,
                                        const LoadLimits& limits) {
  GraphBuilder builder(shared);
  auto guard = shared.read();
  if (!guard) return tb::fail(kRegistryLockPoisoned);
  const Registry& registry = guard->get();

  // The load reads the graph's state, never its edit history; dropping the history first
  // keeps macro expansion from moving all of it when it records its own edits.
  std::vector<tb::graph_v6::Operation>().swap(graph.document.operations);

  if (Result<void> expanded = expand_macros(graph, registry, limits); !expanded) {
    return std::unexpected(std::move(expanded.error()));
  }

  builder.reserve(graph.nodes.size());
  // The pin lists are reused from node to node.
  std::vector<PinDecl> in, out;
  SignatureCache signatures;
  for (auto [key, node] : tb::node_slots_iter(graph)) {
    if (Result<void> r = resolve_node_pins(node, PinSide::Inputs, registry, in); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (Result<void> r = resolve_node_pins(node, PinSide::Outputs, registry, out); !r) {
      return std::unexpected(std::move(r.error()));
    }
    Result<void> added =
        builder.add_node_locked(registry, node.id, node.type, in, out, &signatures);
    if (!added) return std::unexpected(std::move(added.error()));
  }

  // Every pin type resolved above; the constants move out of the graph, which is ours.
  for (auto [key, node] : graph.nodes) {
    for (tb::CanonicalSocket& pin : node.inputs) {
      if (!pin.value) continue;
      Result<void> set =
          builder.set_constant_locked(registry, node.id, pin.id, std::move(*pin.value));
      if (!set) return std::unexpected(std::move(set.error()));
    }
  }

  // Edges in the order `list_connections` gives them, without copying their names.
  for (auto [key, node] : tb::node_slots_iter(graph)) {
    for (const tb::CanonicalSocket& pin : node.outputs) {
      for (const tb::ConnectionEnd& end : pin.connections) {
        const tb::CanonicalNode& other = tb::node_at(graph, end.node);
        const tb::CanonicalSocket* target_pin = tb::find_input(other, end.pin);
        if (!target_pin) {
          tb::invariant_failed(fmt::format("connected input `{}` is missing", end.pin));
        }
        Result<void> connected =
            connect_edge(builder, registry, node.id, pin.id, other.id, target_pin->id);
        if (!connected) return std::unexpected(std::move(connected.error()));
      }
    }
  }
  return builder;
}

Result<Graph> load_graph(tb::CanonicalGraph graph, const SharedRegistry& registry,
                         ResourceSet resources, std::uint64_t channel_key) {
  Result<GraphBuilder> builder = load_graph_builder(std::move(graph), registry);
  if (!builder) return std::unexpected(std::move(builder.error()));
  if (builder->is_macro()) return tb::fail("cannot load macro as graph");
  return GraphBuilder::finish(std::move(*builder), std::move(resources), channel_key);
}

namespace {

class LoadFuture {
 public:
  using Output = Result<Graph>;
  LoadFuture(tb::CanonicalGraph graph, SharedRegistry registry, ResourceSet resources,
             std::uint64_t channel_key)
      : graph_(std::move(graph)),
        registry_(std::move(registry)),
        resources_(std::move(resources)),
        channel_key_(channel_key) {}

  async::Poll<Result<Graph>> poll(async::Context& cx) {
    if (!build_) {
      if (!graph_) tb::invariant_failed("graph load polled after it finished");
      tb::CanonicalGraph graph = std::move(*graph_);
      graph_.reset();
      Result<GraphBuilder> builder = load_graph_builder(std::move(graph), registry_);
      if (!builder) return Result<Graph>(std::unexpected(std::move(builder.error())));
      if (builder->is_macro()) return Result<Graph>(tb::fail("cannot load macro as graph"));
      build_ = GraphBuilder::build(std::move(*builder), std::move(resources_), channel_key_);
    }
    return build_->poll(cx);
  }

 private:
  std::optional<tb::CanonicalGraph> graph_;
  SharedRegistry registry_;
  ResourceSet resources_;
  std::uint64_t channel_key_;
  std::optional<async::BoxFuture<Result<Graph>>> build_;
};

}  // namespace

async::BoxFuture<Result<Graph>> load_graph_async(tb::CanonicalGraph graph, SharedRegistry registry,
                                                 ResourceSet resources, std::uint64_t channel_key) {
  return LoadFuture(std::move(graph), std::move(registry), std::move(resources), channel_key);
}

async::BoxFuture<Result<Graph>> build_for_agent(tb::CanonicalGraph graph, SharedRegistry registry,
                                                ResourceSet resources) {
  return load_graph_async(std::move(graph), std::move(registry), std::move(resources),
                          kMainGraphChannelKey);
}

Result<tb::CanonicalGraph> canonical_graph_from_json(Json document) {
  return tb::migrate_graph_json(std::move(document));
}

Result<tb::CanonicalGraph> canonical_graph_from_text(std::string_view text) {
  return tb::load_graph_json(text);
}

}  // namespace exec_graph_runner
