#pragma once
// The graph document of format 0.6.0 and the edit operations it lists.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/versions/data_type_spec.hpp"
#include "exec_graph_toolbox/versions/node_spec_v0_6_0.hpp"

namespace exec_graph_toolbox::versions::graph_v0_6_0 {

using DataTypeSpec = versions::DataTypeSpec;
using NodeSpec = node_spec_v0_6_0::NodeSpec;

inline constexpr const char* kVersion = "0.6.0";

enum class GraphType : std::uint8_t { Generic, World, Agent };

struct Position {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Position&) const = default;
};

struct Socket {
  std::string id;
  std::string label;
  std::optional<std::string> description;
  std::string value_type;     // "valueType"
  std::optional<Json> value;  // never holds null
  bool operator==(const Socket&) const = default;
};

struct Node {
  std::string id;
  std::string node_type;  // "type"
  Position position;
  std::vector<Socket> inputs;
  std::vector<Socket> outputs;
  bool operator==(const Node&) const = default;
};

struct NodeReplace {
  std::string id;
  std::string node_type;  // "type"
  std::vector<Socket> inputs;
  std::vector<Socket> outputs;
  bool operator==(const NodeReplace&) const = default;
};

struct Edge {
  std::string source;
  std::string source_handle;  // "sourceHandle"
  std::string target;
  std::string target_handle;  // "targetHandle"
  bool operator==(const Edge&) const = default;
};

struct Comment {
  std::string id;
  std::string text;
  std::vector<std::string> nodes;
  std::string color;  // free text
  bool operator==(const Comment&) const = default;
};

struct CommentEdit {
  std::string id;
  std::optional<std::string> text;
  std::optional<std::string> color;
  bool operator==(const CommentEdit&) const = default;
};

// One alternative per operation kind, named after its JSON key.
namespace op {
struct SetGraphType {
  GraphType graph_type = GraphType::Generic;
  bool operator==(const SetGraphType&) const = default;
};
struct DefineType {
  DataTypeSpec spec;
  bool operator==(const DefineType&) const = default;
};
struct DefineNode {
  NodeSpec spec;
  bool operator==(const DefineNode&) const = default;
};
struct UnDefineType {
  std::string name;
  bool operator==(const UnDefineType&) const = default;
};
struct UnDefineNode {
  std::string name;
  bool operator==(const UnDefineNode&) const = default;
};
struct NodeAdd {
  Node node;
  bool operator==(const NodeAdd&) const = default;
};
struct NodeMove {
  std::string id;
  Position position;
  bool operator==(const NodeMove&) const = default;
};
struct NodeSetInput {
  std::string id;
  std::string socket;
  std::optional<Json> value;  // never holds null
  bool operator==(const NodeSetInput&) const = default;
};
struct NodeReplace {
  graph_v0_6_0::NodeReplace node;
  bool operator==(const NodeReplace&) const = default;
};
struct NodeRemove {
  std::string id;
  bool operator==(const NodeRemove&) const = default;
};
struct ConnectionAdd {
  Edge edge;
  bool operator==(const ConnectionAdd&) const = default;
};
struct ConnectionRemove {
  Edge edge;
  bool operator==(const ConnectionRemove&) const = default;
};
struct CommentAdd {
  Comment comment;
  bool operator==(const CommentAdd&) const = default;
};
struct CommentEdit {
  graph_v0_6_0::CommentEdit edit;
  bool operator==(const CommentEdit&) const = default;
};
struct CommentRemove {
  std::string id;
  bool operator==(const CommentRemove&) const = default;
};
}  // namespace op

// The variant index is the operation's index in the format (SetGraphType 0 .. CommentRemove 14).
using Operation =
    std::variant<op::SetGraphType, op::DefineType, op::DefineNode, op::UnDefineType,
                 op::UnDefineNode, op::NodeAdd, op::NodeMove, op::NodeSetInput, op::NodeReplace,
                 op::NodeRemove, op::ConnectionAdd, op::ConnectionRemove, op::CommentAdd,
                 op::CommentEdit, op::CommentRemove>;
using JsonGraphOperation = Operation;

