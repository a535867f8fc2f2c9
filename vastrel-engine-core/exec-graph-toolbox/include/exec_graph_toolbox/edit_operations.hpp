#pragma once
// Edit operations on a canonical graph. Each either fails and leaves the graph
// (its operation list included) untouched, or succeeds: when it changed
// something it appends itself to the graph's operations and returns its inverse.

#include <optional>
#include <string>

#include "exec_graph_toolbox/canonical_graph.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_toolbox {

// The inverse operation, or nothing when the graph did not change.
using OperationOutcome = Result<std::optional<graph_v6::Operation>>;

OperationOutcome apply_operation(CanonicalGraph& graph, graph_v6::Operation operation);

OperationOutcome set_graph_type(CanonicalGraph& graph, graph_v6::GraphType type);
OperationOutcome node_add(CanonicalGraph& graph, graph_v6::Node node);
OperationOutcome node_move(CanonicalGraph& graph, graph_v6::op::NodeMove move);
OperationOutcome node_set_input(CanonicalGraph& graph, graph_v6::op::NodeSetInput set);
// The node gets a new record (same slot index, new version) with the new type and
// pins at the old position. Connections of the old pins that fit the new pins
// (same direction and id, connectable types) are carried over; every other
// connection is removed at both ends. The inverse restores the old type and pins;
// connections dropped here are not part of it.
OperationOutcome node_replace(CanonicalGraph& graph, graph_v6::NodeReplace replace);
OperationOutcome node_remove(CanonicalGraph& graph, std::string id);
OperationOutcome comment_add(CanonicalGraph& graph, graph_v6::Comment comment);
OperationOutcome comment_edit(CanonicalGraph& graph, graph_v6::CommentEdit edit);
OperationOutcome comment_remove(CanonicalGraph& graph, std::string id);

// Replays a 0.6.0 document into a new graph; the first failing operation ends
// the build and its error is returned.
Result<CanonicalGraph> graph_from_operations(graph_v6::JsonGraph document);

}  // namespace exec_graph_toolbox
