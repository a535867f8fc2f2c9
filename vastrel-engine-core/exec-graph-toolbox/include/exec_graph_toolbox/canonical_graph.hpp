#pragma once
// The canonical graph: the in-memory form of a 0.6.0 graph document. It holds
// the document (version, metadata, the operations that changed the graph) and
// the state those operations built: graph type, nodes with pins, connections
// and comments. It knows no node registry.
//
// Single owner, no locks. Changed only through the edit operations.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec_graph_toolbox/error.hpp"
#include "exec_graph_toolbox/identifiers.hpp"
#include "exec_graph_toolbox/name_index.hpp"
#include "exec_graph_toolbox/slot_map.hpp"
#include "exec_graph_toolbox/type_registry.hpp"
#include "exec_graph_toolbox/versions/graph_v0_6_0.hpp"

namespace exec_graph_toolbox {

namespace graph_v6 = versions::graph_v0_6_0;

using NodeKey = SlotKey;

// The far end of a connection: the other node and its pin identifier.
struct ConnectionEnd {
  NodeKey node;
  std::string pin;
  bool operator==(const ConnectionEnd&) const = default;
};

struct CanonicalSocket {
  std::string id;
  std::string label;
  std::optional<std::string> description;
  DataTypeRef type;
  std::optional<nlohmann::ordered_json> value;
  std::vector<ConnectionEnd> connections;  // oldest first
  bool operator==(const CanonicalSocket&) const = default;
};

struct CanonicalNode {
  std::string id;
  std::string type;
  graph_v6::Position position;
  std::vector<CanonicalSocket> inputs;
  std::vector<CanonicalSocket> outputs;
  // Pin id to position, first occurrence winning (set by `index_pins`).
  NameIndex input_index;
  NameIndex output_index;
  bool operator==(const CanonicalNode&) const = default;
};

struct CanonicalGraph {
  // vastrelVersion, metadata and the operations that changed the graph; saving
  // the graph writes exactly this.
  graph_v6::JsonGraph document;
  graph_v6::GraphType graph_type = graph_v6::GraphType::Generic;
  StringMap<NodeKey> node_index;
  SlotMap<CanonicalNode> nodes;
  StringMap<graph_v6::Comment> comments;
};

// Occupied slots in slot index order (not insertion order once slots are reused);
// iterate with `for (auto [key, node] : node_slots_iter(graph))`.
inline const SlotMap<CanonicalNode>& node_slots_iter(const CanonicalGraph& graph) {
  return graph.nodes;
}

std::optional<NodeKey> find_node_key(const CanonicalGraph& graph, std::string_view id);
CanonicalNode* find_node(CanonicalGraph& graph, std::string_view id);
const CanonicalNode* find_node(const CanonicalGraph& graph, std::string_view id);
// A key from the index or from a connection end must name a live node; anything
// else is a broken invariant and stops the process.
CanonicalNode& node_at(CanonicalGraph& graph, NodeKey key);
const CanonicalNode& node_at(const CanonicalGraph& graph, NodeKey key);

// First pin whose id matches byte for byte.
CanonicalSocket* find_pin(std::vector<CanonicalSocket>& pins, std::string_view id);
const CanonicalSocket* find_pin(const std::vector<CanonicalSocket>& pins, std::string_view id);
// The same through the node's pin indexes, once `index_pins` has run on it.
void index_pins(CanonicalNode& node);
CanonicalSocket* find_input(CanonicalNode& node, std::string_view id);
const CanonicalSocket* find_input(const CanonicalNode& node, std::string_view id);
CanonicalSocket* find_output(CanonicalNode& node, std::string_view id);
const CanonicalSocket* find_output(const CanonicalNode& node, std::string_view id);

// Fails with "invalid data type: <valueType>" (no trace; the caller adds node and pin).
Result<CanonicalSocket> socket_from_json(graph_v6::Socket socket);
// The valueType is written from the parsed type, so it comes back normalised.
graph_v6::Socket socket_to_json(const CanonicalSocket& socket);
std::vector<graph_v6::Socket> sockets_to_json(const std::vector<CanonicalSocket>& sockets);

}  // namespace exec_graph_toolbox