struct GraphMetadata {
  std::string type;  // free text, not a GraphType
  std::string category;
  std::string label;
  std::string help_text;  // "helpText"
  std::optional<std::string> deprecated;
  bool operator==(const GraphMetadata&) const = default;
};

struct JsonGraph {
  std::string vastrel_version = kVersion;  // "vastrelVersion"
  std::optional<GraphMetadata> metadata;
  std::vector<Operation> operations;
  bool operator==(const JsonGraph&) const = default;
};

std::string_view graph_type_name(GraphType type);
// The JSON key of the operation with this variant index, e.g. 5 gives "NodeAdd".
std::string_view operation_name(std::size_t index);
inline std::string_view operation_name(const Operation& operation) {
  return operation_name(operation.index());
}

// ---- Writers ----------------------------------------------------------------------------
// Keys in declaration order. Absent optional fields of a `Socket` are left out; those of the
// `NodeSetInput` and `CommentEdit` payloads are written as null. A position that is not
// finite fails with "invalid position" (the text writer would turn it into null).

Result<Json> position_to_value(const Position& position);
Json to_json_value(GraphType type);
Json to_json_value(const Socket& socket);
Result<Json> to_json_value(const Node& node);
Json to_json_value(const NodeReplace& replace);
Json to_json_value(const Edge& edge);
Json to_json_value(const Comment& comment);
Json to_json_value(const CommentEdit& edit);
Json to_json_value(const GraphMetadata& metadata);

// Payload of each operation kind (the value under its single key).
Json payload_to_value(const op::SetGraphType& o);
Json payload_to_value(const op::DefineType& o);
Json payload_to_value(const op::DefineNode& o);
Json payload_to_value(const op::UnDefineType& o);
Json payload_to_value(const op::UnDefineNode& o);
Result<Json> payload_to_value(const op::NodeAdd& o);
Result<Json> payload_to_value(const op::NodeMove& o);
Json payload_to_value(const op::NodeSetInput& o);
Json payload_to_value(const op::NodeReplace& o);
Json payload_to_value(const op::NodeRemove& o);
Json payload_to_value(const op::ConnectionAdd& o);
Json payload_to_value(const op::ConnectionRemove& o);
Json payload_to_value(const op::CommentAdd& o);
Json payload_to_value(const op::CommentEdit& o);
Json payload_to_value(const op::CommentRemove& o);
// Any other `DefineNode`-like alternative (an older specification form found by ADL).
template <class D>
Json payload_to_value(const D& o) {
  return to_json_value(o.spec);
}

// Writes any operation union laid out as `Operation` (the 0.5.0 form differs only in its
// DefineNode alternative): {"<name>": payload}.
template <class OperationT>
Result<Json> write_operation(const OperationT& operation) {
  std::string_view name = operation_name(operation.index());
  return std::visit(
      [name](const auto& o) -> Result<Json> {
        Result<Json> payload = payload_to_value(o);
        if (!payload) return fail(std::move(payload.error()));
        Json out = Json::object();
        out[std::string(name)] = std::move(*payload);
        return out;
      },
      operation);
}

Result<Json> to_json_value(const Operation& operation);

// The document as a JSON value: "vastrelVersion", "metadata" (only when present),
// "operations".
Result<Json> graph_document_to_value(const JsonGraph& document);
// The same, written as compact text.
Result<std::string> graph_document_to_json(const JsonGraph& document);

// ---- Readers ----------------------------------------------------------------------------

// Reads any operation union laid out as `Operation`; the DefineNode alternative (index 2)
// must hold its specification in a member `spec` that has a reader.
template <class OperationT>
Result<OperationT> read_operation(Json& value);

}  // namespace exec_graph_toolbox::versions::graph_v0_6_0

