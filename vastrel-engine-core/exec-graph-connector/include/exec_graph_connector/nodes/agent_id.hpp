#pragma once
// "robotics/agent_id": the running agent's identifier as an "i64" data output.

#include <cstdint>

#include "exec_graph_connector/function_node.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_connector::nodes {

// The agent's identifier as given at its creation; read back as a signed 64-bit integer,
// so identifiers from 2^63 on read as negative numbers.
struct NetworkAgentId {
  static constexpr exec_graph_runner::ResourceKey kResourceKey{0x28, 0x33, 0x5c, 0x9b, 0xef, 0xd8,
                                                               0x42, 0x9f, 0xab, 0xbe, 0xd0, 0x04,
                                                               0x5c, 0x04, 0x94, 0x36};
  std::uint64_t id = 0;
};

exec_graph_runner::NodeType agent_id_docs();

Signature agent_id_signature(const Registry& registry);
Result<NodeInstance> build_agent_id(BuildContext& context);
using AgentIdNode = FunctionNodeDef<agent_id_signature, build_agent_id>;

}  // namespace exec_graph_connector::nodes
