#pragma once
// "debug/log" (legacy, any number of values), "debug/log/2" (one value) and
// "debug/telemetry" (data points): flow nodes that append a debug message for the running
// node and continue on their one outflow.

#include <cstddef>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_runner::builtin {

NodeType debug_log_legacy_docs();
NodeType debug_log_docs();
NodeType debug_telemetry_docs();

class DebugLogLegacyNode final : public NodeDefOf<DebugLogLegacyNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

class DebugLogNode final : public NodeDefOf<DebugLogNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

class DebugTelemetryNode final : public NodeDefOf<DebugTelemetryNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// The debug texts of inputs 0..count-1 joined by line feeds, as one level-0 message.
Result<void> run_debug_log_legacy(std::size_t count, RunContext& ctx);
// Inputs 0..count-1 read as f64, as one data-point message.
Result<void> run_debug_telemetry(std::size_t count, RunContext& ctx);

}  // namespace exec_graph_runner::builtin
