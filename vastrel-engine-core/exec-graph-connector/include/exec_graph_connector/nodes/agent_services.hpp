#pragma once
// What the connector's nodes and bridges need of the agent that runs their graph: the
// sending side of the executor's event channel (entry nodes raise graph runs through it),
// the executor's task list (background tasks), and the agent's hub connector.
//
// Agents put their services (executor channel and task list, hub connector, time driver,
// project graphs) into the resource set of the graphs they run, the channel and task list
// keyed by the executor key of the build. A graph built or run outside an agent has none of
// them, and every node that needs one fails with the text of the missing service.

#include <cstdint>

#include "exec_graph_connector/executor.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/values/resource_set.hpp"

namespace exec_graph_connector::nodes {

using exec_graph_runner::BuildContext;
using exec_graph_runner::ResourceSet;
using exec_graph_runner::Result;

inline constexpr const char* kResourceNotFound = "resource not found";
inline constexpr const char* kConnectorNotFound = "connector not found";
inline constexpr const char* kTimestampNotFound = "timestamp not found";
inline constexpr const char* kChannelNotAvailable = "channel is not available";
inline constexpr const char* kTasksNotAvailable = "tasks are not available for this state";

// Sending side of one executor's event channel, for events of one node.
struct AgentChannelSender {
  ExecutorSender sender;
  std::uint64_t node = 0;
};

// The executor's channel for `executor_key` (slot index low 32 bits, version high 32 bits);
// "channel is not available" when the graph state has none for that key.
Result<AgentChannelSender> get_agent_channel(const ResourceSet& resources,
                                             std::uint64_t executor_key);
// The same for the graph node being built ("channel is not available" also for a build
// context that is not the graph builder's).
Result<AgentChannelSender> get_agent_channel(BuildContext& context);

// Succeeds when the graph state's agent keeps a task list for `executor_key`; otherwise
// "tasks are not available for this state".
Result<void> require_executor_tasks(const ResourceSet& resources, std::uint64_t executor_key);

// Hands `task` to the executor's task list for `executor_key`, where the agent polls it;
// without one the task is dropped and the call fails with
// "tasks are not available for this state".
Result<void> add_executor_task(const ResourceSet& resources, std::uint64_t executor_key,
                               AgentTaskFuture task);

// Succeeds when the resources hold the agent's `Connector` (shared hub connector and
// identifier); otherwise "connector not found".
Result<void> require_connector(const ResourceSet& resources);

}  // namespace exec_graph_connector::nodes
