#pragma once
// The UDP socket a MAVLink node uses, shared per agent and `Local` text.
//
// The first node naming a `Local` text binds the socket and starts its receive task on the
// agent's executor. Without an agent task list the bind is undone and the build fails
// with "tasks are not available for this state"; a bad or busy address fails first, with
// the resolver's or the operating system's text.

#include <string_view>

#include "exec_graph_runner/run_context.hpp"

namespace exec_graph_connector::mavlink {

using exec_graph_runner::BuildContext;
using exec_graph_runner::Result;

// The shared socket, its fan-out channel and its sender identities (placeholder until
// agents run the receive task).
struct UdpSocketEntry {};

Result<UdpSocketEntry> udp_socket_for(BuildContext& context, std::string_view local);

}  // namespace exec_graph_connector::mavlink
