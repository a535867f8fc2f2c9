#pragma once
// "flow/task" runs another graph of the project as a sub-task; "flow/halt_success" and
// "flow/halt_failure" end the current task and record its outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "exec_graph_connector/function_node.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"
#include "exec_graph_runner/values/connector_values.hpp"
#include "exec_graph_toolbox/canonical_graph.hpp"

namespace exec_graph_connector::nodes {

using exec_graph_runner::NodeType;
using exec_graph_runner::ResourceKey;

// Value of data type "task": the identifier of another graph of the project, or none.
using TaskId = exec_graph_runner::connector::TaskId;

// Outcomes of halted graphs: true success, false failure, by the executor key of the
// halted graph state (a task graph shares its agent's resources but halts alone). No entry
// while not halted.
struct HaltStatus {
  static constexpr ResourceKey kResourceKey{0x50, 0xc9, 0x3c, 0x39, 0x42, 0x43, 0x46, 0x34,
                                            0xac, 0x43, 0xdd, 0x88, 0xad, 0x90, 0x1f, 0xa2};
  std::unordered_map<std::uint64_t, bool> outcomes;
};

// Every graph document of the agent's project by graph identifier; the agent fills it.
struct ProjectGraphs {
  static constexpr ResourceKey kResourceKey{0x11, 0x84, 0x6d, 0x2b, 0x5c, 0x9f, 0x4b, 0x75,
                                            0xbb, 0x17, 0x17, 0xa4, 0x05, 0x64, 0xe5, 0x24};
  std::unordered_map<std::string, exec_graph_toolbox::CanonicalGraph> graphs;
};

// The halt outcome of the graph state with that executor key, or none while it has not
// halted; without a key, the first outcome recorded under any key.
std::optional<bool> halt_status(const exec_graph_runner::ResourceSet& resources,
                                std::uint64_t executor_key);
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
