#include "exec_graph_toolbox/versions/migrations.hpp"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "exec_graph_toolbox/identifiers.hpp"
#include "exec_graph_toolbox/json_record.hpp"
#include "exec_graph_toolbox/versions/spec_tables.hpp"

namespace exec_graph_toolbox::versions {

namespace g3 = graph_v0_3_0;
namespace g4 = graph_v0_4_0;
namespace g5 = graph_v0_5_0;
namespace g6 = graph_v0_6_0;

namespace {

constexpr std::string_view kVariableSet = "variable/set";
constexpr std::string_view kVariableGet = "variable/get";

// "variable/set" and "variable/set/2" both count: only the first 12 bytes are compared.
bool has_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// ---- 0.1.0 / 0.2.0 -> 0.3.0 ----------------------------------------------------------

g3::JsonGraph migrate_to_v0_3_0(g3::JsonGraph document) {
  std::unordered_map<std::string, std::string> variables;  // node id -> variable name

  for (auto& node : document.nodes) {
    if (!node.configuration) continue;
    std::optional<Json> name_value = node.configuration->take("variableName");
    if (!name_value || !name_value->is_string()) continue;
    std::string name = name_value->get<std::string>();
    const Json* type_value = node.configuration->find("socketType");
    if (type_value == nullptr || !type_value->is_string()) continue;
    std::string type = type_value->get<std::string>();

    variables.insert_or_assign(node.id, name);

    if (has_prefix(node.node_type, kVariableSet)) {
      node.spec.inputs =
          std::vector<g3::SocketSpec>{{"flow", "flow"}, {"Name", "string"}, {"Value", type}};
      OrderedMap<g3::Parameter> parameters;
      parameters.insert_or_assign("Name", g3::Value{Json(name)});
      if (node.parameters) {
        if (const g3::Parameter* old = node.parameters->find(name)) {
          parameters.insert_or_assign("Value", *old);
        }
      }
      node.parameters = std::move(parameters);
    }
    if (has_prefix(node.node_type, kVariableGet)) {
      node.spec.inputs = std::vector<g3::SocketSpec>{{"Name", "string"}};
      node.spec.outputs = std::vector<g3::SocketSpec>{{"Value", type}};
      OrderedMap<g3::Parameter> parameters;
      parameters.insert_or_assign("Name", g3::Value{Json(name)});
      node.parameters = std::move(parameters);
    }
  }

  if (!variables.empty()) {
    for (auto& node : document.nodes) {
      if (!node.parameters) continue;
      for (auto& [key, parameter] : *node.parameters) {
        auto* link = std::get_if<g3::Link>(&parameter);
        if (link == nullptr) continue;
        auto found = variables.find(link->node_id);
        if (found != variables.end() && found->second == link->socket) link->socket = "Value";
      }
    }
  }

  document.vastrel_version = "0.3.0";
  return document;
}

// ---- 0.3.0 -> 0.4.0 ------------------------------------------------------------------

namespace {

// Decimal float in full: [+-] then digits with optional fraction and exponent (at least one
// mantissa digit), or inf / infinity / nan in any case. No surrounding spaces.
bool is_float_literal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::string lower;
  for (std::size_t k = i; k < text.size(); ++k) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(text[k])));
  }
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  auto digit = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  std::size_t mantissa_digits = 0;
  while (digit(i)) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == text.size();
}

Result<double> parse_float_text(std::string_view text) {
  if (text.empty()) return fail("cannot parse float from empty string");
  if (!is_float_literal(text)) return fail("invalid float literal");
  // The grammar above is a subset of what strtod reads; out-of-range values become
  // infinity or zero as they should. The "C" locale keeps "." the decimal point whatever
  // locale the host program set.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// Socket label -> socket id, per node id; later nodes and labels replace earlier ones.
using SocketIndex = std::unordered_map<std::string, OrderedMap<std::string>>;

void index_sockets(SocketIndex& index, const std::string& node_id,
                   const std::vector<g4::Socket>& sockets) {
  OrderedMap<std::string> labels;
  for (const auto& socket : sockets) labels.insert_or_assign(socket.label, socket.id);
  index.insert_or_assign(node_id, std::move(labels));
}

const std::string* lookup_socket(const SocketIndex& index, const std::string& node_id,
                                 const std::string& label) {
  auto node = index.find(node_id);
  if (node == index.end()) return nullptr;
  return node->second.find(label);
}

std::vector<g4::Socket> convert_sockets(const std::optional<std::vector<g3::SocketSpec>>& specs,
                                        std::string_view prefix,
                                        const std::optional<OrderedMap<g3::Parameter>>* params) {
  std::vector<g4::Socket> out;
  if (!specs) return out;
  out.reserve(specs->size());
  for (std::size_t i = 0; i < specs->size(); ++i) {
    const auto& spec = (*specs)[i];
    g4::Socket socket{std::string(prefix) + std::to_string(i), spec.name, spec.value_type,
                      std::nullopt};
    if (params != nullptr && *params) {
      if (const g3::Parameter* p = (*params)->find(spec.name)) {
        if (const auto* value = std::get_if<g3::Value>(p)) socket.value = value->value;
      }
    }
    out.push_back(std::move(socket));
  }
  return out;
}

}  // namespace

