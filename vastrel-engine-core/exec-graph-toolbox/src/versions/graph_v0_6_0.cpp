#include "exec_graph_toolbox/versions/graph_v0_6_0.hpp"

#include <array>
#include <cmath>

namespace exec_graph_toolbox::versions::graph_v0_6_0 {

namespace {

constexpr std::array<UnitVariant<GraphType>, 3> kGraphTypes = {{
    {"generic", GraphType::Generic},
    {"world", GraphType::World},
    {"agent", GraphType::Agent},
}};

constexpr std::array<std::string_view, std::variant_size_v<Operation>> kOperationNames = {
    "SetGraphType",  "DefineType",       "DefineNode",   "UnDefineType", "UnDefineNode",
    "NodeAdd",       "NodeMove",         "NodeSetInput", "NodeReplace",  "NodeRemove",
    "ConnectionAdd", "ConnectionRemove", "CommentAdd",   "CommentEdit",  "CommentRemove"};

Error invalid_position() { return Error("invalid position"); }

Json sockets_to_value(const std::vector<Socket>& sockets) {
  Json out = Json::array();
  for (const auto& socket : sockets) out.push_back(to_json_value(socket));
  return out;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::string_view graph_type_name(GraphType type) {
  for (const auto& entry : kGraphTypes) {
    if (entry.value == type) return entry.name;
  }
  return "generic";
}

std::string_view operation_name(std::size_t index) {
  return index < kOperationNames.size() ? kOperationNames[index] : std::string_view();
}

// ---- Writers --------------------------------------------------------------------------

Result<Json> position_to_value(const Position& position) {
  if (!std::isfinite(position.x) || !std::isfinite(position.y)) return fail(invalid_position());
  return Json::array({position.x, position.y});
}

Json to_json_value(GraphType type) { return graph_type_name(type); }

Json to_json_value(const Socket& socket) {
  Json out = Json::object();
  out["id"] = socket.id;
  out["label"] = socket.label;
  if (socket.description) out["description"] = *socket.description;
  out["valueType"] = socket.value_type;
  if (socket.value) out["value"] = *socket.value;
  return out;
}

Result<Json> to_json_value(const Node& node) {
  auto position = position_to_value(node.position);
  if (!position) return fail(std::move(position.error()));
  Json out = Json::object();
  out["id"] = node.id;
  out["type"] = node.node_type;
  out["position"] = std::move(*position);
  out["inputs"] = sockets_to_value(node.inputs);
  out["outputs"] = sockets_to_value(node.outputs);
  return out;
}

Json to_json_value(const NodeReplace& replace) {
  Json out = Json::object();
  out["id"] = replace.id;
  out["type"] = replace.node_type;
  out["inputs"] = sockets_to_value(replace.inputs);
  out["outputs"] = sockets_to_value(replace.outputs);
  return out;
}

Json to_json_value(const Edge& edge) {
  Json out = Json::object();
  out["source"] = edge.source;
  out["sourceHandle"] = edge.source_handle;
  out["target"] = edge.target;
  out["targetHandle"] = edge.target_handle;
  return out;
}

Json to_json_value(const Comment& comment) {
  Json out = Json::object();
  out["id"] = comment.id;
  out["text"] = comment.text;
  out["nodes"] = comment.nodes;
  out["color"] = comment.color;
  return out;
}

Json to_json_value(const CommentEdit& edit) {
  Json out = Json::object();
  out["id"] = edit.id;
  out["text"] = optional_text(edit.text);
  out["color"] = optional_text(edit.color);
  return out;
}

Json to_json_value(const GraphMetadata& metadata) {
  Json out = Json::object();
  out["type"] = metadata.type;
  out["category"] = metadata.category;
  out["label"] = metadata.label;
  out["helpText"] = metadata.help_text;
  if (metadata.deprecated) out["deprecated"] = *metadata.deprecated;
  return out;
}

Json payload_to_value(const op::SetGraphType& o) { return to_json_value(o.graph_type); }
Json payload_to_value(const op::DefineType& o) { return versions::to_json_value(o.spec); }
Json payload_to_value(const op::DefineNode& o) { return node_spec_v0_6_0::to_json_value(o.spec); }
Json payload_to_value(const op::UnDefineType& o) { return o.name; }
Json payload_to_value(const op::UnDefineNode& o) { return o.name; }
Result<Json> payload_to_value(const op::NodeAdd& o) { return to_json_value(o.node); }
Result<Json> payload_to_value(const op::NodeMove& o) {
  auto position = position_to_value(o.position);
  if (!position) return fail(std::move(position.error()));
  Json out = Json::object();
  out["id"] = o.id;
  out["position"] = std::move(*position);
  return out;
}
Json payload_to_value(const op::NodeSetInput& o) {
  Json out = Json::object();
  out["id"] = o.id;
  out["socket"] = o.socket;
  out["value"] = o.value ? *o.value : Json(nullptr);
  return out;
}
Json payload_to_value(const op::NodeReplace& o) { return to_json_value(o.node); }
Json payload_to_value(const op::NodeRemove& o) { return o.id; }
Json payload_to_value(const op::ConnectionAdd& o) { return to_json_value(o.edge); }
Json payload_to_value(const op::ConnectionRemove& o) { return to_json_value(o.edge); }
Json payload_to_value(const op::CommentAdd& o) { return to_json_value(o.comment); }
Json payload_to_value(const op::CommentEdit& o) { return to_json_value(o.edit); }
Json payload_to_value(const op::CommentRemove& o) { return o.id; }

Result<Json> to_json_value(const Operation& operation) { return write_operation(operation); }

Result<Json> graph_document_to_value(const JsonGraph& document) {
  Json operations = Json::array();
  for (const auto& operation : document.operations) {
    auto value = to_json_value(operation);
    if (!value) return fail(std::move(value.error()));
    operations.push_back(std::move(*value));
  }
  Json out = Json::object();
  out["vastrelVersion"] = document.vastrel_version;
  if (document.metadata) out["metadata"] = to_json_value(*document.metadata);
  out["operations"] = std::move(operations);
  return out;
}

Result<std::string> graph_document_to_json(const JsonGraph& document) {
  auto value = graph_document_to_value(document);
  if (!value) return fail(std::move(value.error()));
  return write_json(*value);
}

}  // namespace exec_graph_toolbox::versions::graph_v0_6_0

namespace exec_graph_toolbox {

namespace g = versions::graph_v0_6_0;

Result<g::GraphType> JsonRead<g::GraphType>::read(Json& value) {
  return read_unit_enum<g::GraphType>(value,
                                      std::span<const UnitVariant<g::GraphType>>(g::kGraphTypes));
}

Result<g::Position> JsonRead<g::Position>::read(Json& value) {
  auto pair = read_json<std::pair<double, double>>(value);
  if (!pair) return fail(std::move(pair.error()));
  // The parse never yields one, but an out-of-range number could become infinite.
  if (!std::isfinite(pair->first) || !std::isfinite(pair->second)) {
    return fail(Error("invalid position"));
  }
  return g::Position{pair->first, pair->second};
}

Result<g::Socket> JsonRead<g::Socket>::read(Json& value) {
  using S = g::Socket;
  return read_record<S>(
      value, "Socket", required_field("id", &S::id), required_field("label", &S::label),
      optional_field("description", &S::description), required_field("valueType", &S::value_type),
      optional_field("value", &S::value));
}

Result<g::Node> JsonRead<g::Node>::read(Json& value) {
  using N = g::Node;
  return read_record<N>(
      value, "Node", required_field("id", &N::id), required_field("type", &N::node_type),
      required_field("position", &N::position), required_field("inputs", &N::inputs),
      required_field("outputs", &N::outputs));
}

Result<g::NodeReplace> JsonRead<g::NodeReplace>::read(Json& value) {
  using R = g::NodeReplace;
  return read_record<R>(value, "NodeReplace", required_field("id", &R::id),
                        required_field("type", &R::node_type), required_field("inputs", &R::inputs),
                        required_field("outputs", &R::outputs));
}

Result<g::Edge> JsonRead<g::Edge>::read(Json& value) {
  using E = g::Edge;
  return read_record<E>(value, "Edge", required_field("source", &E::source),
                        required_field("sourceHandle", &E::source_handle),
                        required_field("target", &E::target),
                        required_field("targetHandle", &E::target_handle));
}

Result<g::Comment> JsonRead<g::Comment>::read(Json& value) {
  using C = g::Comment;
  return read_record<C>(value, "Comment", required_field("id", &C::id),
                        required_field("text", &C::text), required_field("nodes", &C::nodes),
                        required_field("color", &C::color));
}

Result<g::CommentEdit> JsonRead<g::CommentEdit>::read(Json& value) {
  using C = g::CommentEdit;
  return read_record<C>(value, "CommentEdit", required_field("id", &C::id),
                        optional_field("text", &C::text), optional_field("color", &C::color));
}

Result<g::op::NodeMove> JsonRead<g::op::NodeMove>::read(Json& value) {
  using M = g::op::NodeMove;
  return read_record_object<M>(value, "NodeMove", required_field("id", &M::id),
                               required_field("position", &M::position));
}

Result<g::op::NodeSetInput> JsonRead<g::op::NodeSetInput>::read(Json& value) {
  using S = g::op::NodeSetInput;
  return read_record_object<S>(value, "NodeSetInput", required_field("id", &S::id),
                               required_field("socket", &S::socket),
                               optional_field("value", &S::value));
}

Result<g::Operation> JsonRead<g::Operation>::read(Json& value) {
  return g::read_operation<g::Operation>(value);
}

// "deprecated" is defaulted so that the array form may leave it off.
Result<g::GraphMetadata> JsonRead<g::GraphMetadata>::read(Json& value) {
  using M = g::GraphMetadata;
  return read_record<M>(
      value, "GraphMetadata", required_field("type", &M::type),
      required_field("category", &M::category), required_field("label", &M::label),
      required_field("helpText", &M::help_text), defaulted_field("deprecated", &M::deprecated));
}

Result<g::JsonGraph> JsonRead<g::JsonGraph>::read(Json& value) {
  using G = g::JsonGraph;
  return read_record<G>(value, "JsonGraph", required_field("vastrelVersion", &G::vastrel_version),
                        optional_field("metadata", &G::metadata),
                        required_field("operations", &G::operations));
}

}  // namespace exec_graph_toolbox
