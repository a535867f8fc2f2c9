#pragma once
// "flow/task" runs another graph of the project as a sub-task; "flow/halt_success" and
// "flow/halt_failure" end the current task and record its outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "exec_graph_connector/function_node.hpp"
#include "exec_graph_runner/connector_values.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/node_definition.hpp"
#include "exec_graph_runner/registry_docs.hpp"
#include "exec_graph_toolbox/canonical_graph.hpp"

namespace exec_graph_connector::nodes {

using exec_graph_runner::NodeType;
using exec_graph_runner::ResourceKey;

// Value of data type "task": the identifier of another graph of the project, or none.
using TaskId = exec_graph_runner::connector::TaskId;

// Outcome of a halted graph: true success, false failure. Absent while not halted.
struct HaltStatus {
  static constexpr ResourceKey kResourceKey{0x5b, 0x1e, 0x93, 0x0c, 0x7a, 0x24, 0x4f, 0x61,
                                            0x8d, 0x02, 0xc4, 0x39, 0xe7, 0x15, 0xa8, 0x6f};
  bool success = false;
};

// Every graph document of the agent's project by graph identifier; the agent fills it.
struct ProjectGraphs {
  static constexpr ResourceKey kResourceKey{0xa4, 0x6d, 0x27, 0xf1, 0x0b, 0x58, 0x4c, 0x93,
                                            0xb6, 0x3e, 0x71, 0x0a, 0xd2, 0x8c, 0x45, 0x19};
  std::unordered_map<std::string, exec_graph_toolbox::CanonicalGraph> graphs;
};

// The halt outcome stored in `resources`, or none while the graph has not halted.
std::optional<bool> halt_status(const exec_graph_runner::ResourceSet& resources);

// The task number of a graph identifier: an optional "+" and decimal digits that fit in 64
// unsigned bits; anything else (the empty text included) gives 0.
std::uint64_t task_number(std::string_view identifier);

NodeType task_docs();
NodeType halt_success_docs();
NodeType halt_failure_docs();

Signature task_signature(const Registry& registry);
Result<NodeInstance> build_task(BuildContext& context);
using TaskNode = FunctionNodeDef<task_signature, build_task>;

// The one signature of both halt nodes: a single inflow.
Signature halt_signature(const Registry& registry);

Result<NodeInstance> build_halt_success(BuildContext& context);
using HaltSuccessNode = FunctionNodeDef<halt_signature, build_halt_success>;

Result<NodeInstance> build_halt_failure(BuildContext& context);
using HaltFailureNode = FunctionNodeDef<halt_signature, build_halt_failure>;

}  // namespace exec_graph_connector::nodes
