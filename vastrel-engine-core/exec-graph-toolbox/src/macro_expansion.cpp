#include "exec_graph_toolbox/macro_expansion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "exec_graph_toolbox/connection_rules.hpp"
#include "exec_graph_toolbox/edit_operations.hpp"
#include "exec_graph_toolbox/graph_queries.hpp"

namespace exec_graph_toolbox {

namespace op = graph_v6::op;
namespace spec6 = versions::node_spec_v0_6_0;

namespace {

constexpr std::string_view kEntryType = "macro/entry";
constexpr std::string_view kExitType = "macro/exit";

spec6::PinSpec pin_spec_from_socket(const CanonicalSocket& socket) {
  spec6::PinSpec pin;
  pin.label = socket.label;
  pin.description = socket.description;
  if (std::holds_alternative<TypeRefFlow>(socket.type)) {
    pin.pin_type = spec6::pin_type::Flow{};
    pin.container = PinContainer::Single;
  } else if (const auto* w = std::get_if<TypeRefWildcard>(&socket.type)) {
    pin.pin_type = spec6::pin_type::Wildcard{w->index};
    pin.container = w->container;
  } else {
    const auto& data = std::get<TypeRefData>(socket.type);
    pin.pin_type = spec6::pin_type::Data{data.name};
    pin.container = data.container;
  }
  pin.count = spec6::PinCount::One;
  return pin;
}

}  // namespace

Result<spec6::NodeSpec> macro_node_spec(const CanonicalGraph& macro) {
  std::vector<const CanonicalNode*> entries;
  std::vector<const CanonicalNode*> exits;
  for (auto [key, node] : node_slots_iter(macro)) {
    if (node.type == kEntryType) entries.push_back(&node);
    if (node.type == kExitType) exits.push_back(&node);
  }
  if (entries.size() != 1 || exits.size() != 1) {
    return fail("invalid number of entry/exit tunnels");
  }
  graph_v6::GraphMetadata metadata = macro.document.metadata.value_or(graph_v6::GraphMetadata{});

  spec6::NodeSpec spec;
  spec.node_type = std::move(metadata.type);
  spec.category = std::move(metadata.category);
  spec.theme = spec6::Color::Purple;
  spec.label = std::move(metadata.label);
  spec.description = std::move(metadata.help_text);
  for (const auto& socket : entries.front()->outputs) {
    spec.inputs.push_back(pin_spec_from_socket(socket));
  }
  for (const auto& socket : exits.front()->inputs) {
    spec.outputs.push_back(pin_spec_from_socket(socket));
  }
  spec.deprecated = std::move(metadata.deprecated);
  return spec;
}

namespace {

struct IncomingRecord {
  std::string source;
  std::string source_pin;
  std::string input_pin;
  size_t position = 0;
};

struct OutgoingRecord {
  std::string output_pin;
  std::string target;
  std::string target_pin;
  size_t position = 0;
};

// Operations a graph built only from node and connection additions records.
bool is_additive(const graph_v6::Operation& operation) {
  return std::holds_alternative<op::NodeAdd>(operation) ||
         std::holds_alternative<op::ConnectionAdd>(operation) ||
         std::holds_alternative<op::DefineType>(operation) ||
         std::holds_alternative<op::DefineNode>(operation) ||
         std::holds_alternative<op::CommentAdd>(operation) ||
         std::holds_alternative<op::CommentEdit>(operation) ||
         std::holds_alternative<op::CommentRemove>(operation);
}

// The macro graph's current state as node and connection additions. A macro
// whose file also moved, replaced or removed nodes, set inputs or removed
// connections expands from this, which builds the same graph the file did.
std::vector<graph_v6::Operation> additive_operations(const CanonicalGraph& macro) {
  std::vector<graph_v6::Operation> out;
  for (auto [key, node] : node_slots_iter(macro)) {
    out.push_back(
        op::NodeAdd{graph_v6::Node{node.id, node.type, node.position, sockets_to_json(node.inputs),
                                   sockets_to_json(node.outputs)}});
  }
  for (auto& entry : list_connections(macro)) {
    out.push_back(
        op::ConnectionAdd{graph_v6::Edge{std::move(entry.source), std::move(entry.source_pin),
                                         std::move(entry.target), std::move(entry.target_pin)}});
  }
  return out;
}

std::string_view socket_id(const graph_v6::Socket& socket) { return socket.id; }

// Positions of the sockets of a tunnel node, first occurrence winning.
struct SocketPositions {
  const std::vector<graph_v6::Socket>* sockets = nullptr;
  NameIndex index;

