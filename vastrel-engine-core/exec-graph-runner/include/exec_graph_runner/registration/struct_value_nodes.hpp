#pragma once
// The make node of a value type reflected as a structure ("struct/{name}/make"), registered
// by the data type registration. Unlike the make node of a user structure type, its runner
// turns the field values into a value of the native type through the type's reflection
// table, so the result passes the type test of that type. The break node is the one of the
// user structure types (builtin/structs.hpp).

#include <string>
#include <string_view>
#include <utility>

#include "exec_graph_runner/builtin/structs.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"
#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner::registration {

class StructMakeNode final : public NodeDefOf<StructMakeNode> {
 public:
  StructMakeNode(builtin::StructNodeInfo info, const TypeTable* native)
      : info_(std::move(info)), native_(native) {}

  const builtin::StructNodeInfo& info() const { return info_; }
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;

 private:
  builtin::StructNodeInfo info_;
  const TypeTable* native_;
};

// Inputs in field order become the named fields of a value of `native`; "invalid type" when
// the type cannot be rebuilt from them.
Result<void> run_struct_make(const StructFields& fields, const TypeTable* native, RunContext& ctx);

// Label "Break <Label>", description "Breaks <Label> into its components.", input "Value",
// one output per field (its description, or empty), category `Unsorted`.
NodeType struct_value_break_docs(std::string_view type_name, const StructFields& fields);

// "struct/{name}/make" and "struct/{name}/break".
std::string struct_make_node_id(std::string_view type_name);
std::string struct_break_node_id(std::string_view type_name);

}  // namespace exec_graph_runner::registration
