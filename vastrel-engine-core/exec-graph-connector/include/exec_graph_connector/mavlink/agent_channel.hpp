#pragma once
// What the bridge nodes ask of the agent that runs their graph: the sending side of the
// executor's event channel (receiving nodes raise graph runs through it) and the
// executor's task list (background tasks).
//
// Both live in agent resources keyed by the executor key of the build. Agents do not
// provide them yet, so both answer as in a graph state without an agent.

#include <cstdint>

#include "exec_graph_runner/resource_set.hpp"
#include "exec_graph_runner/run_context.hpp"

namespace exec_graph_connector::mavlink {

using exec_graph_runner::BuildContext;
using exec_graph_runner::ResourceSet;
using exec_graph_runner::Result;

inline constexpr const char* kChannelNotAvailable = "channel is not available";
inline constexpr const char* kTasksNotAvailable = "tasks are not available for this state";

// Sending handle of one executor's event channel (placeholder until agents have one).
struct AgentChannelSender {};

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

}  // namespace exec_graph_connector::mavlink
