#pragma once
// Nodes of bit-mask types defined at run time: "bitmask/<name>/make" and
// "bitmask/<name>/break" per type, and "bitmask/from_int" / "bitmask/to_int" for every type
// that implements the graph trait "Bitmask".

#include <string>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"
#include "exec_graph_runner/values/enum_value.hpp"

namespace exec_graph_runner::builtin {

// One boolean input per flag -> the value with the bits of every true flag.
class BitmaskMakeNode final : public NodeDefOf<BitmaskMakeNode> {
 public:
  BitmaskMakeNode(std::string type_name, PinDataType own_type, EnumVariants flags)
      : type_name_(std::move(type_name)), own_type_(own_type), flags_(std::move(flags)) {}
  const std::string& type_name() const { return type_name_; }
  const EnumVariants& flags() const { return flags_; }
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;

 private:
  std::string type_name_;
  PinDataType own_type_;
  EnumVariants flags_;
};

// The value -> one boolean output per flag: whether all of the flag's bits are set.
class BitmaskBreakNode final : public NodeDefOf<BitmaskBreakNode> {
 public:
  BitmaskBreakNode(std::string type_name, PinDataType own_type, EnumVariants flags)
      : type_name_(std::move(type_name)), own_type_(own_type), flags_(std::move(flags)) {}
  const std::string& type_name() const { return type_name_; }
  const EnumVariants& flags() const { return flags_; }
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;

 private:
  std::string type_name_;
  PinDataType own_type_;
  EnumVariants flags_;
};

class BitmaskFromIntNode final : public NodeDefOf<BitmaskFromIntNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

class BitmaskToIntNode final : public NodeDefOf<BitmaskToIntNode> {
 public:
  Signature signature(const Registry& registry) const override;
  Result<NodeInstance> build(BuildContext& context) const override;
};

NodeType bitmask_make_docs(const BitmaskMakeNode& node);
NodeType bitmask_break_docs(const BitmaskBreakNode& node);
NodeType bitmask_from_int_docs();
NodeType bitmask_to_int_docs();

Result<void> run_bitmask_make(const EnumVariants& flags, RunContext& ctx);
Result<void> run_bitmask_break(const EnumVariants& flags, RunContext& ctx);
Result<void> run_bitmask_from_int(const EnumVariants& flags, RunContext& ctx);
Result<void> run_bitmask_to_int(RunContext& ctx);

}  // namespace exec_graph_runner::builtin
