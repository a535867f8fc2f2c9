// Graph loading: macro expansion, builder nodes, constants and edges.

#include "exec_graph_runner/graph/graph_loading.hpp"

#include <fmt/format.h>

#include "exec_graph_toolbox/graph_queries.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/load_graph.hpp"
#include "exec_graph_toolbox/macro_expansion.hpp"

namespace exec_graph_runner {

namespace tb = exec_graph_toolbox;

Result<std::vector<ResolvedPin>> resolve_node_pins(const tb::CanonicalNode& node, PinSide side,
                                                   const Registry& registry) {
  const bool inputs = side == PinSide::Inputs;
  const std::vector<tb::CanonicalSocket>& pins = inputs ? node.inputs : node.outputs;
  std::vector<ResolvedPin> out;
  out.reserve(pins.size());
  for (const tb::CanonicalSocket& pin : pins) {
    std::optional<PinDataType> type = tb::resolve_type_name(registry.types(), pin.type);
    if (!type) {
      return tb::fail(Error(fmt::format("unknown type: {}", tb::data_type_name(pin.type)),
                            tb::split_path_with(node.id, pin.id, inputs)));
    }
    out.push_back(ResolvedPin{pin.id, *type, pin.value});
  }
  return out;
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
      // The same for what the copies weigh: long names, many pins and large constants.
      expanded_bytes += tb::macro_expansion_size(graph, instance.id, *body);
      if (expanded_bytes > limits.expanded_bytes) {
        return tb::fail(fmt::format("graph exceeds the limit of {} bytes", limits.expanded_bytes));
      }
      Result<void> expanded = tb::expand_macro_node(graph, instance.id, registry.types(),
                                                    def->signature(registry), *body);
      if (!expanded) return expanded;
    }
  }
}

std::vector<PinDecl> decls_of(const std::vector<ResolvedPin>& pins) {
  std::vector<PinDecl> out;
  out.reserve(pins.size());
  for (const ResolvedPin& pin : pins) out.push_back(PinDecl{pin.name, pin.type});
  return out;
}

}  // namespace

Result<GraphBuilder> load_graph_builder(tb::CanonicalGraph graph, const SharedRegistry& shared,
                                        const LoadLimits& limits) {
  GraphBuilder builder(shared);
  auto guard = shared.read();
  if (!guard) return tb::fail(kRegistryLockPoisoned);
  const Registry& registry = guard->get();

  if (Result<void> expanded = expand_macros(graph, registry, limits); !expanded) {
    return std::unexpected(std::move(expanded.error()));
  }

  for (auto [key, node] : tb::node_slots_iter(graph)) {
    auto inputs = resolve_node_pins(node, PinSide::Inputs, registry);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    auto outputs = resolve_node_pins(node, PinSide::Outputs, registry);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    std::vector<PinDecl> in = decls_of(*inputs), out = decls_of(*outputs);
    Result<void> added = builder.add_node_locked(registry, node.id, node.type, in, out);
    if (!added) return std::unexpected(std::move(added.error()));
  }

  for (auto [key, node] : tb::node_slots_iter(graph)) {
    auto inputs = resolve_node_pins(node, PinSide::Inputs, registry);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    for (ResolvedPin& pin : *inputs) {
      if (!pin.value) continue;
      Result<void> set =
          builder.set_constant_locked(registry, node.id, pin.name, std::move(*pin.value));
      if (!set) return std::unexpected(std::move(set.error()));
    }
  }

  for (const tb::ConnectionEntry& edge : tb::list_connections(graph)) {
    std::optional<NodeKey> source = builder.meta().key_of(edge.source);
    if (!source) {
      return tb::fail(
          Error(fmt::format("unknown source node: {}", edge.source), tb::split_path(edge.source)));
    }
    std::optional<NodeKey> target = builder.meta().key_of(edge.target);
    if (!target) {
      return tb::fail(
          Error(fmt::format("unknown target node: {}", edge.target), tb::split_path(edge.target)));
    }
    std::optional<PinDataType> from =
        builder.meta().meta(*source)->find_output_type(edge.source_pin);
    if (!from) {
      return tb::fail(
          Error("unknown source pin", tb::split_path_with(edge.source, edge.source_pin, false)));
    }
    std::optional<PinDataType> to = builder.meta().meta(*target)->find_input_type(edge.target_pin);
    if (!to) {
      return tb::fail(
          Error("unknown target pin", tb::split_path_with(edge.target, edge.target_pin, true)));
    }
    const bool from_flow = std::holds_alternative<tb::PinFlow>(*from);
    const bool to_flow = std::holds_alternative<tb::PinFlow>(*to);
    Result<void> connected;
    if (from_flow && to_flow) {
      connected = builder.connect_flow(edge.source, edge.source_pin, edge.target, edge.target_pin);
    } else if (!from_flow && !to_flow) {
      connected = builder.connect_data_locked(registry, edge.target, edge.target_pin, edge.source,
                                              edge.source_pin);
    } else {
      return tb::fail(
          Error("invalid edge", tb::split_path_with(edge.target, edge.target_pin, true)));
    }
    if (!connected) return std::unexpected(std::move(connected.error()));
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
