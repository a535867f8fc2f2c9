#pragma once
// The `option/` node types: make, test and unwrap optional values of the element type bound
// to wildcard 0. Each build finds the `ReflectOption` of the resolved option type once,
// under the registry's read lock; the runner keeps only the operation it calls.
//
// Build errors: "registry lock poisoned", "unknown type", "input is not an option"
// ("output is not an option" for the two make nodes). Run errors: those of the run context
// and of the operations ("invalid type", "attempted to unwrap None").

#include <cstdint>
#include <string_view>

#include "exec_graph_runner/containers/option_type.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_runner::nodes::containers::option {

inline constexpr const char* kInputNotOption = "input is not an option";
inline constexpr const char* kOutputNotOption = "output is not an option";

enum class OptionNodeKind : std::uint8_t {
  MakeSome,
  MakeNone,
  IsSome,
  IsNone,
  UnwrapOr,
  UnwrapOrError,
};

// "option/make_some", ...
std::string_view option_node_id(OptionNodeKind kind);
// Description and pin names (empty pin descriptions); default labels.
NodeType option_node_docs(OptionNodeKind kind);
Signature option_node_signature(OptionNodeKind kind, const Registry& registry);
Result<NodeInstance> build_option_node(OptionNodeKind kind, BuildContext& context);

template <OptionNodeKind Kind>
class OptionNode final : public NodeDefOf<OptionNode<Kind>> {
 public:
  static constexpr OptionNodeKind kKind = Kind;
  static std::string_view id() { return option_node_id(Kind); }
  static NodeType docs() { return option_node_docs(Kind); }
  Signature signature(const Registry& registry) const override {
    return option_node_signature(Kind, registry);
  }
  Result<NodeInstance> build(BuildContext& context) const override {
    return build_option_node(Kind, context);
  }
};

using OptionMakeSomeNode = OptionNode<OptionNodeKind::MakeSome>;
using OptionMakeNoneNode = OptionNode<OptionNodeKind::MakeNone>;
using OptionIsSomeNode = OptionNode<OptionNodeKind::IsSome>;
using OptionIsNoneNode = OptionNode<OptionNodeKind::IsNone>;
using OptionUnwrapOrNode = OptionNode<OptionNodeKind::UnwrapOr>;
using OptionUnwrapOrErrorNode = OptionNode<OptionNodeKind::UnwrapOrError>;

}  // namespace exec_graph_runner::nodes::containers::option
