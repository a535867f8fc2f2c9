#include "exec_graph_toolbox/versions/graph_v0_6_0_canonical.hpp"

#include <string>

#include "exec_graph_toolbox/edit_operations.hpp"
#include "exec_graph_toolbox/json_record.hpp"

namespace exec_graph_toolbox::versions::graph_v0_6_0 {

CanonicalGraph empty_graph_document() {
  CanonicalGraph graph;
  graph.document = JsonGraph{};
  graph.graph_type = GraphType::Generic;
  return graph;
}

Result<CanonicalGraph> graph_from_json_value(Json value) {
  auto document = from_json_value<JsonGraph>(std::move(value));
  if (!document) return fail(std::move(document.error()));
  return graph_from_operations(std::move(*document));
}

CanonicalGraph clone_canonical_graph(const CanonicalGraph& graph) {
  auto copy = graph_from_operations(graph.document);
  if (!copy) {
    invariant_failed("replaying a graph's own operations failed: " + error_debug(copy.error()));
  }
  return std::move(*copy);
}

}  // namespace exec_graph_toolbox::versions::graph_v0_6_0
