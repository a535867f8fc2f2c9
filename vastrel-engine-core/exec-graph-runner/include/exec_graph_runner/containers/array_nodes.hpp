#pragma once
// The `array/` node types. Their element type is wildcard 0, resolved when a graph is
// built; each build finds the `ReflectArray` of the resolved array type once, under the
// registry's read lock, and its runner keeps only the operation it calls.
//
// Seventeen data nodes (one `ArrayNode<Kind>` each) and the flow node `array/for_each`,
// which loops by pushing a re-entry frame for itself before each run of its body.
//
// Build errors: "registry lock poisoned", "unknown type", "input is not an array"
// ("output is not an array" for `array/make`). Run errors: those of the run context and of
// the operations ("invalid type", "index out of bounds", "invalid element at index N").

#include <array>
#include <cstdint>
#include <string_view>

#include "exec_graph_runner/containers/array_type.hpp"
#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/node/run_context.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"

namespace exec_graph_runner::nodes::containers::array {

inline constexpr const char* kInputNotArray = "input is not an array";
inline constexpr const char* kOutputNotArray = "output is not an array";

enum class ArrayNodeKind : std::uint8_t {
  Make,
  Add,
  Append,
  Contains,
  Find,
  Get,
  Equals,
  Insert,
  IsEmpty,
  IsNotEmpty,
  IsValidIndex,
  Length,
  RemoveIndex,
  Remove,
  Reverse,
  Set,
  Swap,
};

// "array/make", "array/add", ...
std::string_view array_node_id(ArrayNodeKind kind);
// Description and pin documentation; no label (the catalogue sets "Make Array").
NodeType array_node_docs(ArrayNodeKind kind);
Signature array_node_signature(ArrayNodeKind kind, const Registry& registry);
Result<NodeInstance> build_array_node(ArrayNodeKind kind, BuildContext& context);

template <ArrayNodeKind Kind>
class ArrayNode final : public NodeDefOf<ArrayNode<Kind>> {
 public:
  static constexpr ArrayNodeKind kKind = Kind;
  static std::string_view id() { return array_node_id(Kind); }
  static NodeType docs() { return array_node_docs(Kind); }
  Signature signature(const Registry& registry) const override {
    return array_node_signature(Kind, registry);
  }
  Result<NodeInstance> build(BuildContext& context) const override {
    return build_array_node(Kind, context);
  }
};

using ArrayMakeNode = ArrayNode<ArrayNodeKind::Make>;
using ArrayAddNode = ArrayNode<ArrayNodeKind::Add>;
using ArrayAppendNode = ArrayNode<ArrayNodeKind::Append>;
using ArrayContainsNode = ArrayNode<ArrayNodeKind::Contains>;
using ArrayFindNode = ArrayNode<ArrayNodeKind::Find>;
using ArrayGetNode = ArrayNode<ArrayNodeKind::Get>;
using ArrayEqualsNode = ArrayNode<ArrayNodeKind::Equals>;
using ArrayInsertNode = ArrayNode<ArrayNodeKind::Insert>;
using ArrayIsEmptyNode = ArrayNode<ArrayNodeKind::IsEmpty>;
using ArrayIsNotEmptyNode = ArrayNode<ArrayNodeKind::IsNotEmpty>;
using ArrayIsValidIndexNode = ArrayNode<ArrayNodeKind::IsValidIndex>;
using ArrayLengthNode = ArrayNode<ArrayNodeKind::Length>;
using ArrayRemoveIndexNode = ArrayNode<ArrayNodeKind::RemoveIndex>;
using ArrayRemoveNode = ArrayNode<ArrayNodeKind::Remove>;
using ArrayReverseNode = ArrayNode<ArrayNodeKind::Reverse>;
using ArraySetNode = ArrayNode<ArrayNodeKind::Set>;
using ArraySwapNode = ArrayNode<ArrayNodeKind::Swap>;

// ---- array/for_each ----

// Memory slot 0 holds the next index while the loop is under way. "Break" stores this
// marker instead: the pending re-entry of the loop then finds no element left and
// continues with "Completed", so the loop neither runs the remaining indices nor restarts.
inline constexpr std::int64_t kForEachBroken = INT64_MAX;

// Description and pin documentation; no label (the catalogue sets "For Each Loop").
NodeType array_for_each_docs();

class ArrayForEachNode final : public NodeDefOf<ArrayForEachNode> {
 public:
  static std::string_view id() { return "array/for_each"; }
  static NodeType docs() { return array_for_each_docs(); }
  Signature signature(const Registry& registry) const override;
  // One private memory slot.
  Result<NodeInstance> build(BuildContext& context) const override;
};

}  // namespace exec_graph_runner::nodes::containers::array