  void set(const std::vector<graph_v6::Socket>& list) {
    sockets = &list;
    index.clear();
    index.update(list, socket_id);
  }
  std::optional<size_t> find(std::string_view id) const {
    return index.find(*sockets, socket_id, id);
  }
};

// Each macro instance gets local variables of its own.
void prefix_local_variable(graph_v6::Node& node, const std::string& prefix) {
  std::optional<size_t> name_pin;
  if (node.node_type == "variable/set/local") name_pin = 1;
  if (node.node_type == "variable/get/local") name_pin = 0;
  if (!name_pin || *name_pin >= node.inputs.size()) return;
  auto& socket = node.inputs[*name_pin];
  if (socket.value_type != "string" || !socket.value || !socket.value->is_string()) return;
  socket.value = prefix + socket.value->get<std::string>();
}

}  // namespace

namespace {

// The fixed records of a copied node, its pins and its connection ends.
constexpr std::uint64_t kNodeRecord = sizeof(CanonicalNode);
constexpr std::uint64_t kPinRecord = sizeof(CanonicalSocket);
constexpr std::uint64_t kEndRecord = sizeof(ConnectionEnd);
// Texts up to this length live inside their string (the library's short-string buffer).
const std::size_t kInlineText = std::string().capacity();

// What a string of `length` bytes allocates beyond its own record.
std::uint64_t text_heap(std::size_t length) { return length > kInlineText ? length + 1 : 0; }

// What a JSON value allocates beyond its own record, without recursion.
std::uint64_t json_heap(const nlohmann::ordered_json& value) {
  std::uint64_t bytes = 0;
  std::vector<const nlohmann::ordered_json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::ordered_json* at = pending.back();
    pending.pop_back();
    if (at->is_string()) {
      bytes += sizeof(std::string) + text_heap(at->get_ref<const std::string&>().size());
    } else if (at->is_object()) {
      bytes += sizeof(nlohmann::ordered_json::object_t);
      for (auto it = at->begin(); it != at->end(); ++it) {
        bytes += sizeof(std::string) + sizeof(nlohmann::ordered_json) + text_heap(it.key().size());
        pending.push_back(&it.value());
      }
    } else if (at->is_array()) {
      bytes += sizeof(nlohmann::ordered_json::array_t) + at->size() * sizeof(nlohmann::ordered_json);
      for (const auto& element : *at) pending.push_back(&element);
    }
  }
  return bytes;
}

// A pin's texts and constant: what its record points at.
std::uint64_t pin_heap(const CanonicalSocket& pin) {
  std::uint64_t bytes = text_heap(pin.id.size()) + text_heap(pin.label.size());
  if (pin.description) bytes += text_heap(pin.description->size());
  if (const auto* data = std::get_if<TypeRefData>(&pin.type)) bytes += text_heap(data->name.size());
  if (pin.value) bytes += json_heap(*pin.value);
  return bytes;
}

}  // namespace

