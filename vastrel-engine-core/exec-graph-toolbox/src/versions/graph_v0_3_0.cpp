#include "exec_graph_toolbox/versions/graph_v0_3_0.hpp"

namespace exec_graph_toolbox::versions::graph_v0_3_0 {

namespace {
Json sockets_to_value(const std::vector<SocketSpec>& sockets) {
  Json out = Json::array();
  for (const auto& socket : sockets) out.push_back(to_json_value(socket));
  return out;
}
}  // namespace

Json to_json_value(const GraphMetadata& metadata) {
  Json out = Json::object();
  out["type"] = metadata.type;
  out["category"] = metadata.category;
  out["label"] = metadata.label;
  out["helpText"] = metadata.help_text;
  return out;
}

Json to_json_value(const SocketSpec& socket) {
  Json out = Json::object();
  out["name"] = socket.name;
  out["valueType"] = socket.value_type;
  return out;
}

Json to_json_value(const NodeSpec& spec) {
  Json out = Json::object();
  if (spec.inputs) out["inputs"] = sockets_to_value(*spec.inputs);
  if (spec.outputs) out["outputs"] = sockets_to_value(*spec.outputs);
  return out;
}

Json to_json_value(const NodeMetadata& metadata) {
  Json out = Json::object();
  out["positionX"] = metadata.position_x;
  out["positionY"] = metadata.position_y;
  return out;
}

Json to_json_value(const Parameter& parameter) {
  Json out = Json::object();
  if (const auto* link = std::get_if<Link>(&parameter)) {
    Json target = Json::object();
    target["nodeId"] = link->node_id;
    target["socket"] = link->socket;
    out["link"] = std::move(target);
  } else {
    out["value"] = std::get<Value>(parameter).value;
  }
  return out;
}

Json to_json_value(const Flow& flow) {
  Json out = Json::object();
  out["nodeId"] = flow.node_id;
  out["socket"] = flow.socket;
  return out;
}

Json to_json_value(const Node& node) {
  Json out = Json::object();
  out["id"] = node.id;
  out["type"] = node.node_type;
  out["spec"] = to_json_value(node.spec);
  out["metadata"] = to_json_value(node.metadata);
  if (node.configuration) {
    out["configuration"] =
        ordered_map_to_value(*node.configuration, [](const Json& v) { return v; });
  }
  if (node.parameters) {
    out["parameters"] =
        ordered_map_to_value(*node.parameters, [](const Parameter& p) { return to_json_value(p); });
  }
  if (node.flows) {
    out["flows"] =
        ordered_map_to_value(*node.flows, [](const Flow& f) { return to_json_value(f); });
  }
  return out;
}

Result<Json> write_graph_v0_3(const JsonGraph& document) {
  Json out = Json::object();
  if (document.vastrel_version) out["vastrelVersion"] = *document.vastrel_version;
  if (document.metadata) out["metadata"] = to_json_value(*document.metadata);
  Json nodes = Json::array();
  for (const auto& node : document.nodes) nodes.push_back(to_json_value(node));
  out["nodes"] = std::move(nodes);
  return out;
}

}  // namespace exec_graph_toolbox::versions::graph_v0_3_0

namespace exec_graph_toolbox {

namespace g3 = versions::graph_v0_3_0;

Result<g3::GraphMetadata> JsonRead<g3::GraphMetadata>::read(Json& value) {
  using M = g3::GraphMetadata;
  return read_record<M>(value, "GraphMetadata", required_field("type", &M::type),
                        required_field("category", &M::category),
                        required_field("label", &M::label),
                        required_field("helpText", &M::help_text));
}

Result<g3::SocketSpec> JsonRead<g3::SocketSpec>::read(Json& value) {
  using S = g3::SocketSpec;
  return read_record<S>(value, "SocketSpec", required_field("name", &S::name),
                        required_field("valueType", &S::value_type));
}

Result<g3::NodeSpec> JsonRead<g3::NodeSpec>::read(Json& value) {
  using S = g3::NodeSpec;
  return read_record<S>(value, "NodeSpec", optional_field("inputs", &S::inputs),
                        optional_field("outputs", &S::outputs));
}

Result<g3::NodeMetadata> JsonRead<g3::NodeMetadata>::read(Json& value) {
  using M = g3::NodeMetadata;
  return read_record<M>(value, "NodeMetadata", required_field("positionX", &M::position_x),
                        required_field("positionY", &M::position_y));
}

Result<g3::Link> JsonRead<g3::Link>::read(Json& value) {
  using L = g3::Link;
  // The link payload is a struct variant: object form only.
  return read_record_object<L>(value, "Link", required_field("nodeId", &L::node_id),
                               required_field("socket", &L::socket));
}

Result<g3::Parameter> JsonRead<g3::Parameter>::read(Json& value) {
  static const std::vector<EnumCase<g3::Parameter>> cases = {
      struct_case<g3::Parameter, g3::Link>(
          "link", [](g3::Link link) { return g3::Parameter(std::move(link)); }),
      newtype_case<g3::Parameter, Json>(
          "value", [](Json v) { return g3::Parameter(g3::Value{std::move(v)}); }),
  };
  return read_enum<g3::Parameter>(value, cases);
}

Result<g3::Flow> JsonRead<g3::Flow>::read(Json& value) {
  using F = g3::Flow;
  return read_record<F>(value, "Flow", required_field("nodeId", &F::node_id),
                        required_field("socket", &F::socket));
}

Result<g3::Node> JsonRead<g3::Node>::read(Json& value) {
  using N = g3::Node;
  return read_record<N>(
      value, "Node", required_field("id", &N::id), required_field("type", &N::node_type),
      required_field("spec", &N::spec), required_field("metadata", &N::metadata),
      optional_field("configuration", &N::configuration),
      optional_field("parameters", &N::parameters), optional_field("flows", &N::flows));
}

Result<g3::JsonGraph> JsonRead<g3::JsonGraph>::read(Json& value) {
  using G = g3::JsonGraph;
  return read_record<G>(value, "JsonGraph", optional_field("vastrelVersion", &G::vastrel_version),
                        optional_field("metadata", &G::metadata),
                        required_field("nodes", &G::nodes));
}

}  // namespace exec_graph_toolbox