namespace exec_graph_toolbox {

#define EXEC_GRAPH_TOOLBOX_V06_READER(T)                        \
  template <>                                                   \
  struct JsonRead<versions::graph_v0_6_0::T> {                  \
    static Result<versions::graph_v0_6_0::T> read(Json& value); \
  };
EXEC_GRAPH_TOOLBOX_V06_READER(GraphType)
EXEC_GRAPH_TOOLBOX_V06_READER(Position)
EXEC_GRAPH_TOOLBOX_V06_READER(Socket)
EXEC_GRAPH_TOOLBOX_V06_READER(Node)
EXEC_GRAPH_TOOLBOX_V06_READER(NodeReplace)
EXEC_GRAPH_TOOLBOX_V06_READER(Edge)
EXEC_GRAPH_TOOLBOX_V06_READER(Comment)
EXEC_GRAPH_TOOLBOX_V06_READER(CommentEdit)
EXEC_GRAPH_TOOLBOX_V06_READER(op::NodeMove)
EXEC_GRAPH_TOOLBOX_V06_READER(op::NodeSetInput)
EXEC_GRAPH_TOOLBOX_V06_READER(Operation)
EXEC_GRAPH_TOOLBOX_V06_READER(GraphMetadata)
EXEC_GRAPH_TOOLBOX_V06_READER(JsonGraph)
#undef EXEC_GRAPH_TOOLBOX_V06_READER

}  // namespace exec_graph_toolbox

namespace exec_graph_toolbox::versions::graph_v0_6_0 {

template <class OperationT>
Result<OperationT> read_operation(Json& value) {
  using DefineNodeOp = std::variant_alternative_t<2, OperationT>;
  using Spec = decltype(DefineNodeOp::spec);
  auto wrap = [](auto payload) { return OperationT(std::move(payload)); };
  static const std::vector<EnumCase<OperationT>> cases = {
      newtype_case<OperationT, GraphType>(
          "SetGraphType", [wrap](GraphType t) { return wrap(op::SetGraphType{t}); }),
      newtype_case<OperationT, DataTypeSpec>(
          "DefineType", [wrap](DataTypeSpec s) { return wrap(op::DefineType{std::move(s)}); }),
      newtype_case<OperationT, Spec>("DefineNode",
                                     [wrap](Spec s) { return wrap(DefineNodeOp{std::move(s)}); }),
      newtype_case<OperationT, std::string>(
          "UnDefineType", [wrap](std::string n) { return wrap(op::UnDefineType{std::move(n)}); }),
      newtype_case<OperationT, std::string>(
          "UnDefineNode", [wrap](std::string n) { return wrap(op::UnDefineNode{std::move(n)}); }),
      newtype_case<OperationT, Node>("NodeAdd",
                                     [wrap](Node n) { return wrap(op::NodeAdd{std::move(n)}); }),
      struct_case<OperationT, op::NodeMove>("NodeMove",
                                            [wrap](op::NodeMove m) { return wrap(std::move(m)); }),
      struct_case<OperationT, op::NodeSetInput>(
          "NodeSetInput", [wrap](op::NodeSetInput s) { return wrap(std::move(s)); }),
      newtype_case<OperationT, NodeReplace>(
          "NodeReplace", [wrap](NodeReplace r) { return wrap(op::NodeReplace{std::move(r)}); }),
      newtype_case<OperationT, std::string>(
          "NodeRemove", [wrap](std::string id) { return wrap(op::NodeRemove{std::move(id)}); }),
      newtype_case<OperationT, Edge>(
          "ConnectionAdd", [wrap](Edge e) { return wrap(op::ConnectionAdd{std::move(e)}); }),
      newtype_case<OperationT, Edge>(
          "ConnectionRemove", [wrap](Edge e) { return wrap(op::ConnectionRemove{std::move(e)}); }),
      newtype_case<OperationT, Comment>(
          "CommentAdd", [wrap](Comment c) { return wrap(op::CommentAdd{std::move(c)}); }),
      newtype_case<OperationT, CommentEdit>(
          "CommentEdit", [wrap](CommentEdit e) { return wrap(op::CommentEdit{std::move(e)}); }),
      newtype_case<OperationT, std::string>(
          "CommentRemove",
          [wrap](std::string id) { return wrap(op::CommentRemove{std::move(id)}); }),
  };
  return read_enum<OperationT>(value, cases);
}

}  // namespace exec_graph_toolbox::versions::graph_v0_6_0
