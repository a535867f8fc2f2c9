#include "exec_graph_connector/nodes/agent_services.hpp"

namespace exec_graph_connector::nodes {

// No agent puts these services into a resource set yet; the agent's resources answer here
// once they exist.
bool has_agent_channel(const ResourceSet&) { return false; }
bool has_connector(const ResourceSet&) { return false; }
bool has_executor_tasks(const ResourceSet&) { return false; }

}  // namespace exec_graph_connector::nodes
