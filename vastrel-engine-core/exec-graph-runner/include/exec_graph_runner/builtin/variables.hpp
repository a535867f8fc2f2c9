#pragma once
// Variable nodes: global variables live in the graph's `GlobalVariables` resource, shared by
// every state of the graph; local variables live in a memory slot named by the variable's
// key, shared by the nodes of one scope (function or macro instance).
//
// Current forms ("variable/set/2", "variable/get/2", "variable/set/local/2",
// "variable/get/local/2") take the `Name` constant as a `VarName`; the legacy forms
// ("variable/set", "variable/get", "variable/set/local", "variable/get/local") as a string.
// Both reach the same variables. Names are checked once, at build: identifiers joined by
// "::". The scope of a local variable is the builder's extra text of the node (the function
// or macro instance it belongs to).

#include <optional>
#include <string>
#include <string_view>

#include "exec_graph_runner/builtin/graph_context.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"
#include "exec_graph_runner/values/data.hpp"

namespace exec_graph_runner::builtin {

enum class VariableKind : std::uint8_t { GlobalSet, GlobalGet, LocalSet, LocalGet };
// How the `Name` constant is given: a `VarName` (current) or a string (legacy).
enum class NameForm : std::uint8_t { Current, Legacy };

// Documentation of each node type (labels and deprecation notes come from the catalogue).
NodeType variable_docs(VariableKind kind, NameForm form);

// Splits at every "::", keeping empty pieces, and checks each piece as an identifier:
// "identifier cannot be empty" or "identifier can only contain A-Z, a-z, 0-9, `_` and `-`".
Result<void> validate_variable_name(std::string_view name);

// The variable key a node of this kind and form stores under, from its `Name` constant
// (null when the pin is linked) and its scope. Errors: "variable name missing", "variable
// name doesn't have correct type" / "variable name is not a string", the identifier errors.
Result<std::string> variable_key(const Data& name_constant, NameForm form, bool local,
                                 std::optional<std::string_view> scope);

class VariableNodeBase : public NodeDef {
 public:
  VariableNodeBase(VariableKind kind, NameForm form) : kind_(kind), form_(form) {}
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;

  VariableKind variable_kind() const { return kind_; }
  NameForm name_form() const { return form_; }

 private:
  VariableKind kind_;
  NameForm form_;
};

// One implementation per node type, so each reports its own `type_id`.
template <VariableKind Kind, NameForm Form>
class VariableNode final : public VariableNodeBase {
 public:
  VariableNode() : VariableNodeBase(Kind, Form) {}
  TypeId type_id() const override { return type_id_of<VariableNode>(); }
};

using VariableSetNode = VariableNode<VariableKind::GlobalSet, NameForm::Current>;
using VariableGetNode = VariableNode<VariableKind::GlobalGet, NameForm::Current>;
using VariableSetLocalNode = VariableNode<VariableKind::LocalSet, NameForm::Current>;
using VariableGetLocalNode = VariableNode<VariableKind::LocalGet, NameForm::Current>;
using LegacyVariableSetNode = VariableNode<VariableKind::GlobalSet, NameForm::Legacy>;
using LegacyVariableGetNode = VariableNode<VariableKind::GlobalGet, NameForm::Legacy>;
using LegacyVariableSetLocalNode = VariableNode<VariableKind::LocalSet, NameForm::Legacy>;
using LegacyVariableGetLocalNode = VariableNode<VariableKind::LocalGet, NameForm::Legacy>;

// Runner bodies.
// Runner bodies. Global variables live in the graph's `GlobalVariables` resource
// (graph/debug_log.hpp), local ones in memory slot 0 of the node.
// `node_id` picks the node's remembered entry (`GlobalVariables::find_for`); 0 looks the name
// up.
Result<void> run_global_set(const HashedName& key, GraphRunContext& ctx, std::uint64_t node_id = 0);
Result<void> run_global_get(const HashedName& key, const PinDataType& type,
                            const SharedRegistry& registry, GraphRunContext& ctx,
                            std::uint64_t node_id = 0);
Result<void> run_local_set(GraphRunContext& ctx);
Result<void> run_local_get(const PinDataType& type, const SharedRegistry& registry,
                           GraphRunContext& ctx);

}  // namespace exec_graph_runner::builtin
