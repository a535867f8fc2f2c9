#pragma once
// Make and break nodes of user-defined structure types ("struct/<name>/make",
// "struct/<name>/break"): the make node assembles a dynamic structure from one input per
// field, the break node hands out one output per field of any structure value. (The make
// and break nodes of program value types come with the data type registration.)
//
// `install_custom_type_nodes` puts the node factories of the custom type nodes (structures,
// enumerations, bit masks) into a registry's user type support.

#include <string>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_runner::builtin {

inline constexpr const char* kExpectedStruct = "expected struct";
inline constexpr const char* kFieldNotFound = "field not found";

// What both structure nodes hold.
struct StructNodeInfo {
  std::string type_name;
  PinDataType own_type;  // Concrete {id, Single}
  StructFields fields;
};

class DynamicStructMakeNode final : public NodeDefOf<DynamicStructMakeNode> {
 public:
  explicit DynamicStructMakeNode(StructNodeInfo info) : info_(std::move(info)) {}
  const StructNodeInfo& info() const { return info_; }
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;

 private:
  StructNodeInfo info_;
};

class StructBreakNode final : public NodeDefOf<StructBreakNode> {
 public:
  explicit StructBreakNode(StructNodeInfo info) : info_(std::move(info)) {}
  const StructNodeInfo& info() const { return info_; }
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;

 private:
  StructNodeInfo info_;
};

NodeType struct_make_docs(const StructNodeInfo& info);
NodeType struct_break_docs(const StructNodeInfo& info);

// Inputs in field order become the fields of a new dynamic structure (no represented type).
Result<void> run_dynamic_struct_make(const StructFields& fields, RunContext& ctx);
// Every field is looked up first ("expected struct", "field not found"); only then are the
// outputs written, in field order.
Result<void> run_struct_break(const StructFields& fields, RunContext& ctx);

// Sets the struct make/break, enum switch and bit-mask make/break factories of `support`.
void install_custom_type_nodes(UserTypeSupport& support);

}  // namespace exec_graph_runner::builtin
