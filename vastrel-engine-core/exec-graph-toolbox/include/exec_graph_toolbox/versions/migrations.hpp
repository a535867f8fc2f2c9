#pragma once
// The migration steps between legacy graph formats: 0.1.0/0.2.0 to 0.3.0, 0.3.0 to 0.4.0 and
// 0.4.0 to 0.5.0. (0.5.0 to 0.6.0 lives with the 0.5.0 format.)
//
// Legacy maps keep their entries in document order (OrderedMap), so edges derived from
// parameters and flows come out in a stable order: the order of the entries in the file.

#include <string_view>
#include <vector>

#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/versions/graph_v0_3_0.hpp"
#include "exec_graph_toolbox/versions/graph_v0_4_0.hpp"
#include "exec_graph_toolbox/versions/graph_v0_5_0.hpp"

namespace exec_graph_toolbox::versions {

// Variable nodes that name their variable in the configuration ("variableName",
// "socketType") get the fixed sockets "Name" and "Value"; links to their old value socket
// are re-pointed to "Value". Never fails.
graph_v0_3_0::JsonGraph migrate_to_v0_3_0(graph_v0_3_0::JsonGraph document);

// Gives every socket an id ("in-N", "out-N"), takes each node's spec from the 0.3.0 table
// (nodes of unknown type are dropped), moves literal parameters into the input sockets and
// derives the edges, links first, then flows. Fails only on a position that is not a number.
Result<graph_v0_4_0::JsonGraph> migrate_to_v0_4_0(graph_v0_3_0::JsonGraph document);

// Reads a legacy text position pair: "cannot parse float from empty string" or
// "invalid float literal".
Result<graph_v0_4_0::NodeMetadata> parse_node_position(std::string_view x, std::string_view y);

// Turns nodes and edges into DefineType, DefineNode, NodeAdd and ConnectionAdd operations.
// Fails only with "invalid data type: <text>" on a socket type that does not parse.
Result<graph_v0_5_0::JsonGraph> migrate_to_v0_5_0(graph_v0_4_0::JsonGraph document);
Result<std::vector<graph_v0_5_0::Operation>> build_operations_v0_5_0(
    std::vector<graph_v0_4_0::Node> nodes, std::vector<graph_v0_4_0::Edge> edges);

}  // namespace exec_graph_toolbox::versions
