#pragma once
// Flow control: "flow/sequence", "flow/selector", "flow/branch", "flow/while_loop",
// "flow/throw" and "flow/try". They compute no data; they choose outflows and push frames
// for themselves on the flow stack: re-entry frames (to run again once the flow they
// started has ended) and catch frames (where unwinding after an error stops).
//
// Frames they push for themselves, as (entry pin, catch flag), with all-ones as -1:
//   sequence  re-entry (-1, 0)
//   selector  re-entry (-1, 0), catch (-2, 1)
//   while     re-entry (-1, 0)
//   try       re-entry (1, 0),  catch (2, 1)
// The sequence and selector keep the index of the outflow being run in memory slot 0.

#include <cstddef>
#include <cstdint>

#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_runner::builtin {

inline constexpr const char* kAllBranchesFailed = "All branches have failed";
inline constexpr const char* kUnreachable = "unreachable";

NodeType flow_sequence_docs();
NodeType flow_selector_docs();
NodeType flow_branch_docs();
NodeType flow_while_loop_docs();
NodeType flow_throw_docs();
NodeType flow_try_docs();

// Sequence and selector share one signature: an inflow, zero or more outflows (2 by default).
class SequenceNode final : public NodeDefOf<SequenceNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

class SelectorNode final : public NodeDefOf<SelectorNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

class BranchNode final : public NodeDefOf<BranchNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

class WhileLoopNode final : public NodeDefOf<WhileLoopNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

class ThrowNode final : public NodeDefOf<ThrowNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

class TryNode final : public NodeDefOf<TryNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// Runner bodies of the sequence and the selector ("flow/branch", "flow/while_loop" and
// "flow/try" use the graph runner's own, graph/flow_runners.hpp); `outflows` is the number
// of outflows captured at build, `self` the node's key.
Result<void> run_sequence(std::size_t outflows, GraphRunContext& ctx);
Result<void> run_selector(NodeKey self, std::size_t outflows, GraphRunContext& ctx);

}  // namespace exec_graph_runner::builtin
