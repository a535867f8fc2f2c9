#pragma once
// The graph builder: collects nodes, constants and edges of one graph document, then builds
// the immutable `Graph` (defaults, node builds, memory slots, value-stack layout, graph
// kind rules). Also the build context every node type's build receives.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_runner/graph/graph.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/resource_set.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/slot_map.hpp"

namespace exec_graph_runner {

// One declared pin as the loader hands it to `add_node` (flow pins typed Flow).
struct PinDecl {
  std::string name;
  PinDataType type;
};

struct BuilderNode {
  std::string name;
  std::vector<InputSource> inputs;
  std::vector<FlowTarget> outflows;
  std::optional<std::string> extra_text;
  TypeId def_type_id;
  NodeDefKind macro_role = NodeDefKind::Regular;
};

// Signatures of the node types one load has met, so each is worked out once. Valid only
// while the caller holds the registry's lock: a type registered again afterwards may have
// another signature.
class SignatureCache {
 public:
  const Signature& of(const NodeDef& def, const Registry& registry);

 private:
  std::unordered_map<const NodeDef*, Signature> signatures_;
};

// What a node type's build sees of its node.
class GraphBuildContext final : public BuildContext {
 public:
  GraphBuildContext() = default;
  // Shares the graph's registry: the default handle would make a registry of its own.
  explicit GraphBuildContext(SharedRegistry registry) : registry_handle(std::move(registry)) {}

  std::vector<std::string> inflows;
  std::vector<BuildInputPin> inputs;
  std::vector<std::string> outflows;
  std::vector<NamedPin> outputs;
  NodeKey key;
  std::string name;
  SharedRegistry registry_handle;
  ResourceSet resources;
  std::optional<std::string> extra_text;
  std::uint64_t channel_key = 0;

  // "<text>::<name>" when the optional text is present, else the name.
  std::string node_id_text() const;

  std::string_view node_id() const override { return id_; }
  const SharedRegistry& registry() const override { return registry_handle; }
  std::size_t input_count() const override { return inputs.size(); }
  const BuildInputPin& input_pin(std::size_t index) const override { return inputs.at(index); }

  // Called by the builder once the fields are set.
  void finish_setup() { id_ = node_id_text(); }

 private:
  std::string id_;
};

// The graph build context behind a node's build context, or null (a test's fake).
inline GraphBuildContext* as_graph_build_context(BuildContext& context) {
  return dynamic_cast<GraphBuildContext*>(&context);
}

// The nodes of a shared graph built for one more agent: its own instances and tasks.
struct AgentInstances {
  std::shared_ptr<const AgentNodes> nodes;
  std::vector<std::pair<NodeKey, std::unique_ptr<NodeTask>>> tasks;
};
// Builds the nodes whose types build per agent again, for an agent with `resources`; none
// when a type is gone from the registry, a build fails or gives another kind of instance or
// other memory than it gave the first agent (the shared nodes were laid out for that).
std::optional<AgentInstances> build_agent_nodes(const AgentNodeRecipes& recipes,
                                                const SharedRegistry& registry,
                                                const ResourceSet& resources,
                                                std::uint64_t channel_key);

class GraphBuilder {
 public:
  explicit GraphBuilder(SharedRegistry registry);
  GraphBuilder(GraphBuilder&&) noexcept = default;
  GraphBuilder& operator=(GraphBuilder&&) noexcept = default;

  // Each takes the registry's read lock; the `_locked` forms use the caller's hold (the
  // loader holds it for the whole load and must not take it twice).
  Result<void> add_node(std::string_view name, std::string_view type_id,
                        std::span<const PinDecl> inputs, std::span<const PinDecl> outputs);
  Result<void> add_node_locked(const Registry& registry, std::string_view name,
                               std::string_view type_id, std::span<const PinDecl> inputs,
                               std::span<const PinDecl> outputs,
                               SignatureCache* signatures = nullptr);
  Result<void> set_constant(std::string_view node, std::string_view input, Json value);
  Result<void> set_constant_locked(const Registry& registry, std::string_view node,
                                   std::string_view input, Json value);
  Result<void> connect_data(std::string_view target, std::string_view target_input,
                            std::string_view source, std::string_view source_output);
  Result<void> connect_data_locked(const Registry& registry, std::string_view target,
                                   std::string_view target_input, std::string_view source,
                                   std::string_view source_output);
  Result<void> connect_flow(std::string_view source, std::string_view source_outflow,
                            std::string_view target, std::string_view target_inflow);
  // The same two connections between nodes the caller has found already (keys of this
  // builder's nodes); only the pins are looked up.
  Result<void> connect_data_between_locked(const Registry& registry, NodeKey target,
                                           std::string_view target_input, NodeKey source,
                                           std::string_view source_output);
  Result<void> connect_flow_between(NodeKey source, std::string_view source_outflow, NodeKey target,
                                    std::string_view target_inflow);
  bool is_macro() const;
  // Room for `count` more nodes, so a large load does not move the ones it has.
  void reserve(std::size_t count);

  // The synchronous build: one poll of `build`; still pending gives
  // "unable to initialize async nodes".
  static Result<Graph> finish(GraphBuilder builder, ResourceSet resources,
                              std::uint64_t channel_key);
  // The awaitable build. Node builds complete synchronously in this engine, so the future
  // completes at its first poll; callers that await it (agent creation, task node) keep
  // working unchanged should a build ever suspend.
  static async::BoxFuture<Result<Graph>> build(GraphBuilder builder, ResourceSet resources,
                                               std::uint64_t channel_key);
  // The whole build run on the caller's thread.
  static Result<Graph> build_now(GraphBuilder builder, ResourceSet resources,
                                 std::uint64_t channel_key);

  const NodeMetaStore& meta() const { return meta_; }
  const exec_graph_toolbox::SlotMap<BuilderNode>& nodes() const { return nodes_; }
  const SharedRegistry& registry() const { return registry_; }
  // The structural hash over the nodes as they stand.
  std::uint64_t graph_hash() const;

 private:
  NodeMetaStore meta_;
  exec_graph_toolbox::SlotMap<BuilderNode> nodes_;
  SharedRegistry registry_;
  // Reused by each signature check.
  std::vector<ActualPin> actual_in_, actual_out_;
};

}  // namespace exec_graph_runner
