#pragma once
// The bridge nodes ask the agent the same questions as the connector's own nodes
// (nodes/agent_services.hpp); these names keep the bridge sources reading as before.

#include "exec_graph_connector/nodes/agent_services.hpp"

namespace exec_graph_connector::mavlink {

using exec_graph_runner::BuildContext;
using exec_graph_runner::ResourceSet;
using exec_graph_runner::Result;

using nodes::AgentChannelSender;
using nodes::get_agent_channel;
using nodes::kChannelNotAvailable;
using nodes::kTasksNotAvailable;
using nodes::require_executor_tasks;

}  // namespace exec_graph_connector::mavlink
