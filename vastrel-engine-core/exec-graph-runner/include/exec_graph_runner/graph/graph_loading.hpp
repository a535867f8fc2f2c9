#pragma once
// Graph loading: a canonical graph becomes a runtime graph. Macro nodes are expanded level
// by level (at most 64 levels, 2048 expansions, 1,000,000 nodes, 256 MiB of expanded graph),
// then one builder node is created per canonical node, constants are set and edges connected.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_runner/graph/graph.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/values/resource_set.hpp"
#include "exec_graph_toolbox/canonical_graph.hpp"

namespace exec_graph_runner {

inline constexpr int kMacroDepthLimit = 64;
inline constexpr std::uint64_t kMacroExpansionLimit = 2048;
inline constexpr std::size_t kGraphNodeLimit = 1'000'000;
// What all macro expansions of one load may allocate beyond the records of ordinary nodes
// (heap texts, constants, nodes with many pins or connections), as `macro_expansion_size`
// counts it.
inline constexpr std::uint64_t kExpandedGraphByteLimit = std::uint64_t{256} << 20;

struct LoadLimits {
  int macro_depth = kMacroDepthLimit;
  std::uint64_t macro_expansions = kMacroExpansionLimit;
  std::size_t nodes = kGraphNodeLimit;
  std::uint64_t expanded_bytes = kExpandedGraphByteLimit;
};

enum class PinSide : std::uint8_t { Inputs, Outputs };

// Resolves one side's declared pin types against the registry's data type table into `out`
// (cleared first; "unknown type: <type>" with a pin trace).
Result<void> resolve_node_pins(const exec_graph_toolbox::CanonicalNode& node, PinSide side,
                               const Registry& registry, std::vector<PinDecl>& out);

// Expansion, nodes, constants and edges; holds the registry's read lock throughout.
Result<GraphBuilder> load_graph_builder(exec_graph_toolbox::CanonicalGraph graph,
                                        const SharedRegistry& registry,
                                        const LoadLimits& limits = {});
// The synchronous load (C interface): builder, macro check, `GraphBuilder::finish`.
Result<Graph> load_graph(exec_graph_toolbox::CanonicalGraph graph, const SharedRegistry& registry,
                         ResourceSet resources, std::uint64_t channel_key);
// The awaited load (agent creation, task node). It is also `build_for_agent` below.
async::BoxFuture<Result<Graph>> load_graph_async(exec_graph_toolbox::CanonicalGraph graph,
                                                 SharedRegistry registry, ResourceSet resources,
                                                 std::uint64_t channel_key);
// The agent's name for the same load: its main graph under the main graph's channel key.
async::BoxFuture<Result<Graph>> build_for_agent(exec_graph_toolbox::CanonicalGraph graph,
                                                SharedRegistry registry, ResourceSet resources);

// A graph file (JSON text or value, any format version) migrated into a canonical graph.
Result<exec_graph_toolbox::CanonicalGraph> canonical_graph_from_json(Json document);
Result<exec_graph_toolbox::CanonicalGraph> canonical_graph_from_text(std::string_view text);

}  // namespace exec_graph_runner
