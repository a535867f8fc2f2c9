#pragma once
// "flow/debug_emitter": a test aid that fires its outflow (or fails) at a fixed frequency
// of wall-clock time from an agent task.

#include "exec_graph_connector/function_node.hpp"
#include "exec_graph_connector/nodes/time.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_connector::nodes {

// The constant inputs of an emitter: the beat period and whether each beat is an error.
struct EmitterSettings {
  Duration period;
  bool error = false;
};

// Reads "Hz" (input 0) and "Error" (input 1) from the node's constants:
// "`Frequency` missing", "`Frequency` is not a float", "invalid frequency, must be > 0",
// "`Error` missing", "`Error` is not a bool".
exec_graph_runner::Result<EmitterSettings> emitter_settings(
    const exec_graph_runner::BuildContext& context);

exec_graph_runner::NodeType debug_emitter_docs();

Signature debug_emitter_signature(const Registry& registry);
Result<NodeInstance> build_debug_emitter(BuildContext& context);
using DebugEmitterNode = FunctionNodeDef<debug_emitter_signature, build_debug_emitter>;

}  // namespace exec_graph_connector::nodes
