#include "exec_graph_connector/nodes/agent_id.hpp"

#include "exec_graph_connector/nodes/agent_services.hpp"
#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/builtin/pins.hpp"

namespace exec_graph_connector::nodes {

namespace pins = exec_graph_runner::builtin::pins;
using exec_graph_runner::GraphRunContext;
using exec_graph_runner::NodeInstance;
using exec_graph_runner::NodeType;
using exec_graph_runner::Result;
using exec_graph_runner::Signature;

NodeType agent_id_docs() {
  NodeType docs;
  docs.set_description("Retrieves the agent ID.");
  docs.add_output("ID", "Agent ID.");
  return docs;
}

Signature agent_id_signature(const exec_graph_runner::Registry& registry) {
  Signature s;
  s.outputs = {
      pins::data(exec_graph_runner::builtin::registered_type<std::int64_t>(registry, "i64"))};
  return s;
}

Result<NodeInstance> build_agent_id(exec_graph_runner::BuildContext&) {
  return exec_graph_runner::sync_instance(
      exec_graph_runner::builtin::graph_runner([](GraphRunContext& ctx) -> Result<void> {
        std::int64_t id = 0;
        {
          auto agent = ctx.state().resource<NetworkAgentId>();
          if (!agent) return exec_graph_toolbox::fail(kResourceNotFound);
          id = static_cast<std::int64_t>((*agent)->id);
        }
        return ctx.set_output_value<std::int64_t>(0, id);
      }));
}

}  // namespace exec_graph_connector::nodes
