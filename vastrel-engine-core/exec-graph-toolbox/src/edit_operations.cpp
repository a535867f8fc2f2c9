#include "exec_graph_toolbox/edit_operations.hpp"

#include <fmt/format.h>

#include "exec_graph_toolbox/connection_rules.hpp"

namespace exec_graph_toolbox {

namespace op = graph_v6::op;

namespace {

OperationOutcome changed(CanonicalGraph& graph, graph_v6::Operation applied,
                         graph_v6::Operation inverse) {
  graph.document.operations.push_back(std::move(applied));
  return std::optional<graph_v6::Operation>(std::move(inverse));
}

std::unexpected<Error> node_error(std::string message, std::string_view id) {
  return fail(Error(std::move(message), split_path(id)));
}

// Converts every socket before anything changes; the error names node and pin.
Result<std::vector<CanonicalSocket>> convert_sockets(const std::vector<graph_v6::Socket>& sockets,
                                                     std::string_view node_id, bool is_input) {
  std::vector<CanonicalSocket> out;
  out.reserve(sockets.size());
  for (const auto& socket : sockets) {
    // What `socket_from_json` makes, without copying the type text it parses.
    auto type = parse_data_type(socket.value_type);
    if (!type) {
      return fail(Error(type.error().message(), split_path_with(node_id, socket.id, is_input)));
    }
    out.push_back(CanonicalSocket{
        socket.id, socket.label, socket.description, std::move(*type), socket.value, {}});
  }
  return out;
}

// Points the entry {old_key, pin} at new_key, or drops it when new_key is empty.
void retarget_end(std::vector<ConnectionEnd>& ends, NodeKey old_key, std::string_view pin,
                  std::optional<NodeKey> new_key) {
  for (auto it = ends.begin(); it != ends.end(); ++it) {
    if (it->node != old_key || it->pin != pin) continue;
    if (new_key) {
      it->node = *new_key;
    } else {
      ends.erase(it);
    }
    return;
  }
  invariant_failed("connection recorded at one end only");
}

CanonicalSocket& pin_or_die(CanonicalSocket* pin, std::string_view id) {
  if (!pin) invariant_failed(fmt::format("connected pin `{}` is missing", id));
  return *pin;
}

}  // namespace

OperationOutcome set_graph_type(CanonicalGraph& graph, graph_v6::GraphType type) {
  if (graph.graph_type == type) return std::nullopt;
  auto previous = graph.graph_type;
  graph.graph_type = type;
  return changed(graph, op::SetGraphType{type}, op::SetGraphType{previous});
}

namespace {

// The node added and its operation recorded; the inverse is the caller's.
Result<void> node_add_recorded(CanonicalGraph& graph, graph_v6::Node node) {
  if (graph.node_index.contains(node.id)) {
    return node_error(fmt::format("node with id `{}` already exists", node.id), node.id);
  }
  auto inputs = convert_sockets(node.inputs, node.id, true);
  if (!inputs) return fail(std::move(inputs.error()));
  auto outputs = convert_sockets(node.outputs, node.id, false);
  if (!outputs) return fail(std::move(outputs.error()));

  CanonicalNode added{
      node.id, node.node_type, node.position, std::move(*inputs), std::move(*outputs), {}, {}};
  index_pins(added);
  NodeKey key = graph.nodes.insert(std::move(added));
  graph.node_index.emplace(node.id, key);
  graph.document.operations.push_back(op::NodeAdd{std::move(node)});
  return {};
}

}  // namespace

OperationOutcome node_add(CanonicalGraph& graph, graph_v6::Node node) {
  std::string id = node.id;
  if (auto added = node_add_recorded(graph, std::move(node)); !added) {
    return fail(std::move(added.error()));
  }
  return std::optional<graph_v6::Operation>(op::NodeRemove{std::move(id)});
}

OperationOutcome node_move(CanonicalGraph& graph, op::NodeMove move) {
  CanonicalNode* node = find_node(graph, move.id);
  if (!node) return node_error("node not found", move.id);
  // Plain float comparison: a NaN coordinate never counts as unchanged.
  if (node->position.x == move.position.x && node->position.y == move.position.y) {
    return std::nullopt;
  }
  auto previous = node->position;
  node->position = move.position;
  std::string id = move.id;
  return changed(graph, std::move(move), op::NodeMove{std::move(id), previous});
}

OperationOutcome node_set_input(CanonicalGraph& graph, op::NodeSetInput set) {
  CanonicalNode* node = find_node(graph, set.id);
  if (!node) return node_error("node not found", set.id);
  CanonicalSocket* pin = find_input(*node, set.socket);
  if (!pin) return fail(Error("input not found", split_path_with(set.id, set.socket, true)));
  auto previous = std::exchange(pin->value, set.value);
  op::NodeSetInput inverse{set.id, set.socket, std::move(previous)};
  return changed(graph, std::move(set), std::move(inverse));
}

OperationOutcome node_replace(CanonicalGraph& graph, graph_v6::NodeReplace replace) {
  auto found = find_node_key(graph, replace.id);
  if (!found) return node_error("node not found", replace.id);
  const NodeKey old_key = *found;
  const CanonicalNode& current = node_at(graph, old_key);
  graph_v6::NodeReplace inverse{current.id, current.type, sockets_to_json(current.inputs),
                                sockets_to_json(current.outputs)};

  auto inputs = convert_sockets(replace.inputs, replace.id, true);
  if (!inputs) return fail(std::move(inputs.error()));
  auto outputs = convert_sockets(replace.outputs, replace.id, false);
  if (!outputs) return fail(std::move(outputs.error()));
  CanonicalNode fresh{
      current.id, replace.node_type, current.position, std::move(*inputs), std::move(*outputs), {},
      {}};
  index_pins(fresh);

  // Nothing fails from here on. Release the old slot first so the new record
  // takes the same slot index (LIFO reuse) and keeps its place in enumeration.
  CanonicalNode previous = std::move(*graph.nodes.remove(old_key));
  const NodeKey new_key = graph.nodes.insert(std::move(fresh));
  graph.node_index.insert_or_assign(previous.id, new_key);
  CanonicalNode& now = node_at(graph, new_key);
  auto mapped = [&](NodeKey key) { return key == old_key ? new_key : key; };

  // Carry over each connection whose pin still exists here with a connectable
  // type; drop the rest at both ends. Self-connections are judged the same way
  // from both of their ends.
  for (const auto& pin : previous.outputs) {
    for (const auto& end : pin.connections) {
      CanonicalSocket* new_pin = find_output(now, pin.id);
      const bool self = end.node == old_key;
      const CanonicalSocket* target =
          self ? find_input(now, end.pin)
               : &pin_or_die(find_input(node_at(graph, end.node), end.pin), end.pin);
      bool keep = new_pin && target && pin_types_connectable(new_pin->type, target->type);
      if (keep) new_pin->connections.push_back(ConnectionEnd{mapped(end.node), end.pin});
      if (!self) {
        retarget_end(pin_or_die(find_input(node_at(graph, end.node), end.pin), end.pin).connections,
                     old_key, pin.id, keep ? std::optional(new_key) : std::nullopt);
      }
    }
  }
  for (const auto& pin : previous.inputs) {
    for (const auto& end : pin.connections) {
      CanonicalSocket* new_pin = find_input(now, pin.id);
      const bool self = end.node == old_key;
      const CanonicalSocket* source =
          self ? find_output(now, end.pin)
               : &pin_or_die(find_output(node_at(graph, end.node), end.pin), end.pin);
      bool keep = new_pin && source && pin_types_connectable(source->type, new_pin->type);
      if (keep) new_pin->connections.push_back(ConnectionEnd{mapped(end.node), end.pin});
      if (!self) {
        retarget_end(
            pin_or_die(find_output(node_at(graph, end.node), end.pin), end.pin).connections,
            old_key, pin.id, keep ? std::optional(new_key) : std::nullopt);
      }
    }
  }
  return changed(graph, op::NodeReplace{std::move(replace)}, op::NodeReplace{std::move(inverse)});
}

OperationOutcome node_remove(CanonicalGraph& graph, std::string id) {
  auto key = find_node_key(graph, id);
  if (!key) return node_error("node not found", id);
  const CanonicalNode& node = node_at(graph, *key);
  for (const auto* pins : {&node.inputs, &node.outputs}) {
    for (const auto& pin : *pins) {
      if (!pin.connections.empty()) return node_error("cannot remove node with connections", id);
    }
  }
  CanonicalNode removed = std::move(*graph.nodes.remove(*key));
  graph.node_index.erase(id);
  graph_v6::Node restored{std::move(removed.id), std::move(removed.type), removed.position,
                          sockets_to_json(removed.inputs), sockets_to_json(removed.outputs)};
  return changed(graph, op::NodeRemove{std::move(id)}, op::NodeAdd{std::move(restored)});
}

OperationOutcome comment_add(CanonicalGraph& graph, graph_v6::Comment comment) {
  if (graph.comments.contains(comment.id)) {
    return fail(fmt::format("comment with id `{}` already exists", comment.id));
  }
  for (const auto& node_id : comment.nodes) {
    if (!graph.node_index.contains(node_id)) {
      return fail(fmt::format("node with id `{}` not found", node_id));
    }
  }
  graph.comments.emplace(comment.id, comment);
  std::string id = comment.id;
  return changed(graph, op::CommentAdd{std::move(comment)}, op::CommentRemove{std::move(id)});
}

OperationOutcome comment_edit(CanonicalGraph& graph, graph_v6::CommentEdit edit) {
  auto it = graph.comments.find(edit.id);
  if (it == graph.comments.end()) {
    return fail(fmt::format("comment with id `{}` not found", edit.id));
  }
  graph_v6::CommentEdit inverse{edit.id, std::nullopt, std::nullopt};
  if (edit.text) inverse.text = std::exchange(it->second.text, *edit.text);
  if (edit.color) inverse.color = std::exchange(it->second.color, *edit.color);
  return changed(graph, op::CommentEdit{std::move(edit)}, op::CommentEdit{std::move(inverse)});
}

OperationOutcome comment_remove(CanonicalGraph& graph, std::string id) {
  auto it = graph.comments.find(id);
  if (it == graph.comments.end()) return fail(fmt::format("comment with id `{}` not found", id));
  graph_v6::Comment removed = std::move(it->second);
  graph.comments.erase(it);
  return changed(graph, op::CommentRemove{std::move(id)}, op::CommentAdd{std::move(removed)});
}

OperationOutcome apply_operation(CanonicalGraph& graph, graph_v6::Operation operation) {
  struct Dispatch {
    CanonicalGraph& graph;
    OperationOutcome operator()(op::SetGraphType& o) { return set_graph_type(graph, o.graph_type); }
    // Definitions are not tracked by the canonical graph.
    OperationOutcome operator()(op::DefineType&) { return std::nullopt; }
    OperationOutcome operator()(op::DefineNode&) { return std::nullopt; }
    OperationOutcome operator()(op::UnDefineType&) { return std::nullopt; }
    OperationOutcome operator()(op::UnDefineNode&) { return std::nullopt; }
    OperationOutcome operator()(op::NodeAdd& o) { return node_add(graph, std::move(o.node)); }
    OperationOutcome operator()(op::NodeMove& o) { return node_move(graph, std::move(o)); }
    OperationOutcome operator()(op::NodeSetInput& o) { return node_set_input(graph, std::move(o)); }
    OperationOutcome operator()(op::NodeReplace& o) {
      return node_replace(graph, std::move(o.node));
    }
    OperationOutcome operator()(op::NodeRemove& o) { return node_remove(graph, std::move(o.id)); }
    OperationOutcome operator()(op::ConnectionAdd& o) {
      return connection_add(graph, std::move(o.edge));
    }
    OperationOutcome operator()(op::ConnectionRemove& o) {
      return connection_remove(graph, std::move(o.edge));
    }
    OperationOutcome operator()(op::CommentAdd& o) {
      return comment_add(graph, std::move(o.comment));
    }
    OperationOutcome operator()(op::CommentEdit& o) {
      return comment_edit(graph, std::move(o.edit));
    }
    OperationOutcome operator()(op::CommentRemove& o) {
      return comment_remove(graph, std::move(o.id));
    }
  };
  return std::visit(Dispatch{graph}, operation);
}

Result<CanonicalGraph> graph_from_operations(graph_v6::JsonGraph document) {
  CanonicalGraph graph;
  graph.document.metadata = std::move(document.metadata);
  // Sized once, so the replay does not move nodes and operations as they grow.
  graph.document.operations.reserve(document.operations.size());
  std::size_t added = 0;
  for (const auto& operation : document.operations) {
    added += std::holds_alternative<op::NodeAdd>(operation);
  }
  graph.nodes.reserve(added);
  graph.node_index.reserve(added);
  // The two operations a saved graph is mostly made of skip their unused inverses.
  auto& operations = document.operations;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    auto& operation = operations[i];
    Result<void> applied;
    if (auto* add = std::get_if<op::NodeAdd>(&operation)) {
      applied = node_add_recorded(graph, std::move(add->node));
    } else if (auto* connect = std::get_if<op::ConnectionAdd>(&operation)) {
      applied = connection_add_recorded(graph, std::move(connect->edge));
    } else if (std::holds_alternative<op::ConnectionRemove>(operation)) {
      // A run of removals compacts each pin list once: removing a fan-in one connection
      // at a time would move the rest of its list every time.
      std::vector<graph_v6::Edge> edges;
      for (; i < operations.size(); ++i) {
        auto* remove = std::get_if<op::ConnectionRemove>(&operations[i]);
        if (!remove) break;
        edges.push_back(std::move(remove->edge));
      }
      --i;
      applied = connections_remove(graph, std::move(edges));
    } else if (auto outcome = apply_operation(graph, std::move(operation)); !outcome) {
      applied = fail(std::move(outcome.error()));
    }
    if (!applied) return fail(std::move(applied.error()));
  }
  return graph;
}

}  // namespace exec_graph_toolbox
