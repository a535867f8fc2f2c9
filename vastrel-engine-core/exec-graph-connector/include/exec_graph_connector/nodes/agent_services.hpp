#pragma once
// What the connector's nodes need of the agent that runs their graph, reduced to the
// questions a node asks of its graph state's resources.
//
// Agents put their services (executor channel and task list, hub connector, time driver,
// project graphs) into the resource set of the graphs they run. A graph built or run
// outside an agent has none of them, and every node that needs one fails with the text of
// the missing service. The agent's own code answers these questions once it exists; until
// then they answer "absent".

#include "exec_graph_runner/resource_set.hpp"

namespace exec_graph_connector::nodes {

using exec_graph_runner::ResourceSet;

inline constexpr const char* kResourceNotFound = "resource not found";
inline constexpr const char* kConnectorNotFound = "connector not found";
inline constexpr const char* kTimestampNotFound = "timestamp not found";
inline constexpr const char* kChannelNotAvailable = "channel is not available";
inline constexpr const char* kTasksNotAvailable = "tasks are not available for this state";

// Whether the resources hold an executor channel that event-source nodes can send into.
bool has_agent_channel(const ResourceSet& resources);
// Whether the resources hold the agent's `Connector` (shared hub connector and identifier).
bool has_connector(const ResourceSet& resources);
// Whether the resources hold an executor task list that node builds can add tasks to.
bool has_executor_tasks(const ResourceSet& resources);

}  // namespace exec_graph_connector::nodes
