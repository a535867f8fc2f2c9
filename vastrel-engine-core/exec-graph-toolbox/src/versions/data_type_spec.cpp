#include "exec_graph_toolbox/versions/data_type_spec.hpp"

#include "exec_graph_toolbox/json.hpp"

namespace exec_graph_toolbox::versions {

Json to_json_value(const DataTypeSpec& spec) {
  Json out = Json::object();
  out["type"] = spec.data_type;
  if (spec.label) out["label"] = *spec.label;
  if (spec.description) out["helpText"] = *spec.description;
  if (!spec.category.empty()) out["category"] = spec.category;
  out["theme"] = node_spec_v0_6_0::color_name(spec.theme);
  if (spec.special) out["special"] = true;
  if (!spec.fields.empty()) {
    Json fields = Json::array();
    for (const auto& field : spec.fields)
      fields.push_back(Json::array({field.name, field.data_type}));
    out["fields"] = std::move(fields);
  }
  if (!spec.variants.empty()) {
    Json variants = Json::array();
    for (const auto& variant : spec.variants) {
      variants.push_back(Json::array({static_cast<std::uint64_t>(variant.value), variant.name}));
    }
    out["variants"] = std::move(variants);
  }
  if (spec.bitmask) out["bitmask"] = true;
  if (!spec.traits.empty()) out["traits"] = spec.traits;
  if (!spec.conv_into.empty()) out["convInto"] = spec.conv_into;
  if (!spec.agent_types.empty()) out["agentTypes"] = spec.agent_types;
  if (spec.ros_type) out["rosType"] = *spec.ros_type;
  return out;
}

Result<GraphMeta> decode_spec_meta(std::string_view text) {
  return from_json_text<GraphMeta>(text);
}

std::string scalar_type_error_text(ScalarTypeError error) {
  return std::string(type_name_error_text(error));
}

std::string data_type_error_text(const DataTypeError& error) {
  struct Visitor {
    std::string operator()(const data_type_error::InvalidName& e) const {
      return "invalid data type `" + e.name + "`";
    }
    std::string operator()(const data_type_error::NotFound& e) const {
      return "data type `" + e.name + "` not found";
    }
    std::string operator()(const data_type_error::WrongKind& e) const {
      return scalar_type_error_text(e.reason) + " while parsing `" + e.name + "`";
    }
  };
  return std::visit(Visitor{}, error);
}

std::string spec_error_text(const SpecError& error) {
  struct Visitor {
    std::string operator()(const spec_error::Internal&) const { return "internal error"; }
    std::string operator()(const spec_error::InvalidSpec& e) const {
      return "invalid spec: " + e.text;
    }
    std::string operator()(const spec_error::Message& e) const { return e.text; }
  };
  return std::visit(Visitor{}, error);
}

std::string invalid_data_type_text(const InvalidDataType& error) { return error.message(); }

std::string invalid_data_type_debug(const InvalidDataType& error) {
  std::string out = "InvalidDataType(";
  debug_quoted_to(error.text, out);
  out += ")";
  return out;
}

}  // namespace exec_graph_toolbox::versions

namespace exec_graph_toolbox {

namespace v = versions;

Result<v::DataTypeField> JsonRead<v::DataTypeField>::read(Json& value) {
  auto pair = read_json<std::pair<std::string, std::string>>(value);
  if (!pair) return fail(std::move(pair.error()));
  return v::DataTypeField{std::move(pair->first), std::move(pair->second)};
}

Result<v::DataTypeVariant> JsonRead<v::DataTypeVariant>::read(Json& value) {
  auto pair = read_json<std::pair<std::uint32_t, std::string>>(value);
  if (!pair) return fail(std::move(pair.error()));
  return v::DataTypeVariant{pair->first, std::move(pair->second)};
}

// Everything but "type" is defaulted, so a short array leaves the tail at its defaults.
Result<v::DataTypeSpec> JsonRead<v::DataTypeSpec>::read(Json& value) {
  using D = v::DataTypeSpec;
  return read_record<D>(
      value, "DataTypeSpec", required_field("type", &D::data_type),
      defaulted_field("label", &D::label), defaulted_field("helpText", &D::description),
      defaulted_field("category", &D::category), defaulted_field("theme", &D::theme),
      defaulted_field("special", &D::special), defaulted_field("fields", &D::fields),
      defaulted_field("variants", &D::variants), defaulted_field("bitmask", &D::bitmask),
      defaulted_field("traits", &D::traits), defaulted_field("convInto", &D::conv_into),
      defaulted_field("agentTypes", &D::agent_types), defaulted_field("rosType", &D::ros_type));
}

Result<v::GraphMeta> JsonRead<v::GraphMeta>::read(Json& value) {
  using G = v::GraphMeta;
  return read_record<G>(value, "GraphMeta", required_field("types", &G::types),
                        required_field("nodes", &G::nodes));
}

}  // namespace exec_graph_toolbox
