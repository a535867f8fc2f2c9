#include "exec_graph_toolbox/versions/node_spec_v0_6_0.hpp"

#include <array>

namespace exec_graph_toolbox::versions::node_spec_v0_6_0 {

namespace {

constexpr std::array<UnitVariant<Color>, 7> kColors = {{
    {"red", Color::Red},
    {"green", Color::Green},
    {"lime", Color::Lime},
    {"purple", Color::Purple},
    {"blue", Color::Blue},
    {"gray", Color::Gray},
    {"white", Color::White},
}};

constexpr std::array<UnitVariant<PinContainer>, 4> kContainers = {{
    {"single", PinContainer::Single},
    {"option", PinContainer::Option},
    {"array", PinContainer::Array},
    {"any", PinContainer::Any},
}};

constexpr std::array<UnitVariant<PinCount>, 2> kCounts = {{
    {"one", PinCount::One},
    {"zero_or_more", PinCount::ZeroOrMore},
}};

template <class E, std::size_t N>
std::string_view name_of(const std::array<UnitVariant<E>, N>& table, E value) {
  for (const auto& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return table[0].name;
}

}  // namespace

std::string_view color_name(Color color) { return name_of(kColors, color); }
std::string_view pin_container_name(PinContainer container) {
  return name_of(kContainers, container);
}
std::string_view pin_count_name(PinCount count) { return name_of(kCounts, count); }

Result<Color> read_color(Json& value) {
  return read_unit_enum<Color>(value, std::span<const UnitVariant<Color>>(kColors));
}
Result<PinContainer> read_pin_container(Json& value) {
  return read_unit_enum<PinContainer>(value,
                                      std::span<const UnitVariant<PinContainer>>(kContainers));
}
Result<PinCount> read_pin_count(Json& value) {
  return read_unit_enum<PinCount>(value, std::span<const UnitVariant<PinCount>>(kCounts));
}

Json to_json_value(const PinType& pin_type) {
  struct Visitor {
    Json operator()(const pin_type::Flow&) const { return "flow"; }
    Json operator()(const pin_type::Data& data) const {
      Json out = Json::object();
      out["data"] = data.name;
      return out;
    }
    Json operator()(const pin_type::Wildcard& wildcard) const {
      Json out = Json::object();
      out["wildcard"] = static_cast<std::uint64_t>(wildcard.index);
      return out;
    }
    Json operator()(const pin_type::UserDefined&) const { return "user_defined"; }
    Json operator()(const pin_type::UserDefinedOrFlow&) const { return "user_defined_or_flow"; }
  };
  return std::visit(Visitor{}, pin_type);
}

Json to_json_value(const PinSpec& pin) {
  Json out = Json::object();
  out["label"] = pin.label;
  if (pin.description) out["helpText"] = *pin.description;
  out["type"] = to_json_value(pin.pin_type);
  out["container"] = pin_container_name(pin.container);
  out["count"] = pin_count_name(pin.count);
  if (pin.default_count) out["defaultCount"] = static_cast<std::uint64_t>(*pin.default_count);
  if (pin.default_value) out["default"] = *pin.default_value;
  if (pin.is_const) out["isConst"] = true;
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
  out["theme"] = color_name(spec.theme);
  if (!spec.traits.empty()) {
    Json traits = Json::array();
    for (const auto& trait : spec.traits) {
      traits.push_back(Json::array({static_cast<std::uint64_t>(trait.wildcard), trait.trait}));
    }
    out["traits"] = std::move(traits);
  }
  out["label"] = spec.label;
  if (spec.description) out["helpText"] = *spec.description;
  out["inputs"] = pins_to_value(spec.inputs);
  out["outputs"] = pins_to_value(spec.outputs);
  if (!spec.agent_types.empty()) out["agentTypes"] = spec.agent_types;
  if (spec.deprecated) out["deprecated"] = *spec.deprecated;
  return out;
}

}  // namespace exec_graph_toolbox::versions::node_spec_v0_6_0

namespace exec_graph_toolbox {

namespace ns = versions::node_spec_v0_6_0;

Result<ns::Color> JsonRead<ns::Color>::read(Json& value) { return ns::read_color(value); }

Result<PinContainer> JsonRead<PinContainer>::read(Json& value) {
  return ns::read_pin_container(value);
}

Result<ns::PinCount> JsonRead<ns::PinCount>::read(Json& value) { return ns::read_pin_count(value); }

Result<ns::PinType> JsonRead<ns::PinType>::read(Json& value) {
  static const std::vector<EnumCase<ns::PinType>> cases = {
      unit_case<ns::PinType>("flow", ns::pin_type::Flow{}),
      newtype_case<ns::PinType, std::string>(
          "data",
          [](std::string name) { return ns::PinType(ns::pin_type::Data{std::move(name)}); }),
      newtype_case<ns::PinType, std::uint8_t>(
          "wildcard",
          [](std::uint8_t index) { return ns::PinType(ns::pin_type::Wildcard{index}); }),
      unit_case<ns::PinType>("user_defined", ns::pin_type::UserDefined{}),
      unit_case<ns::PinType>("user_defined_or_flow", ns::pin_type::UserDefinedOrFlow{}),
  };
  return read_enum<ns::PinType>(value, cases);
}

Result<ns::TraitRequirement> JsonRead<ns::TraitRequirement>::read(Json& value) {
  auto pair = read_json<std::pair<std::uint8_t, std::string>>(value);
  if (!pair) return fail(std::move(pair.error()));
  return ns::TraitRequirement{pair->first, std::move(pair->second)};
}

// Option fields are defaulted rather than optional: a short array may leave trailing ones out.
Result<ns::PinSpec> JsonRead<ns::PinSpec>::read(Json& value) {
  using P = ns::PinSpec;
  return read_record<P>(
      value, "PinSpec", required_field("label", &P::label),
      defaulted_field("helpText", &P::description), required_field("type", &P::pin_type),
      required_field("container", &P::container), required_field("count", &P::count),
      defaulted_field("defaultCount", &P::default_count),
      defaulted_field("default", &P::default_value), defaulted_field("isConst", &P::is_const));
}

Result<ns::NodeSpec> JsonRead<ns::NodeSpec>::read(Json& value) {
  using N = ns::NodeSpec;
  return read_record<N>(
      value, "NodeSpec", required_field("type", &N::node_type),
      required_field("category", &N::category), required_field("theme", &N::theme),
      defaulted_field("traits", &N::traits), required_field("label", &N::label),
      defaulted_field("helpText", &N::description), required_field("inputs", &N::inputs),
      required_field("outputs", &N::outputs), defaulted_field("agentTypes", &N::agent_types),
      defaulted_field("deprecated", &N::deprecated));
}

}  // namespace exec_graph_toolbox
