// The registry description: one data type entry or one node entry at a time, for graph
// editors. A node's entry is checked against its signature while it is built.

#include <fmt/format.h>

#include <algorithm>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_runner {

namespace tb = exec_graph_toolbox;
namespace spec = exec_graph_toolbox::versions::node_spec_v0_6_0;

namespace {

void sort_bytewise(std::vector<std::string>& names) {
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
  std::sort(names.begin(), names.end());
}

}  // namespace

Result<DataTypeSpec> Registry::data_type_docs(std::string_view name,
                                              std::vector<std::string> agent_types) const {
  auto resolved = get_type_id(name);
  if (!resolved) return tb::fail(fmt::format("missing type registration: {}", name));
  const auto* type = std::get_if<tb::PinConcrete>(&*resolved);
  if (type == nullptr || type->container != PinContainer::Single) {
    return tb::fail(fmt::format("invalid data type: {}", debug_pin_data_type(*resolved)));
  }
  const DataTypeDocs* docs = data_type_docs_of(type->scalar);
  if (docs == nullptr) return tb::fail(fmt::format("missing docs for {}", name));

  DataTypeSpec out;
  out.data_type = std::string(name);
  out.description = docs->description;
  out.category = std::string(data_type_category_name(docs->category));
  out.theme = docs->theme;
  out.special = false;

  if (const auto* structure = std::get_if<data_type_kind::Structure>(&docs->kind)) {
    if (structure->fields) {
      for (const auto& field : *structure->fields) {
        out.fields.push_back({field.name, format_type_name(field.data_type)});
      }
    }
  }
  const EnumVariants* entries = nullptr;
  if (const auto* enumeration = std::get_if<data_type_kind::Enumeration>(&docs->kind)) {
    entries = &enumeration->variants;
  } else if (const auto* bitmask = std::get_if<data_type_kind::Bitmask>(&docs->kind)) {
    entries = &bitmask->flags;
    out.bitmask = true;
  }
  if (entries != nullptr && *entries) {
    for (const auto& entry : **entries) out.variants.push_back({entry.value, entry.name});
  }

  for (const auto& trait : tb::registry_type_traits(types_, type->scalar)) {
    auto id = get_trait_by_name(trait);
    if (!id) continue;
    out.traits.emplace_back(*get_trait_name(*id));
  }
  sort_bytewise(out.traits);

  for (const auto& target : conversion_targets(*resolved)) {
    out.conv_into.push_back(format_type_name(target));
  }
  sort_bytewise(out.conv_into);

  out.agent_types = std::move(agent_types);
  if (const auto* ros = get_impl<Ros2TypeImpl>(*resolved)) out.ros_type = ros->name;
  return out;
}

