#pragma once
// Graph documents of format 0.5.0: a list of edit operations like the current format, except
// that DefineNode carries a node specification of the older (0.4.0) schema and the header has
// no deprecation note. Also the step that turns such a document into a 0.6.0 one.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/versions/graph_v0_3_0.hpp"
#include "exec_graph_toolbox/versions/graph_v0_6_0.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_4_0.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_6_0.hpp"

namespace exec_graph_toolbox::versions::graph_v0_5_0 {

namespace g6 = graph_v0_6_0;
using GraphMetadata = graph_v0_3_0::GraphMetadata;

namespace op {
struct DefineNode {
  node_spec_v0_4_0::NodeSpec spec;
  bool operator==(const DefineNode&) const = default;
};
}  // namespace op

// Same alternatives, order and payloads as the current operation but for DefineNode.
using Operation = std::variant<g6::op::SetGraphType, g6::op::DefineType, op::DefineNode,
                               g6::op::UnDefineType, g6::op::UnDefineNode, g6::op::NodeAdd,
                               g6::op::NodeMove, g6::op::NodeSetInput, g6::op::NodeReplace,
                               g6::op::NodeRemove, g6::op::ConnectionAdd, g6::op::ConnectionRemove,
                               g6::op::CommentAdd, g6::op::CommentEdit, g6::op::CommentRemove>;

struct JsonGraph {
  std::string vastrel_version;  // "vastrelVersion"
  std::optional<GraphMetadata> metadata;
  std::vector<Operation> operations;
  bool operator==(const JsonGraph&) const = default;
};

Result<Json> write_graph_v0_5(const JsonGraph& document);

// Older pin and node specifications in the current schema: an empty help text becomes none,
// the one wildcard type and every trait land on wildcard number 0.
node_spec_v0_6_0::PinSpec convert_pin_spec_v0_4_0(node_spec_v0_4_0::PinSpec pin);
node_spec_v0_6_0::NodeSpec convert_node_spec_v0_4_0(node_spec_v0_4_0::NodeSpec spec);

g6::Operation migrate_operation_v0_5_0(Operation operation);
// Never fails.
g6::JsonGraph migrate_to_v0_6_0(JsonGraph document);

}  // namespace exec_graph_toolbox::versions::graph_v0_5_0

namespace exec_graph_toolbox {

template <>
struct JsonRead<versions::graph_v0_5_0::Operation> {
  static Result<versions::graph_v0_5_0::Operation> read(Json& value);
};
template <>
struct JsonRead<versions::graph_v0_5_0::JsonGraph> {
  static Result<versions::graph_v0_5_0::JsonGraph> read(Json& value);
};

}  // namespace exec_graph_toolbox
