#pragma once
// Small builders for graph documents used by the graph editing tests.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exec_graph_toolbox/canonical_graph.hpp"
#include "exec_graph_toolbox/edit_operations.hpp"

namespace exec_graph_toolbox::testing_helpers {

namespace g6 = versions::graph_v0_6_0;
using Json = nlohmann::ordered_json;

inline g6::Socket sock(std::string id, std::string type, std::optional<Json> value = std::nullopt) {
  return g6::Socket{id, id, std::nullopt, std::move(type), std::move(value)};
}

inline g6::Node node(std::string id, std::string type, std::vector<g6::Socket> inputs,
                     std::vector<g6::Socket> outputs, g6::Position position = {0.0, 0.0}) {
  return g6::Node{std::move(id), std::move(type), position, std::move(inputs), std::move(outputs)};
}

inline g6::Edge edge(std::string source, std::string source_handle, std::string target,
                     std::string target_handle) {
  return g6::Edge{std::move(source), std::move(source_handle), std::move(target),
                  std::move(target_handle)};
}

inline g6::Operation add(g6::Node n) { return g6::op::NodeAdd{std::move(n)}; }
inline g6::Operation connect(g6::Edge e) { return g6::op::ConnectionAdd{std::move(e)}; }

// Applies and requires success; returns the inverse (if any).
inline std::optional<g6::Operation> apply_ok(CanonicalGraph& graph, g6::Operation operation) {
  auto outcome = apply_operation(graph, std::move(operation));
  if (!outcome) {
    ADD_FAILURE() << "operation failed: " << error_fmt(outcome.error());
    return std::nullopt;
  }
  return *outcome;
}

inline std::vector<std::string> node_ids(const CanonicalGraph& graph) {
  std::vector<std::string> ids;
  for (auto [key, n] : node_slots_iter(graph)) ids.push_back(n.id);
  return ids;
}

// The graph's state in a comparable form: nodes in slot order with pins and the
// ids (not keys) at the other end of each connection, then comments and type.
inline std::string state_of(const CanonicalGraph& graph) {
  Json out = Json::object();
  out["type"] = static_cast<int>(graph.graph_type);
  Json nodes = Json::array();
  for (auto [key, n] : node_slots_iter(graph)) {
    Json jn = {{"id", n.id}, {"type", n.type}, {"x", n.position.x}, {"y", n.position.y}};
    for (const auto* pins : {&n.inputs, &n.outputs}) {
      Json jp = Json::array();
      for (const auto& p : *pins) {
        Json ends = Json::array();
        for (const auto& e : p.connections) ends.push_back(node_at(graph, e.node).id + "." + e.pin);
        jp.push_back({{"id", p.id},
                      {"type", data_type_name(p.type)},
                      {"value", p.value ? *p.value : Json("<none>")},
                      {"ends", ends}});
      }
      jn[pins == &n.inputs ? "in" : "out"] = jp;
    }
    nodes.push_back(jn);
  }
  out["nodes"] = nodes;
  std::map<std::string, Json> comments;  // sorted, whatever the hash order
  for (const auto& [id, c] : graph.comments) {
    comments[id] = {{"text", c.text}, {"color", c.color}, {"nodes", c.nodes}};
  }
  out["comments"] = comments;
  return out.dump();
}

}  // namespace exec_graph_toolbox::testing_helpers