std::uint64_t macro_expansion_size(const CanonicalGraph& host, std::string_view instance_id,
                                   const CanonicalGraph& macro) {
  const CanonicalNode* instance = find_node(host, instance_id);
  if (!instance) return 0;
  const std::size_t prefix = instance_id.size() + 2;
  std::uint64_t bytes = 0;
  for (auto [key, node] : node_slots_iter(macro)) {
    if (node.type == kEntryType || node.type == kExitType) {
      // Tunnels are not copied; the instance's constants go to every inner pin an entry
      // output reaches.
      if (node.type != kEntryType) continue;
      for (std::size_t k = 0; k < node.outputs.size() && k < instance->inputs.size(); ++k) {
        const auto& value = instance->inputs[k].value;
        if (value) bytes += node.outputs[k].connections.size() * json_heap(*value);
      }
      continue;
    }
    std::uint64_t records = kNodeRecord;
    std::uint64_t heap = text_heap(prefix + node.id.size()) + text_heap(node.type.size());
    for (const auto* pins : {&node.inputs, &node.outputs}) {
      records += pins->size() * kPinRecord;
      for (const auto& pin : *pins) {
        heap += pin_heap(pin);
        // Both ends of a connection are recorded, each naming the other end's pin.
        records += pin.connections.size() * kEndRecord;
        for (const auto& end : pin.connections) heap += text_heap(end.pin.size());
      }
    }
    // The node limit bounds what ordinary nodes' records take; only records beyond that
    // allowance, and every text and constant they point at, count.
    bytes += heap + (records > kNodeRecordAllowance ? records - kNodeRecordAllowance : 0);
  }
  return bytes;
}

