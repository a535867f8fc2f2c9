#include "exec_graph_connector/registration.hpp"

namespace exec_graph_connector {

void register_connector_nodes(const SharedRegistry&) {}

}  // namespace exec_graph_connector
