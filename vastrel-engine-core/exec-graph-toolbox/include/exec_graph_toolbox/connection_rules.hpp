#pragma once
// Connections between an output pin and an input pin of a canonical graph, and
// the rules deciding whether two pins may be connected: flow to flow only, data
// to data of an equal type only, an output flow pin and an input data pin take
// at most one connection.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "exec_graph_toolbox/canonical_graph.hpp"
#include "exec_graph_toolbox/edit_operations.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_toolbox {

OperationOutcome connection_add(CanonicalGraph& graph, graph_v6::Edge edge);
// The same without building the inverse, for replaying a document.
Result<void> connection_add_recorded(CanonicalGraph& graph, graph_v6::Edge edge);
OperationOutcome connection_remove(CanonicalGraph& graph, graph_v6::Edge edge);
// `connection_remove` of each edge in turn (same operations recorded, same first error), but
// each pin's connection list is compacted once at the end, so removing many connections of
// one pin costs time linear in its list rather than a shift of the list per removal.
Result<void> connections_remove(CanonicalGraph& graph, std::vector<graph_v6::Edge> edges);

// Both flow, or both data with equal types (wildcards: same number and container;
// data: same name and container). No conversion is considered.
bool pin_types_connectable(const DataTypeRef& source, const DataTypeRef& target);

// Wildcard number -> data type name.
using WildcardTypeNames = std::map<uint8_t, std::string>;

// Gives a socket whose type is a bound wildcard the bound data type, keeping its
// container. Fails with "unable to parse data type: invalid data type: <text>".
Result<void> resolve_wildcard_socket(graph_v6::Socket& socket, const WildcardTypeNames& names);

}  // namespace exec_graph_toolbox
