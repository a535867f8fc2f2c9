#pragma once
// "select/by_condition" and "select/by_index": data nodes that hand on one of their inputs,
// the very shared value, not a copy.

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_runner::builtin {

NodeType select_by_condition_docs();
NodeType select_by_index_docs();

// Boolean "Pick A", wildcard "A" and "B" -> wildcard "Result".
class SelectByConditionNode final : public NodeDefOf<SelectByConditionNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// i64 "Index", two options and zero or more further ones -> the chosen option.
class SelectByIndexNode final : public NodeDefOf<SelectByIndexNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// Input `Index` picks option i (input i + 1) among `options`; "index N is out of range".
Result<void> run_select_by_index(std::size_t options, RunContext& ctx);

}  // namespace exec_graph_runner::builtin
