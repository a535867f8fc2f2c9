#pragma once
// The 0.6.0 document as the edit record of a canonical graph: a new graph, a graph built
// from a document value, and a copy made by replay. Saving a graph is
// `graph_document_to_json(graph.document)`.

#include "exec_graph_toolbox/canonical_graph.hpp"
#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/versions/graph_v0_6_0.hpp"

namespace exec_graph_toolbox::versions::graph_v0_6_0 {

// Version "0.6.0", no metadata, no operations, no nodes, no comments, kind generic.
CanonicalGraph empty_graph_document();

// Reads a value already brought to 0.6.0 as a `JsonGraph` (any version text above 0.5.0 is
// accepted and dropped) and replays its operations. The first reading or operation error
// ends it; no graph is returned then.
Result<CanonicalGraph> graph_from_json_value(Json value);

// Replays a copy of the graph's document. The operations all applied once, so a failure is a
// broken invariant and stops the process.
CanonicalGraph clone_canonical_graph(const CanonicalGraph& graph);

}  // namespace exec_graph_toolbox::versions::graph_v0_6_0
