#include "exec_graph_toolbox/graph_queries.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>

namespace exec_graph_toolbox {

std::vector<ConnectionEntry> list_connections(const CanonicalGraph& graph) {
  std::vector<ConnectionEntry> out;
  for (auto [key, node] : node_slots_iter(graph)) {
    for (const auto& pin : node.outputs) {
      for (const auto& end : pin.connections) {
        const CanonicalNode& other = node_at(graph, end.node);
        const CanonicalSocket* target = find_input(other, end.pin);
        if (!target) invariant_failed(fmt::format("connected input `{}` is missing", end.pin));
        out.push_back(ConnectionEntry{node.id, pin.id, other.id, target->id});
      }
    }
  }
  return out;
}

namespace {

// Optional "+", then decimal digits only, at most 4294967295.
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool is_reference_name(std::string_view text) { return validate_identifier(text).has_value(); }

const TypeRefData* data_type_of(const CanonicalSocket& pin) {
  return std::get_if<TypeRefData>(&pin.type);
}

// The pin's constant when it is a JSON string that is a valid reference name.
std::optional<std::string> reference_constant(const CanonicalSocket& pin) {
  if (!pin.value || !pin.value->is_string()) return std::nullopt;
  const auto& text = pin.value->get_ref<const std::string&>();
  if (!is_reference_name(text)) return std::nullopt;
  return text;
}

}  // namespace

std::vector<GraphDependency> graph_dependencies(const CanonicalGraph& graph) {
  std::set<std::string> type_names;
  std::set<std::string> node_types;
  for (auto [key, node] : node_slots_iter(graph)) {
    for (const auto* pins : {&node.inputs, &node.outputs}) {
      for (const auto& pin : *pins) {
        if (const auto* data = data_type_of(pin)) type_names.insert(data->name);
      }
    }
    node_types.insert(node.type);
  }

  std::vector<GraphDependency> out;
  for (const auto& name : type_names) {
    std::string_view text = name;
    if (!text.starts_with("type")) continue;
    if (auto number = parse_u32(text.substr(4)))
      out.emplace_back(std::in_place_type<TypeDependency>, TypeDependency{*number});
  }
  constexpr std::string_view kCustom = "custom/";
  for (const auto& type : node_types) {
    std::string_view text = type;
    if (!text.starts_with(kCustom)) continue;
    auto rest = text.substr(kCustom.size());
    if (is_reference_name(rest))
      out.emplace_back(std::in_place_type<CustomNodeDependency>,
                       CustomNodeDependency{std::string(rest)});
  }

  auto collect = [&](std::string_view pin_type, bool only_task_nodes) {
    std::set<std::string> names;
    for (auto [key, node] : node_slots_iter(graph)) {
      if (only_task_nodes && node.type != "flow/task") continue;
      for (const auto& pin : node.inputs) {
        const auto* data = data_type_of(pin);
        if (!data || data->name != pin_type) continue;
        if (auto name = reference_constant(pin)) names.insert(std::move(*name));
      }
    }
    return names;
  };
  if (type_names.contains("agent")) {
    for (auto& name : collect("agent", false))
      out.emplace_back(std::in_place_type<AgentDependency>, AgentDependency{name});
  }
  if (type_names.contains("task")) {
    for (auto& name : collect("task", true))
      out.emplace_back(std::in_place_type<TaskDependency>, TaskDependency{name});
  }
  return out;
}

}  // namespace exec_graph_toolbox