Result<void> expand_macro_node(CanonicalGraph& host, std::string_view instance_id,
                               const ToolboxRegistry& types, const Signature& signature,
                               const CanonicalGraph& macro) {
  const std::string x(instance_id);
  const std::string prefix = x + "::";
  auto at_instance = [&](std::string message) {
    return fail(Error(std::move(message), split_path(x)));
  };

  const CanonicalNode* instance = find_node(host, x);
  if (!instance) return at_instance("node does not exist");

  std::vector<std::optional<nlohmann::ordered_json>> saved_inputs;
  for (const auto& pin : instance->inputs) saved_inputs.push_back(pin.value);

  std::vector<ActualPin> actual_inputs;
  std::vector<ActualPin> actual_outputs;
  for (auto [pins, actual, is_input] : {std::tuple{&instance->inputs, &actual_inputs, true},
                                        std::tuple{&instance->outputs, &actual_outputs, false}}) {
    for (const auto& pin : *pins) {
      auto resolved = resolve_type_name(types, pin.type);
      if (!resolved) {
        return fail(Error(fmt::format("data type `{}` not found", data_type_name(pin.type)),
                          split_path_with(x, pin.id, is_input)));
      }
      actual->push_back(ActualPin{*resolved, pin.id});
    }
  }
  auto bindings = check_signature(types, signature, actual_inputs, actual_outputs);
  if (!bindings) return at_instance(bindings.error().text());
  WildcardTypeNames wildcard_names;
  for (const auto& [wildcard, index] : *bindings) {
    if (auto name = registry_type_name(types, index)) wildcard_names.emplace(wildcard, *name);
  }

  std::vector<IncomingRecord> incoming;
  std::vector<OutgoingRecord> outgoing;
  for (size_t i = 0; i < instance->inputs.size(); ++i) {
    const auto& pin = instance->inputs[i];
    for (const auto& end : pin.connections) {
      incoming.push_back(IncomingRecord{node_at(host, end.node).id, end.pin, pin.id, i});
    }
  }
  for (size_t i = 0; i < instance->outputs.size(); ++i) {
    const auto& pin = instance->outputs[i];
    for (const auto& end : pin.connections) {
      outgoing.push_back(OutgoingRecord{pin.id, node_at(host, end.node).id, end.pin, i});
    }
  }
  // The records of each pin position, in record order.
  std::vector<std::vector<const IncomingRecord*>> incoming_at(instance->inputs.size());
  for (const auto& record : incoming) incoming_at[record.position].push_back(&record);
  std::vector<std::vector<const OutgoingRecord*>> outgoing_at(instance->outputs.size());
  for (const auto& record : outgoing) outgoing_at[record.position].push_back(&record);
  instance = nullptr;  // the edits below may move or free it

  std::vector<graph_v6::Edge> removed_edges;
  removed_edges.reserve(incoming.size() + outgoing.size());
  for (const auto& record : incoming) {
    removed_edges.push_back(graph_v6::Edge{record.source, record.source_pin, x, record.input_pin});
  }
  for (const auto& record : outgoing) {
    removed_edges.push_back(graph_v6::Edge{x, record.output_pin, record.target, record.target_pin});
  }
  if (auto removed = connections_remove(host, std::move(removed_edges)); !removed) {
    return fail(std::move(removed.error()));
  }
  if (auto removed = node_remove(host, x); !removed) return fail(std::move(removed.error()));

  const std::vector<const IncomingRecord*> kNone;
  const std::vector<const OutgoingRecord*> kNoneOut;
  const std::vector<graph_v6::Operation>* replay = &macro.document.operations;
  std::vector<graph_v6::Operation> rebuilt;
  if (!std::all_of(replay->begin(), replay->end(), is_additive)) {
    rebuilt = additive_operations(macro);
    replay = &rebuilt;
  }

  std::optional<graph_v6::Node> entry;
  std::optional<graph_v6::Node> exit;
  SocketPositions entry_outputs;
  SocketPositions exit_inputs;
  for (const auto& operation : *replay) {
    if (const auto* add = std::get_if<op::NodeAdd>(&operation)) {
      if (add->node.node_type == kEntryType) {
        if (entry) return at_instance("multiple entry nodes");
        entry = add->node;
        entry_outputs.set(entry->outputs);
        continue;
      }
      if (add->node.node_type == kExitType) {
        if (exit) return at_instance("multiple exit nodes");
        exit = add->node;
        exit_inputs.set(exit->inputs);
        continue;
      }
      graph_v6::Node node = add->node;
      node.id = prefix + node.id;
      for (auto* sockets : {&node.inputs, &node.outputs}) {
        for (auto& socket : *sockets) {
          if (auto ok = resolve_wildcard_socket(socket, wildcard_names); !ok) {
            return at_instance(std::move(ok.error().message));
          }
        }
      }
      prefix_local_variable(node, prefix);
      if (auto added = node_add(host, std::move(node)); !added)
        return fail(std::move(added.error()));
      continue;
    }

    if (const auto* connect = std::get_if<op::ConnectionAdd>(&operation)) {
      const auto& edge = connect->edge;
      const std::string source = prefix + edge.source;
      const std::string target = prefix + edge.target;
      const bool from_entry = entry && edge.source == entry->id;
      const bool to_exit = exit && edge.target == exit->id;
      if (from_entry) {
        auto k = entry_outputs.find(edge.source_handle);
        if (!k) return at_instance("output not found");
        if (*k < saved_inputs.size()) {
          auto set =
              node_set_input(host, op::NodeSetInput{target, edge.target_handle, saved_inputs[*k]});
          if (!set) return fail(std::move(set.error()));
        }
        for (const IncomingRecord* record : *k < incoming_at.size() ? incoming_at[*k] : kNone) {
          auto added = connection_add(
              host, graph_v6::Edge{record->source, record->source_pin, target, edge.target_handle});
          if (!added) return fail(std::move(added.error()));
        }
      }
      if (to_exit) {
        auto k = exit_inputs.find(edge.target_handle);
        if (!k) return at_instance("input not found");
        for (const OutgoingRecord* record : *k < outgoing_at.size() ? outgoing_at[*k] : kNoneOut) {
          auto added = connection_add(
              host, graph_v6::Edge{source, edge.source_handle, record->target, record->target_pin});
          if (!added) return fail(std::move(added.error()));
        }
      }
      if (!from_entry && !to_exit) {
        auto added = connection_add(
            host, graph_v6::Edge{source, edge.source_handle, target, edge.target_handle});
        if (!added) return fail(std::move(added.error()));
      }
      continue;
    }

    // Definitions and comments of the macro graph are not copied.
    if (is_additive(operation)) continue;
    return at_instance(
        "internal error: entered unreachable code: impossible operation for a canonical graph");
  }
  return {};
}

}  // namespace exec_graph_toolbox
