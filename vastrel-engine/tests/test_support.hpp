// Graph files and a loaded graph for the binding's tests. The tests use the C header for
// what the binding leaves to other parts of the simulator (loading and running graphs).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "vastrel_engine.h"
#include "vastrel_engine/engine.hpp"

namespace binding_test {

struct Pin {
  std::string id;
  std::string type;
  std::string constant;  // JSON, empty for none
};

inline std::string pins_json(const std::vector<Pin>& pins) {
  std::string out;
  for (const Pin& pin : pins) {
    if (!out.empty()) out += ",";
    out +=
        R"({"id":")" + pin.id + R"(","label":")" + pin.id + R"(","valueType":")" + pin.type + "\"";
    if (!pin.constant.empty()) out += ",\"value\":" + pin.constant;
    out += "}";
  }
  return out;
}

inline std::string node_json(const std::string& id, const std::string& type,
                             const std::vector<Pin>& inputs, const std::vector<Pin>& outputs) {
  return R"({"NodeAdd":{"id":")" + id + R"(","type":")" + type +
         R"(","position":[0.0,0.0],"inputs":[)" + pins_json(inputs) + "],\"outputs\":[" +
         pins_json(outputs) + "]}}";
}

inline std::string edge_json(const std::string& source, const std::string& source_pin,
                             const std::string& target, const std::string& target_pin) {
  return R"({"ConnectionAdd":{"source":")" + source + R"(","sourceHandle":")" + source_pin +
         R"(","target":")" + target + R"(","targetHandle":")" + target_pin + "\"}}";
}

inline std::string graph_json(const std::vector<std::string>& operations) {
  std::string out = R"({"vastrelVersion":"0.6.0","operations":[)";
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (i > 0) out += ",";
    out += operations[i];
  }
  return out + "]}";
}

// An entry node type without callbacks: the graph starts at it with given values.
inline void register_entry(const vastrel_engine::Registry& registry, const std::string& id,
                           const std::vector<std::pair<std::string, std::string>>& outputs) {
  VSR_NodeType* node = VSR_NodeType_new(id.c_str());
  for (const auto& [name, type] : outputs) {
    VSR_NodeType_add_output(node, VSR_Registry_get_type_id(registry.raw(), type.c_str()),
                            name.c_str(), "");
  }
  VSR_NodeType_set_event_emitter(node);
  VSR_Registry_register_node(registry.raw(), node);
}

inline std::string take_message() {
  VSR_Error* error = VSR_last_error();
  if (error == nullptr) return "<empty>";
  char* text = VSR_Error_message(error);
  std::string out = text ? text : "<null>";
  VSR_String_free(text);
  VSR_Error_free(error);
  return out;
}

// A graph built with a registry, one state, and runs from its first entry node.
struct LoadedGraph {
  VSR_Graph* graph = nullptr;
  VSR_GraphState* state = nullptr;
  std::string load_error;

  LoadedGraph(const std::string& json, const vastrel_engine::Registry& registry) {
    graph = VSR_Graph_init(json.c_str(), registry.raw());
    if (graph == nullptr) {
      load_error = take_message();
      return;
    }
    state = VSR_GraphState_init(graph);
  }
  ~LoadedGraph() {
    VSR_GraphState_free(state);
    VSR_Graph_free(graph);
  }

  // Runs from the entry node with the values (taken over); gives the node errors.
  std::vector<std::string> run(std::vector<vastrel_engine::Data> values = {}) {
    std::uint64_t entry = 0;
    VSR_Graph_entry_nodes(graph, &entry);
    std::vector<VSR_Data> raw;
    for (auto& value : values) raw.push_back(value.release());
    std::vector<std::string> messages;
    if (!VSR_Graph_run(graph, state, entry, static_cast<std::uint32_t>(raw.size()), raw.data())) {
      messages.push_back("run failed: " + take_message());
    }
    while (VSR_DebugMessage* message = VSR_GraphState_debug_messages_next(state)) {
      messages.push_back(message->message ? message->message : "<null>");
      VSR_String_free(message->message);
      VSR_DebugMessage_free(message);
    }
    return messages;
  }

  vastrel_engine::ResourceSet resources() const {
    return vastrel_engine::ResourceSet::adopt(VSR_GraphState_get_resource_set(state));
  }
};

// A token whose last holder counts its release: what the engine holds must be released
// exactly once.
inline std::shared_ptr<int> counted_token(std::atomic<int>& releases) {
  return std::shared_ptr<int>(new int(0), [&releases](int* token) {
    ++releases;
    delete token;
  });
}

}  // namespace binding_test