Result<g4::NodeMetadata> parse_node_position(std::string_view x, std::string_view y) {
  auto px = parse_float_text(x);
  if (!px) return fail(std::move(px.error()));
  auto py = parse_float_text(y);
  if (!py) return fail(std::move(py.error()));
  return g4::NodeMetadata{*px, *py};
}

Result<g4::JsonGraph> migrate_to_v0_4_0(g3::JsonGraph document) {
  const auto& table = spec_table_v0_3_0();
  g4::JsonGraph out;
  out.vastrel_version = "0.4.0";
  out.metadata = std::move(document.metadata);

  for (const auto& node : document.nodes) {
    auto spec = std::find_if(table.begin(), table.end(),
                             [&](const auto& entry) { return entry.node_type == node.node_type; });
    if (spec == table.end()) continue;
    g4::Node converted;
    converted.inputs = convert_sockets(node.spec.inputs, "in-", &node.parameters);
    converted.outputs = convert_sockets(node.spec.outputs, "out-", nullptr);
    converted.id = node.id;
    converted.spec = *spec;
    auto position = parse_node_position(node.metadata.position_x, node.metadata.position_y);
    if (!position) return fail(std::move(position.error()));
    converted.metadata = *position;
    converted.configuration = node.configuration;
    out.nodes.push_back(std::move(converted));
  }

  SocketIndex inputs_by_node;
  SocketIndex outputs_by_node;
  for (const auto& node : out.nodes) {
    index_sockets(inputs_by_node, node.id, node.inputs);
    index_sockets(outputs_by_node, node.id, node.outputs);
  }

  // Node id -> the first node with it, for links whose source socket is missing.
  std::unordered_map<std::string_view, const g3::Node*> node_by_id;
  for (const auto& node : document.nodes) node_by_id.emplace(node.id, &node);

  for (const auto& node : document.nodes) {
    if (!node.parameters) continue;
    for (const auto& [key, parameter] : *node.parameters) {
      const auto* link = std::get_if<g3::Link>(&parameter);
      if (link == nullptr) continue;
      const std::string* source = lookup_socket(outputs_by_node, link->node_id, link->socket);
      const std::string* target = lookup_socket(inputs_by_node, node.id, key);
      if (source == nullptr) {
        // A link to a variable getter may name its old value socket: take its only output.
        auto origin = node_by_id.find(link->node_id);
        if (origin != node_by_id.end() && has_prefix(origin->second->node_type, kVariableGet)) {
          auto outputs = outputs_by_node.find(link->node_id);
          if (outputs != outputs_by_node.end() && !outputs->second.empty()) {
            source = &outputs->second.entries.front().second;
          }
        }
      }
      if (source != nullptr && target != nullptr) {
        out.edges.push_back(g4::Edge{link->node_id, *source, node.id, *target});
      }
    }
  }

  for (const auto& node : document.nodes) {
    if (!node.flows) continue;
    for (const auto& [key, flow] : *node.flows) {
      const std::string* target = lookup_socket(inputs_by_node, flow.node_id, flow.socket);
      const std::string* source = lookup_socket(outputs_by_node, node.id, key);
      if (source != nullptr && target != nullptr) {
        out.edges.push_back(g4::Edge{node.id, *source, flow.node_id, *target});
      }
    }
  }
  return out;
}

// ---- 0.4.0 -> 0.5.0 ------------------------------------------------------------------

