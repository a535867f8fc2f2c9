#pragma once
// The node definition of a registered macro: its name and the signature of its boundary
// pins, so that a macro use is typed like any node. Macro uses are expanded before a graph
// is built, so building one always fails.

#include <string>
#include <string_view>

#include "exec_graph_runner/node/node_definition.hpp"

namespace exec_graph_runner {

class MacroNode final : public NodeDefOf<MacroNode> {
 public:
  MacroNode(std::string_view name, Signature signature)
      : name_(name), signature_(std::move(signature)) {}

  const std::string& name() const { return name_; }
  // A copy of the stored signature; the registry is not consulted.
  Signature signature(const Registry&) const override { return signature_; }
  // "macro node <name> cannot be expanded".
  Result<NodeInstance> build(BuildContext& context) const override;

 private:
  std::string name_;
  Signature signature_;
};

}  // namespace exec_graph_runner
