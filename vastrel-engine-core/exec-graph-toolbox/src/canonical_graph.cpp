#include "exec_graph_toolbox/canonical_graph.hpp"

#include <fmt/format.h>

namespace exec_graph_toolbox {

std::optional<NodeKey> find_node_key(const CanonicalGraph& graph, std::string_view id) {
  auto it = graph.node_index.find(id);
  if (it == graph.node_index.end()) return std::nullopt;
  return it->second;
}

CanonicalNode& node_at(CanonicalGraph& graph, NodeKey key) {
  CanonicalNode* node = graph.nodes.get(key);
  if (!node) {
    invariant_failed(fmt::format("node key {}v{} names no live node", key.index, key.version));
  }
  return *node;
}

const CanonicalNode& node_at(const CanonicalGraph& graph, NodeKey key) {
  return node_at(const_cast<CanonicalGraph&>(graph), key);
}

CanonicalNode* find_node(CanonicalGraph& graph, std::string_view id) {
  auto key = find_node_key(graph, id);
  return key ? &node_at(graph, *key) : nullptr;
}

const CanonicalNode* find_node(const CanonicalGraph& graph, std::string_view id) {
  return find_node(const_cast<CanonicalGraph&>(graph), id);
}

CanonicalSocket* find_pin(std::vector<CanonicalSocket>& pins, std::string_view id) {
  for (auto& pin : pins) {
    if (pin.id == id) return &pin;
  }
  return nullptr;
}

const CanonicalSocket* find_pin(const std::vector<CanonicalSocket>& pins, std::string_view id) {
  return find_pin(const_cast<std::vector<CanonicalSocket>&>(pins), id);
}

namespace {

std::string_view socket_id(const CanonicalSocket& socket) { return socket.id; }

}  // namespace

void index_pins(CanonicalNode& node) {
  node.input_index.update(node.inputs, socket_id);
  node.output_index.update(node.outputs, socket_id);
}

CanonicalSocket* find_input(CanonicalNode& node, std::string_view id) {
  auto at = node.input_index.find(node.inputs, socket_id, id);
  return at ? &node.inputs[*at] : nullptr;
}

const CanonicalSocket* find_input(const CanonicalNode& node, std::string_view id) {
  return find_input(const_cast<CanonicalNode&>(node), id);
}

CanonicalSocket* find_output(CanonicalNode& node, std::string_view id) {
  auto at = node.output_index.find(node.outputs, socket_id, id);
  return at ? &node.outputs[*at] : nullptr;
}

const CanonicalSocket* find_output(const CanonicalNode& node, std::string_view id) {
  return find_output(const_cast<CanonicalNode&>(node), id);
}

Result<CanonicalSocket> socket_from_json(graph_v6::Socket socket) {
  auto type = parse_data_type(socket.value_type);
  if (!type) return fail(type.error().message());
  return CanonicalSocket{std::move(socket.id),          std::move(socket.label),
                         std::move(socket.description), std::move(*type),
                         std::move(socket.value),       {}};
}

graph_v6::Socket socket_to_json(const CanonicalSocket& socket) {
  return graph_v6::Socket{socket.id, socket.label, socket.description, data_type_name(socket.type),
                          socket.value};
}

std::vector<graph_v6::Socket> sockets_to_json(const std::vector<CanonicalSocket>& sockets) {
  std::vector<graph_v6::Socket> out;
  out.reserve(sockets.size());
  for (const auto& socket : sockets) out.push_back(socket_to_json(socket));
  return out;
}

}  // namespace exec_graph_toolbox
