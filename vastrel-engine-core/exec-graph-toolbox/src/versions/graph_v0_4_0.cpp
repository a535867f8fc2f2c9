#include "exec_graph_toolbox/versions/graph_v0_4_0.hpp"

#include <cmath>

namespace exec_graph_toolbox::versions::graph_v0_4_0 {

namespace {
Json position_value(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json sockets_to_value(const std::vector<Socket>& sockets) {
  Json out = Json::array();
  for (const auto& socket : sockets) out.push_back(to_json_value(socket));
  return out;
}
}  // namespace

Json to_json_value(const NodeMetadata& metadata) {
  Json out = Json::object();
  out["positionX"] = position_value(metadata.position_x);
  out["positionY"] = position_value(metadata.position_y);
  return out;
}

Json to_json_value(const Socket& socket) {
  Json out = Json::object();
  out["id"] = socket.id;
  out["label"] = socket.label;
  out["valueType"] = socket.value_type;
  if (socket.value) out["value"] = *socket.value;
  return out;
}

Json to_json_value(const Node& node) {
  Json out = Json::object();
  out["id"] = node.id;
  out["spec"] = node_spec_v0_4_0::to_json_value(node.spec);
  out["metadata"] = to_json_value(node.metadata);
  out["inputs"] = sockets_to_value(node.inputs);
  out["outputs"] = sockets_to_value(node.outputs);
  if (node.configuration) {
    out["configuration"] =
        ordered_map_to_value(*node.configuration, [](const Json& v) { return v; });
  }
  return out;
}

Result<Json> write_graph_v0_4(const JsonGraph& document) {
  Json out = Json::object();
  out["vastrelVersion"] = document.vastrel_version;
  if (document.metadata) out["metadata"] = graph_v0_3_0::to_json_value(*document.metadata);
  Json nodes = Json::array();
  for (const auto& node : document.nodes) nodes.push_back(to_json_value(node));
  out["nodes"] = std::move(nodes);
  Json edges = Json::array();
  for (const auto& edge : document.edges) edges.push_back(graph_v0_6_0::to_json_value(edge));
  out["edges"] = std::move(edges);
  if (document.comments) out["comments"] = *document.comments;
  return out;
}

}  // namespace exec_graph_toolbox::versions::graph_v0_4_0

namespace exec_graph_toolbox {

namespace g4 = versions::graph_v0_4_0;

Result<g4::NodeMetadata> JsonRead<g4::NodeMetadata>::read(Json& value) {
  using M = g4::NodeMetadata;
  return read_record<M>(value, "NodeMetadata", required_field("positionX", &M::position_x),
                        required_field("positionY", &M::position_y));
}

Result<g4::Socket> JsonRead<g4::Socket>::read(Json& value) {
  using S = g4::Socket;
  return read_record<S>(
      value, "Socket", required_field("id", &S::id), required_field("label", &S::label),
      required_field("valueType", &S::value_type), optional_field("value", &S::value));
}

Result<g4::Node> JsonRead<g4::Node>::read(Json& value) {
  using N = g4::Node;
  return read_record<N>(
      value, "Node", required_field("id", &N::id), required_field("spec", &N::spec),
      required_field("metadata", &N::metadata), required_field("inputs", &N::inputs),
      required_field("outputs", &N::outputs), optional_field("configuration", &N::configuration));
}

Result<g4::JsonGraph> JsonRead<g4::JsonGraph>::read(Json& value) {
  using G = g4::JsonGraph;
  return read_record<G>(value, "JsonGraph", required_field("vastrelVersion", &G::vastrel_version),
                        optional_field("metadata", &G::metadata),
                        required_field("nodes", &G::nodes), required_field("edges", &G::edges),
                        optional_field("comments", &G::comments));
}

Result<g4::UserDefinedSocket> JsonRead<g4::UserDefinedSocket>::read(Json& value) {
  using S = g4::UserDefinedSocket;
  return read_record<S>(value, "UserDefinedSocket", required_field("name", &S::name),
                        required_field("valueType", &S::value_type),
                        optional_field("helpText", &S::help_text));
}

}  // namespace exec_graph_toolbox
