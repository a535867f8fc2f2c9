#pragma once
// The edges of reusable graphs and the any-type literal: "function/entry",
// "function/return", "macro/entry", "macro/exit" and "literal/any" ("Make Value").

#include <cstddef>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_runner::builtin {

NodeType function_entry_docs();
NodeType function_return_docs();
NodeType macro_entry_docs();
NodeType macro_exit_docs();
NodeType literal_any_docs();

// Builds to the function-entry kind: the runner starts a function graph here.
class FunctionEntryNode final : public NodeDefOf<FunctionEntryNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// Appends its inputs to the return values and ends the run.
class FunctionReturnNode final : public NodeDefOf<FunctionReturnNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// Macro boundaries: typed and documented, replaced by macro expansion before any build.
class MacroEntryNode final : public NodeDefOf<MacroEntryNode> {
 public:
  Signature signature(const Registry& registry) const override;
  NodeDefKind kind() const override { return NodeDefKind::MacroEntry; }
  Result<NodeInstance> build(BuildContext& context) const override;
};

class MacroExitNode final : public NodeDefOf<MacroExitNode> {
 public:
  Signature signature(const Registry& registry) const override;
  NodeDefKind kind() const override { return NodeDefKind::MacroExit; }
  Result<NodeInstance> build(BuildContext& context) const override;
};

// Passes its one input on as output 0 (the same shared value).
class LiteralAnyNode final : public NodeDefOf<LiteralAnyNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// Appends inputs 0..count-1 in order, then empties the flow stack and the continuation. A
// failing input stops it: values appended before stay, the flow stack is untouched.
Result<void> run_function_return(std::size_t count, RunContext& ctx);
Result<void> run_literal_any(RunContext& ctx);

}  // namespace exec_graph_runner::builtin
