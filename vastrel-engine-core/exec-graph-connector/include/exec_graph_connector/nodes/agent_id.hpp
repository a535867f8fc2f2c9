#pragma once
// "robotics/agent_id": the running agent's identifier as an "i64" data output.

#include <cstdint>

#include "exec_graph_connector/function_node.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/node_definition.hpp"
#include "exec_graph_runner/registry_docs.hpp"

namespace exec_graph_connector::nodes {

// The agent's identifier as given at its creation; read back as a signed 64-bit integer,
// so identifiers from 2^63 on read as negative numbers.
struct NetworkAgentId {
  static constexpr exec_graph_runner::ResourceKey kResourceKey{0x1c, 0x8f, 0x46, 0xd3, 0x90, 0x2b,
                                                               0x47, 0xe5, 0xa1, 0x7c, 0x5e, 0x08,
                                                               0xbb, 0x34, 0xf2, 0x6a};
  std::uint64_t id = 0;
};

exec_graph_runner::NodeType agent_id_docs();

Signature agent_id_signature(const Registry& registry);
Result<NodeInstance> build_agent_id(BuildContext& context);
using AgentIdNode = FunctionNodeDef<agent_id_signature, build_agent_id>;

}  // namespace exec_graph_connector::nodes