namespace {

bool is_flow_pin(const tb::SignaturePin& pin) {
  return std::holds_alternative<tb::SigFlow>(pin.type);
}

// The pin of the description for one signature pin and its documentation.
PinSpec make_pin_spec(const Registry& registry, const tb::SignaturePin& pin, std::string_view label,
                      std::string_view description, const std::optional<Json>* default_value) {
  PinSpec out;
  out.label = std::string(label);
  if (!description.empty()) out.description = std::string(description);
  if (std::holds_alternative<tb::SigAny>(pin.type)) {
    out.pin_type = spec::pin_type::UserDefined{};
  } else if (std::holds_alternative<tb::SigAnyOrFlow>(pin.type)) {
    out.pin_type = spec::pin_type::UserDefinedOrFlow{};
  } else if (const auto* w = std::get_if<tb::SigWildcard>(&pin.type)) {
    out.pin_type = spec::pin_type::Wildcard{w->idx};
  } else if (const auto* s = std::get_if<tb::SigScalar>(&pin.type)) {
    out.pin_type = spec::pin_type::Data{registry.format_type_name(concrete(s->scalar))};
  } else {
    out.pin_type = spec::pin_type::Flow{};
  }
  out.container = pin.container;
  if (pin.count == tb::PinCount::ZeroOrMore) {
    out.count = spec::PinCount::ZeroOrMore;
    out.default_count = pin.default_count;
  } else {
    out.count = spec::PinCount::One;
  }
  if (default_value != nullptr && default_value->has_value()) out.default_value = **default_value;
  out.is_const = pin.is_const;
  return out;
}

// Pairs each signature pin with the next flow or data doc. The registration paths keep
// the two lists in step with the signature; a mismatch is reported, not trusted.
template <class DataDoc>
Result<std::vector<PinSpec>> pin_specs(const Registry& registry, std::string_view id,
                                       std::string_view side,
                                       const std::vector<tb::SignaturePin>& pins,
                                       const std::vector<FlowPinDoc>& flow_docs,
                                       const std::vector<DataDoc>& data_docs) {
  std::vector<PinSpec> out;
  out.reserve(pins.size());
  std::size_t next_flow = 0;
  std::size_t next_data = 0;
  for (const auto& pin : pins) {
    if (is_flow_pin(pin)) {
      if (next_flow >= flow_docs.size()) break;
      const auto& doc = flow_docs[next_flow++];
      out.push_back(make_pin_spec(registry, pin, doc.name, doc.description, nullptr));
    } else {
      if (next_data >= data_docs.size()) break;
      const auto& doc = data_docs[next_data++];
      const std::optional<Json>* default_value = nullptr;
      if constexpr (std::is_same_v<DataDoc, InputPinDoc>) default_value = &doc.default_value;
      out.push_back(make_pin_spec(registry, pin, doc.name, doc.description, default_value));
    }
  }
  if (out.size() != pins.size() || next_flow != flow_docs.size() || next_data != data_docs.size()) {
    return tb::fail(fmt::format("{} docs do not match the signature of {}", side, id));
  }
  return out;
}

Theme theme_of_path(const std::vector<std::string_view>& path) {
  if (path.empty()) return Theme::Gray;
  std::string_view first = path.front();
  std::string_view last = path.back();
  if (last == "Flow Control") return Theme::White;
  if (last == "Development" || last == "Variables") return Theme::Purple;
  if (first == "Math" || first == "Utilities") return Theme::Green;
  if (first == "Robotics") return Theme::Blue;
  std::string joined = join_path(path, "::");
  if (joined == "Graph::Events") return Theme::Red;
  if (joined == "Graph::Function") return Theme::Lime;
  if (joined == "Graph::Macro") return Theme::Blue;
  return Theme::Gray;
}

}  // namespace

Result<NodeSpec> Registry::node_docs(std::string_view id,
                                     std::vector<std::string> agent_types) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.definition == nullptr) return tb::fail("node not found");
  const NodeType& docs = it->second.docs;
  Signature signature = it->second.definition->signature(*this);

  std::size_t documented_inputs = docs.inflows.size() + docs.inputs.size();
  if (signature.inputs.size() != documented_inputs) {
    return tb::fail(fmt::format("input docs missing for {}: {} != {}", id, signature.inputs.size(),
                                documented_inputs));
  }
  std::size_t documented_outputs = docs.outflows.size() + docs.outputs.size();
  if (signature.outputs.size() != documented_outputs) {
    return tb::fail(fmt::format("output docs missing for {}: {} != {}", id,
                                signature.outputs.size(), documented_outputs));
  }

  NodeSpec out;
  out.node_type = std::string(id);
  for (const auto& requirement : signature.trait_requirements) {
    out.traits.push_back({requirement.wildcard, requirement.trait_name});
  }
  auto inputs = pin_specs(*this, id, "input", signature.inputs, docs.inflows, docs.inputs);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  out.inputs = std::move(*inputs);
  auto outputs = pin_specs(*this, id, "output", signature.outputs, docs.outflows, docs.outputs);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  out.outputs = std::move(*outputs);

  auto path = docs.category.path();
  out.category = join_path(path, "/");
  out.theme = theme_of_path(path);
  out.label = docs.label;
  out.description = docs.description;
  out.agent_types = std::move(agent_types);
  out.deprecated = docs.deprecated;
  return out;
}

}  // namespace exec_graph_runner
