#include "exec_graph_toolbox/connection_rules.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace exec_graph_toolbox {

namespace op = graph_v6::op;

bool pin_types_connectable(const DataTypeRef& source, const DataTypeRef& target) {
  if (is_flow(source) || is_flow(target)) return is_flow(source) && is_flow(target);
  // Same kind with the same number or name and the same container.
  return source == target;
}

namespace {

struct ResolvedEdge {
  NodeKey source_key;
  NodeKey target_key;
  CanonicalSocket* source_pin;
  CanonicalSocket* target_pin;
};

// The four lookups shared by adding and removing, in their fixed order.
Result<ResolvedEdge> resolve_edge(CanonicalGraph& graph, const graph_v6::Edge& edge) {
  auto source_key = find_node_key(graph, edge.source);
  if (!source_key) return fail(Error("source node not found", split_path(edge.source)));
  CanonicalSocket* source_pin = find_output(node_at(graph, *source_key), edge.source_handle);
  if (!source_pin) {
    return fail(
        Error("source pin not found", split_path_with(edge.source, edge.source_handle, false)));
  }
  auto target_key = find_node_key(graph, edge.target);
  if (!target_key) return fail(Error("target node not found", split_path(edge.target)));
  CanonicalSocket* target_pin = find_input(node_at(graph, *target_key), edge.target_handle);
  if (!target_pin) {
    return fail(
        Error("target pin not found", split_path_with(edge.target, edge.target_handle, true)));
  }
  return ResolvedEdge{*source_key, *target_key, source_pin, target_pin};
}

Error at_source(std::string message, const graph_v6::Edge& edge) {
  return Error(std::move(message), split_path_with(edge.source, edge.source_handle, false));
}
Error at_target(std::string message, const graph_v6::Edge& edge) {
  return Error(std::move(message), split_path_with(edge.target, edge.target_handle, true));
}

}  // namespace

Result<void> connection_add_recorded(CanonicalGraph& graph, graph_v6::Edge edge) {
  auto resolved = resolve_edge(graph, edge);
  if (!resolved) return fail(std::move(resolved.error()));
  auto& [source_key, target_key, source_pin, target_pin] = *resolved;

  const bool source_flow = is_flow(source_pin->type);
  const bool target_flow = is_flow(target_pin->type);
  if (source_flow && target_flow) {
    if (!source_pin->connections.empty()) {
      return fail(at_source("output flow pin cannot have more than one connection", edge));
    }
  } else if (source_flow || target_flow) {
    return fail(at_source("cannot connect flow pin to data pin", edge));
  } else {
    if (!target_pin->connections.empty()) {
      return fail(at_target("input data pin cannot have more than one connection", edge));
    }
    if (!pin_types_connectable(source_pin->type, target_pin->type)) {
      return fail(
          at_target(fmt::format("cannot connect pins with different data types ({} != {})",
                                data_type_name(source_pin->type), data_type_name(target_pin->type)),
                    edge));
    }
  }

  source_pin->connections.push_back(ConnectionEnd{target_key, edge.target_handle});
  target_pin->connections.push_back(ConnectionEnd{source_key, edge.source_handle});
  graph.document.operations.push_back(op::ConnectionAdd{std::move(edge)});
  return {};
}

OperationOutcome connection_add(CanonicalGraph& graph, graph_v6::Edge edge) {
  graph_v6::Edge inverse = edge;
  if (auto added = connection_add_recorded(graph, std::move(edge)); !added) {
    return fail(std::move(added.error()));
  }
  return std::optional<graph_v6::Operation>(op::ConnectionRemove{std::move(inverse)});
}

OperationOutcome connection_remove(CanonicalGraph& graph, graph_v6::Edge edge) {
  auto resolved = resolve_edge(graph, edge);
  if (!resolved) return fail(std::move(resolved.error()));
  auto& [source_key, target_key, source_pin, target_pin] = *resolved;

  auto find_end = [](std::vector<ConnectionEnd>& ends, NodeKey key, std::string_view pin) {
    for (auto it = ends.begin(); it != ends.end(); ++it) {
      if (it->node == key && it->pin == pin) return it;
    }
    return ends.end();
  };
  auto at_source_end = find_end(source_pin->connections, target_key, edge.target_handle);
  if (at_source_end == source_pin->connections.end()) {
    return fail(at_source("connection not found", edge));
  }
  auto at_target_end = find_end(target_pin->connections, source_key, edge.source_handle);
  if (at_target_end == target_pin->connections.end()) {
    return fail(at_target("connection not found", edge));
  }
  // A self-connection of one pin list cannot occur (outputs vs inputs), so the
  // two erasures never invalidate each other.
  source_pin->connections.erase(at_source_end);
  target_pin->connections.erase(at_target_end);

  graph_v6::Edge inverse = edge;
  graph.document.operations.push_back(op::ConnectionRemove{std::move(edge)});
  return std::optional<graph_v6::Operation>(op::ConnectionAdd{std::move(inverse)});
}

