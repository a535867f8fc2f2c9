#include "exec_graph_toolbox/versions/node_spec_v0_4_0.hpp"

namespace exec_graph_toolbox::versions::node_spec_v0_4_0 {

Json to_json_value(const PinType& pin_type) {
  struct Visitor {
    Json operator()(const pin_type::Flow&) const { return "flow"; }
    Json operator()(const pin_type::Data& data) const {
      Json out = Json::object();
      out["data"] = data.name;
      return out;
    }
    Json operator()(const pin_type::Wildcard&) const { return "wildcard"; }
    Json operator()(const pin_type::UserDefined&) const { return "user_defined"; }
    Json operator()(const pin_type::UserDefinedOrFlow&) const { return "user_defined_or_flow"; }
  };
  return std::visit(Visitor{}, pin_type);
}

Json to_json_value(const PinSpec& pin) {
  Json out = Json::object();
  out["label"] = pin.label;
  out["helpText"] = pin.description;
  out["type"] = to_json_value(pin.pin_type);
  out["container"] = node_spec_v0_6_0::pin_container_name(pin.container);
  out["count"] = node_spec_v0_6_0::pin_count_name(pin.count);
  out["isConst"] = pin.is_const;
  return out;
}

namespace {
Json pins_to_value(const std::vector<PinSpec>& pins) {
  Json out = Json::array();
  for (const auto& pin : pins) out.push_back(to_json_value(pin));
  return out;
}
}  // namespace

Json to_json_value(const NodeSpec& spec) {
  Json out = Json::object();
  out["type"] = spec.node_type;
  out["category"] = spec.category;
  out["theme"] = node_spec_v0_6_0::color_name(spec.theme);
  if (!spec.traits.empty()) out["traits"] = spec.traits;
  out["label"] = spec.label;
  if (spec.description) out["helpText"] = *spec.description;
  out["inputs"] = pins_to_value(spec.inputs);
  out["outputs"] = pins_to_value(spec.outputs);
  if (!spec.agent_types.empty()) out["agentTypes"] = spec.agent_types;
  if (spec.deprecated) out["deprecated"] = *spec.deprecated;
  return out;
}

Result<std::vector<NodeSpec>> decode_node_specs(std::string_view text) {
  return from_json_text<std::vector<NodeSpec>>(text);
}

}  // namespace exec_graph_toolbox::versions::node_spec_v0_4_0

namespace exec_graph_toolbox {

namespace old = versions::node_spec_v0_4_0;

Result<old::PinType> JsonRead<old::PinType>::read(Json& value) {
  static const std::vector<EnumCase<old::PinType>> cases = {
      unit_case<old::PinType>("flow", old::pin_type::Flow{}),
      newtype_case<old::PinType, std::string>(
          "data",
          [](std::string name) { return old::PinType(old::pin_type::Data{std::move(name)}); }),
      unit_case<old::PinType>("wildcard", old::pin_type::Wildcard{}),
      unit_case<old::PinType>("user_defined", old::pin_type::UserDefined{}),
      unit_case<old::PinType>("user_defined_or_flow", old::pin_type::UserDefinedOrFlow{}),
  };
  return read_enum<old::PinType>(value, cases);
}

Result<old::PinSpec> JsonRead<old::PinSpec>::read(Json& value) {
  using P = old::PinSpec;
  return read_record<P>(
      value, "PinSpec", required_field("label", &P::label),
      required_field("helpText", &P::description), required_field("type", &P::pin_type),
      required_field("container", &P::container), required_field("count", &P::count),
      required_field("isConst", &P::is_const));
}

Result<old::NodeSpec> JsonRead<old::NodeSpec>::read(Json& value) {
  using N = old::NodeSpec;
  return read_record<N>(
      value, "NodeSpec", required_field("type", &N::node_type),
      required_field("category", &N::category), required_field("theme", &N::theme),
      defaulted_field("traits", &N::traits), required_field("label", &N::label),
      defaulted_field("helpText", &N::description), required_field("inputs", &N::inputs),
      required_field("outputs", &N::outputs), defaulted_field("agentTypes", &N::agent_types),
      defaulted_field("deprecated", &N::deprecated));
}

}  // namespace exec_graph_toolbox