namespace {

constexpr std::string_view kMacroEntry = "macro/entry";
constexpr std::string_view kMacroExit = "macro/exit";
constexpr std::string_view kForLoop = "flow/for_loop";
constexpr std::string_view kForLoopBreak = "flow/for_loop_break";

bool uses_table_row(std::string_view type) {
  return type == kMacroExit || type == kMacroEntry || type == kForLoop || type == kForLoopBreak;
}

DataTypeSpec placeholder_type(const std::string& name) {
  DataTypeSpec spec;
  spec.data_type = name;
  spec.category = "";
  spec.label = std::nullopt;
  spec.description = "Unknown data type.";
  spec.theme = Color::Red;
  spec.special = false;
  spec.bitmask = false;
  spec.ros_type = std::nullopt;
  return spec;
}

// Help texts of a macro tunnel's user-defined sockets; empty when the list is missing or
// does not read.
std::vector<std::string> user_socket_help(const g4::Node& node, std::string_view key) {
  std::vector<std::string> out;
  if (!node.configuration) return out;
  const Json* list = node.configuration->find(key);
  if (list == nullptr) return out;
  auto sockets = from_json_value<std::vector<g4::UserDefinedSocket>>(*list);
  if (!sockets) return out;
  for (auto& socket : *sockets) out.push_back(socket.help_text.value_or(""));
  return out;
}

std::vector<g6::Socket> carry_sockets(std::vector<g4::Socket> sockets,
                                      const std::vector<std::string>& help) {
  std::vector<g6::Socket> out;
  out.reserve(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    auto& s = sockets[i];
    g6::Socket socket{std::move(s.id), std::move(s.label), std::nullopt, std::move(s.value_type),
                      std::move(s.value)};
    if (i < help.size() && !help[i].empty()) socket.description = help[i];
    out.push_back(std::move(socket));
  }
  return out;
}

// Older loop nodes listed Completed before Index (and Break second among the inputs).
void reorder_loop_sockets(g6::Node& node) {
  auto& outputs = node.outputs;
  if (outputs.size() < 2 || outputs[1].value_type != "flow") return;
  if (node.node_type == kForLoop) {
    if (outputs.size() == 3) std::swap(outputs[1], outputs[2]);
  } else if (node.node_type == kForLoopBreak) {
    if (outputs.size() == 3) std::swap(outputs[1], outputs[2]);
    if (node.inputs.size() == 4)
      std::rotate(node.inputs.begin() + 1, node.inputs.begin() + 2, node.inputs.end());
  }
}

}  // namespace

Result<std::vector<g5::Operation>> build_operations_v0_5_0(std::vector<g4::Node> nodes,
                                                           std::vector<g4::Edge> edges) {
  const SpecTypeMap& type_table = shared_spec_type_map_v0_4_0();
  const SpecNodeMap& node_table = shared_spec_node_map_v0_4_0();
  std::vector<g5::Operation> operations;

  std::vector<std::string> type_names;
  std::unordered_map<std::string, DataTypeSpec> type_specs;
  for (const auto& node : nodes) {
    for (const auto* side : {&node.inputs, &node.outputs}) {
      for (const auto& socket : *side) {
        auto parsed = parse_data_type(socket.value_type);
        if (!parsed) return fail(error_from_type_name(parsed.error().text));
        const auto* data = std::get_if<TypeRefData>(&*parsed);
        if (data == nullptr) continue;
        if (type_specs.contains(data->name)) continue;
        auto row = type_table.find(data->name);
        type_specs.emplace(data->name,
                           row != type_table.end() ? row->second : placeholder_type(data->name));
        type_names.push_back(data->name);
      }
    }
  }
  for (const auto& name : type_names) {
    operations.push_back(g6::op::DefineType{std::move(type_specs.at(name))});
  }

  std::vector<std::string> node_types;
  std::unordered_map<std::string, node_spec_v0_4_0::NodeSpec> node_specs;
  for (const auto& node : nodes) {
    if (node_specs.contains(node.spec.node_type)) continue;
    node_specs.emplace(node.spec.node_type, node.spec);
    node_types.push_back(node.spec.node_type);
  }
  for (const auto& type : node_types) {
    auto row = uses_table_row(type) ? node_table.find(type) : node_table.end();
    node_spec_v0_4_0::NodeSpec spec =
        row != node_table.end() ? row->second : std::move(node_specs.at(type));
    operations.push_back(g5::op::DefineNode{std::move(spec)});
  }

  for (auto& node : nodes) {
    std::vector<std::string> input_help;
    std::vector<std::string> output_help;
    if (node.spec.node_type == kMacroExit && !node.inputs.empty()) {
      input_help = user_socket_help(node, "userDefinedInputs");
    } else if (node.spec.node_type == kMacroEntry && !node.outputs.empty()) {
      output_help = user_socket_help(node, "userDefinedOutputs");
    }
    g6::Node added;
    added.id = std::move(node.id);
    added.node_type = node.spec.node_type;
    added.position = g6::Position{node.metadata.position_x, node.metadata.position_y};
    added.inputs = carry_sockets(std::move(node.inputs), input_help);
    added.outputs = carry_sockets(std::move(node.outputs), output_help);
    reorder_loop_sockets(added);
    operations.push_back(g6::op::NodeAdd{std::move(added)});
  }

  for (auto& edge : edges) operations.push_back(g6::op::ConnectionAdd{std::move(edge)});
  return operations;
}

Result<g5::JsonGraph> migrate_to_v0_5_0(g4::JsonGraph document) {
  auto operations = build_operations_v0_5_0(std::move(document.nodes), std::move(document.edges));
  if (!operations) return fail(std::move(operations.error()));
  g5::JsonGraph out;
  out.vastrel_version = "0.5.0";
  out.metadata = std::move(document.metadata);
  out.operations = std::move(*operations);
  return out;
}

}  // namespace exec_graph_toolbox::versions