namespace {

// The connection ends of one pin list being removed from: removed entries are marked and
// the list compacted once. Lookups find the first live entry, as a scan from the front does.
class EndRemoval {
 public:
  explicit EndRemoval(std::vector<ConnectionEnd>& ends) : ends_(&ends), removed_(ends.size()) {}

  // The first live entry {key, pin}.
  std::optional<std::size_t> find(NodeKey key, std::string_view pin) {
    if (ends_->size() < NameIndex::kIndexedFrom) {
      for (std::size_t i = 0; i < ends_->size(); ++i) {
        const ConnectionEnd& end = (*ends_)[i];
        if (!removed_[i] && end.node == key && end.pin == pin) return i;
      }
      return std::nullopt;
    }
    if (positions_.empty()) {
      for (std::size_t i = 0; i < ends_->size(); ++i) {
        positions_[key_text((*ends_)[i].node, (*ends_)[i].pin)].at.push_back(i);
      }
    }
    auto it = positions_.find(key_text(key, pin));
    // Only this removal marks entries of the list, so the live entries of a key are the
    // last ones of its positions.
    if (it == positions_.end() || it->second.removed == it->second.at.size()) return std::nullopt;
    return it->second.at[it->second.removed];
  }

  // Marks what `find` just gave.
  void remove(std::size_t position) {
    removed_[position] = true;
    if (!positions_.empty()) {
      const ConnectionEnd& end = (*ends_)[position];
      ++positions_.find(key_text(end.node, end.pin))->second.removed;
    }
  }

  void compact() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ends_->size(); ++i) {
      if (removed_[i]) continue;
      if (kept != i) (*ends_)[kept] = std::move((*ends_)[i]);
      ++kept;
    }
    ends_->resize(kept);
  }

 private:
  static std::string key_text(NodeKey key, std::string_view pin) {
    std::string text(reinterpret_cast<const char*>(&key.index), sizeof key.index);
    text.append(reinterpret_cast<const char*>(&key.version), sizeof key.version);
    text.append(pin);
    return text;
  }

  struct Positions {
    std::vector<std::size_t> at;  // in list order
    std::size_t removed = 0;      // how many of `at` are marked
  };

  std::vector<ConnectionEnd>* ends_;
  std::vector<bool> removed_;
  std::unordered_map<std::string, Positions> positions_;
};

}  // namespace

Result<void> connections_remove(CanonicalGraph& graph, std::vector<graph_v6::Edge> edges) {
  std::unordered_map<std::vector<ConnectionEnd>*, EndRemoval> lists;
  auto removal = [&](std::vector<ConnectionEnd>& ends) -> EndRemoval& {
    return lists.try_emplace(&ends, ends).first->second;
  };
  auto finish = [&] {
    for (auto& [ends, pending] : lists) pending.compact();
  };
  for (graph_v6::Edge& edge : edges) {
    auto resolved = resolve_edge(graph, edge);
    if (!resolved) {
      finish();
      return fail(std::move(resolved.error()));
    }
    auto& [source_key, target_key, source_pin, target_pin] = *resolved;
    EndRemoval& at_source_pin = removal(source_pin->connections);
    std::optional<std::size_t> source_end = at_source_pin.find(target_key, edge.target_handle);
    if (!source_end) {
      finish();
      return fail(at_source("connection not found", edge));
    }
    EndRemoval& at_target_pin = removal(target_pin->connections);
    std::optional<std::size_t> target_end = at_target_pin.find(source_key, edge.source_handle);
    if (!target_end) {
      finish();
      return fail(at_target("connection not found", edge));
    }
    at_source_pin.remove(*source_end);
    at_target_pin.remove(*target_end);
    graph.document.operations.push_back(op::ConnectionRemove{std::move(edge)});
  }
  finish();
  return {};
}

Result<void> resolve_wildcard_socket(graph_v6::Socket& socket, const WildcardTypeNames& names) {
  auto parsed = parse_data_type(socket.value_type);
  if (!parsed) return fail("unable to parse data type: " + parsed.error().message());
  const auto* wildcard = std::get_if<TypeRefWildcard>(&*parsed);
  if (!wildcard) return {};
  auto it = names.find(wildcard->index);
  if (it == names.end()) return {};
  socket.value_type = data_type_name(TypeRefData{it->second, wildcard->container});
  return {};
}

}  // namespace exec_graph_toolbox
