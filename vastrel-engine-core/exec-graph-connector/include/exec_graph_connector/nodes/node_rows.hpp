#pragma once
// The connector's general node types in registration order, as rows of the built-in
// catalogue's form: identifier, node definition, documentation, label, category and
// deprecation note. `register_connector_nodes` (registration.hpp) walks them.

#include <cstddef>
#include <vector>

#include "exec_graph_runner/catalogue/catalogue.hpp"

namespace exec_graph_connector::nodes {

inline constexpr std::size_t kConnectorNodeCount = 17;

const std::vector<exec_graph_runner::catalogue::NodeRow>& connector_node_rows();

}  // namespace exec_graph_connector::nodes
