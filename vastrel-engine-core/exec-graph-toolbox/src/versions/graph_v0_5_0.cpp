#include "exec_graph_toolbox/versions/graph_v0_5_0.hpp"

namespace exec_graph_toolbox::versions::graph_v0_5_0 {

namespace old_spec = node_spec_v0_4_0;
namespace new_spec = node_spec_v0_6_0;

Result<Json> write_graph_v0_5(const JsonGraph& document) {
  Json operations = Json::array();
  for (const auto& operation : document.operations) {
    auto value = g6::write_operation(operation);
    if (!value) return fail(std::move(value.error()));
    operations.push_back(std::move(*value));
  }
  Json out = Json::object();
  out["vastrelVersion"] = document.vastrel_version;
  if (document.metadata) out["metadata"] = graph_v0_3_0::to_json_value(*document.metadata);
  out["operations"] = std::move(operations);
  return out;
}

namespace {
new_spec::PinType convert_pin_type(old_spec::PinType type) {
  struct Visitor {
    new_spec::PinType operator()(old_spec::pin_type::Flow) const {
      return new_spec::pin_type::Flow{};
    }
    new_spec::PinType operator()(old_spec::pin_type::Data& data) const {
      return new_spec::pin_type::Data{std::move(data.name)};
    }
    new_spec::PinType operator()(old_spec::pin_type::Wildcard) const {
      return new_spec::pin_type::Wildcard{0};
    }
    new_spec::PinType operator()(old_spec::pin_type::UserDefined) const {
      return new_spec::pin_type::UserDefined{};
    }
    new_spec::PinType operator()(old_spec::pin_type::UserDefinedOrFlow) const {
      return new_spec::pin_type::UserDefinedOrFlow{};
    }
  };
  return std::visit(Visitor{}, type);
}
}  // namespace

new_spec::PinSpec convert_pin_spec_v0_4_0(old_spec::PinSpec pin) {
  new_spec::PinSpec out;
  out.label = std::move(pin.label);
  if (!pin.description.empty()) out.description = std::move(pin.description);
  out.pin_type = convert_pin_type(std::move(pin.pin_type));
  out.container = pin.container;
  out.count = pin.count;
  out.is_const = pin.is_const;
  return out;
}

new_spec::NodeSpec convert_node_spec_v0_4_0(old_spec::NodeSpec spec) {
  new_spec::NodeSpec out;
  out.node_type = std::move(spec.node_type);
  out.category = std::move(spec.category);
  out.theme = spec.theme;
  for (auto& trait : spec.traits) out.traits.push_back({0, std::move(trait)});
  out.label = std::move(spec.label);
  out.description = std::move(spec.description);
  for (auto& pin : spec.inputs) out.inputs.push_back(convert_pin_spec_v0_4_0(std::move(pin)));
  for (auto& pin : spec.outputs) out.outputs.push_back(convert_pin_spec_v0_4_0(std::move(pin)));
  out.agent_types = std::move(spec.agent_types);
  out.deprecated = std::move(spec.deprecated);
  return out;
}

g6::Operation migrate_operation_v0_5_0(Operation operation) {
  return std::visit(
      [](auto&& o) -> g6::Operation {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, op::DefineNode>) {
          return g6::op::DefineNode{convert_node_spec_v0_4_0(std::move(o.spec))};
        } else {
          return g6::Operation(std::move(o));
        }
      },
      std::move(operation));
}

g6::JsonGraph migrate_to_v0_6_0(JsonGraph document) {
  g6::JsonGraph out;
  out.vastrel_version = "0.6.0";
  if (document.metadata) {
    auto& m = *document.metadata;
    out.metadata = g6::GraphMetadata{std::move(m.type), std::move(m.category), std::move(m.label),
                                     std::move(m.help_text), std::nullopt};
  }
  out.operations.reserve(document.operations.size());
  for (auto& operation : document.operations) {
    out.operations.push_back(migrate_operation_v0_5_0(std::move(operation)));
  }
  return out;
}

}  // namespace exec_graph_toolbox::versions::graph_v0_5_0

namespace exec_graph_toolbox {

namespace g5 = versions::graph_v0_5_0;

Result<g5::Operation> JsonRead<g5::Operation>::read(Json& value) {
  return versions::graph_v0_6_0::read_operation<g5::Operation>(value);
}

Result<g5::JsonGraph> JsonRead<g5::JsonGraph>::read(Json& value) {
  using G = g5::JsonGraph;
  return read_record<G>(value, "JsonGraph", required_field("vastrelVersion", &G::vastrel_version),
                        optional_field("metadata", &G::metadata),
                        required_field("operations", &G::operations));
}

}  // namespace exec_graph_toolbox
