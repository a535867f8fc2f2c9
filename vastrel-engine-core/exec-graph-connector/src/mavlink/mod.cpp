#include "exec_graph_connector/registration.hpp"

namespace exec_graph_connector {

void register_mavlink_types_and_nodes(const SharedRegistry&) {}

}  // namespace exec_graph_connector
