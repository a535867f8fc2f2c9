#pragma once
// Nodes of enumeration types defined at run time: one "enum/<name>/switch" per type, and
// "enum/from_int" / "enum/to_int" for every type that implements the graph trait "Enum".

#include <string>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"
#include "exec_graph_runner/values/enum_value.hpp"

namespace exec_graph_runner::builtin {

inline constexpr const char* kExpectedEnum = "expected enum";
inline constexpr const char* kMissingTraitRegistration = "missing trait registration";

// Continues on the outflow of the variant whose value the input holds.
class EnumSwitchNode final : public NodeDefOf<EnumSwitchNode> {
 public:
  EnumSwitchNode(std::string type_name, PinDataType own_type, EnumVariants variants)
      : type_name_(std::move(type_name)), own_type_(own_type), variants_(std::move(variants)) {}

  const std::string& type_name() const { return type_name_; }
  const EnumVariants& variants() const { return variants_; }
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;

 private:
  std::string type_name_;
  PinDataType own_type_;
  EnumVariants variants_;
};

// "Int" (i64) -> "Enum": the low 32 bits, whether or not a variant has that value.
class EnumFromIntNode final : public NodeDefOf<EnumFromIntNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

// "Enum" -> "Int": the value widened without sign.
class EnumToIntNode final : public NodeDefOf<EnumToIntNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

NodeType enum_switch_docs(const EnumSwitchNode& node);
NodeType enum_from_int_docs();
NodeType enum_to_int_docs();

// Runner bodies.
Result<void> run_enum_switch(const EnumVariants& variants, RunContext& ctx);
Result<void> run_enum_from_int(const EnumVariants& variants, RunContext& ctx);
Result<void> run_enum_to_int(RunContext& ctx);

// The signature pin of the 64-bit integer type and the registered name of a marker trait,
// shared with the bit-mask nodes.
namespace custom_detail {
PinDataType i64_type(const Registry& registry);
PinDataType bool_type(const Registry& registry);
std::string marker_trait_name(const Registry& registry, const GraphTraitId& trait);
// The definition list of a concrete single type of the wanted kind, else none.
const EnumVariants* enumeration_of(const Registry& registry, const PinDataType& type);
const EnumVariants* bitmask_of(const Registry& registry, const PinDataType& type);
}  // namespace custom_detail

}  // namespace exec_graph_runner::builtin
