// Graph, GraphState and DebugMessage exports: load a graph file, inspect its nodes, run
// it on a state of the host's own and drain the debug messages the run produced.
#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/graph/graph.hpp"
#include "exec_graph_runner/graph/graph_loading.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/graph/runner.hpp"
#include "exec_graph_toolbox/load_graph.hpp"
#include "ffi.hpp"

namespace ve = vastrel_engine;
namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;

struct VSR_Graph {
  er::Graph graph;
};

struct VSR_GraphState {
  er::GraphState state;
};

namespace {

const er::NodeMeta* meta_of(const VSR_Graph* graph, std::uint64_t node) {
  if (graph == nullptr || node == 0) return nullptr;
  return graph->graph.meta().meta(ve::node_key_in(node));
}

template <class F>
uint32_t count_of(const VSR_Graph* graph, std::uint64_t node, F&& len) {
  return ve::guarded([&]() -> uint32_t {
    if (meta_of(graph, node) == nullptr) return 0;
    std::optional<std::size_t> n = len(graph->graph.meta(), ve::node_key_in(node));
    return n ? static_cast<uint32_t>(*n) : 0;
  });
}

}  // namespace

extern "C" {

VSR_API VSR_Graph* VSR_Graph_init(const char* graph_json, VSR_Registry* const* registry) {
  return ve::guarded([&]() -> VSR_Graph* {
    const er::SharedRegistry* shared = ve::registry_in(registry);
    if (graph_json == nullptr || shared == nullptr) {
      ve::set_null_pointer_error();
      return nullptr;
    }
    std::string_view text(graph_json);
    if (!ve::is_valid_utf8(text)) {
      ve::set_last_error(ve::Error(ve::kInvalidUtf8));
      return nullptr;
    }
    auto document = tb::load_graph_json(text);
    if (!document) {
      ve::set_last_error(tb::flatten_error_to_display_text(document.error()));
      return nullptr;
    }
    auto graph =
        er::load_graph(std::move(*document), *shared, er::ResourceSet(), er::kMainGraphChannelKey);
    if (!graph) {
      ve::set_last_error(std::move(graph.error()));
      return nullptr;
    }
    return new VSR_Graph{std::move(*graph)};
  });
}

VSR_API bool VSR_Graph_run(const VSR_Graph* graph, VSR_GraphState* state, uint64_t entry_node,
                           uint32_t count, VSR_Data* values) {
  return ve::guarded([&] {
    if (graph == nullptr || state == nullptr) {
      ve::set_null_pointer_error();
      return false;
    }
    if (entry_node == 0) {
      ve::set_last_error(ve::Error("invalid entry node id"));
      return false;
    }
    // The runner indexes the state's value stack by the graph's layout: a state of another
    // graph would stop the process or run out of bounds.
    const er::StateTemplate& layout = graph->graph.state_template();
    if (state->state.graph_hash != layout.graph_hash ||
        state->state.static_value_count != layout.static_value_count) {
      ve::set_last_error(ve::Error("graph state was not made for this graph"));
      return false;
    }
    std::vector<er::Data> inputs;
    if (count != 0) {
      if (values == nullptr) {
        ve::set_null_pointer_error();
        return false;
      }
      inputs.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        VSR_Data taken = std::exchange(values[i], VSR_Data{});
        if (taken.type_table == nullptr) {
          ve::set_null_pointer_error();
          return false;  // the values taken so far go with `inputs`
        }
        inputs.push_back(ve::data_in(taken));
      }
    }
    auto returned = er::Runner::run_entry(graph->graph, state->state, ve::node_key_in(entry_node),
                                          std::move(inputs));
    if (!returned) {
      ve::set_last_error(std::move(returned.error()));
      return false;
    }
    return true;
  });
}

VSR_API uint32_t VSR_Graph_nodes_len(const VSR_Graph* graph) {
  return graph == nullptr ? 0 : static_cast<uint32_t>(graph->graph.nodes().size());
}

VSR_API void VSR_Graph_nodes(const VSR_Graph* graph, uint64_t* out) {
  ve::guarded([&] {
    if (graph == nullptr || out == nullptr) return;
    std::size_t i = 0;
    graph->graph.nodes().for_each(
        [&](er::NodeKey key, const er::GraphNode&) { out[i++] = ve::node_key_out(key); });
  });
}

VSR_API uint32_t VSR_Graph_entry_nodes_len(const VSR_Graph* graph) {
  return ve::guarded([&]() -> uint32_t {
    if (graph == nullptr) return 0;
    return static_cast<uint32_t>(graph->graph.entry_nodes().size());
  });
}

VSR_API void VSR_Graph_entry_nodes(const VSR_Graph* graph, uint64_t* out) {
  ve::guarded([&] {
    if (graph == nullptr || out == nullptr) return;
    std::size_t i = 0;
    for (er::NodeKey key : graph->graph.entry_nodes()) out[i++] = ve::node_key_out(key);
  });
}

VSR_API bool VSR_Graph_node_exists(const VSR_Graph* graph, uint64_t node) {
  if (graph == nullptr || node == 0) return false;
  return graph->graph.node(ve::node_key_in(node)) != nullptr;
}

VSR_API char* VSR_Graph_node_name(const VSR_Graph* graph, uint64_t node) {
  return ve::guarded([&]() -> char* {
    if (meta_of(graph, node) == nullptr) return nullptr;
    auto name = graph->graph.meta().node_name(ve::node_key_in(node));
    return name ? ve::text_out(*name) : nullptr;
  });
}

VSR_API char* VSR_Graph_node_type(const VSR_Graph* graph, uint64_t node) {
  return ve::guarded([&]() -> char* {
    if (meta_of(graph, node) == nullptr) return nullptr;
    auto name = graph->graph.meta().node_type_name(ve::node_key_in(node));
    return name ? ve::text_out(*name) : nullptr;
  });
}

VSR_API uint32_t VSR_Graph_node_inflows_len(const VSR_Graph* graph, uint64_t node) {
  return count_of(graph, node,
                  [](const er::NodeMetaStore& m, er::NodeKey k) { return m.node_inflows_len(k); });
}
VSR_API uint32_t VSR_Graph_node_outflows_len(const VSR_Graph* graph, uint64_t node) {
  return count_of(graph, node,
                  [](const er::NodeMetaStore& m, er::NodeKey k) { return m.node_outflows_len(k); });
}
VSR_API uint32_t VSR_Graph_node_inputs_len(const VSR_Graph* graph, uint64_t node) {
  return count_of(graph, node,
                  [](const er::NodeMetaStore& m, er::NodeKey k) { return m.node_inputs_len(k); });
}
VSR_API uint32_t VSR_Graph_node_outputs_len(const VSR_Graph* graph, uint64_t node) {
  return count_of(graph, node,
                  [](const er::NodeMetaStore& m, er::NodeKey k) { return m.node_outputs_len(k); });
}

VSR_API VSR_FfiDataType VSR_Graph_node_input_type(const VSR_Graph* graph, uint64_t node,
                                                  uint32_t index) {
  return ve::guarded([&]() -> VSR_FfiDataType {
    if (meta_of(graph, node) == nullptr) return 0;
    auto type = graph->graph.meta().node_input_type(ve::node_key_in(node), index);
    return type ? ve::encode_data_type(*type) : 0;
  });
}

VSR_API VSR_FfiDataType VSR_Graph_node_output_type(const VSR_Graph* graph, uint64_t node,
                                                   uint32_t index) {
  return ve::guarded([&]() -> VSR_FfiDataType {
    if (meta_of(graph, node) == nullptr) return 0;
    auto type = graph->graph.meta().node_output_type(ve::node_key_in(node), index);
    return type ? ve::encode_data_type(*type) : 0;
  });
}

VSR_API VSR_Data VSR_Graph_node_input_const_value(const VSR_Graph* graph, uint64_t node,
                                                  uint32_t index) {
  return ve::guarded([&]() -> VSR_Data {
    if (graph == nullptr || node == 0) return VSR_Data{};
    // An absent node or input answers like an input without constant.
    auto value = graph->graph.input_const_value(ve::node_key_in(node), index);
    if (!value || !*value) return VSR_Data{};
    return ve::data_out(std::move(**value));
  });
}

VSR_API void VSR_Graph_trigger_error(const VSR_Graph* graph, uint64_t node, const char* message) {
  ve::guarded([&] {
    ve::Error error(ve::text_in(message));
    if (graph != nullptr && node != 0) {
      auto name = graph->graph.meta().node_name(ve::node_key_in(node));
      if (name) error.backtrace = tb::split_path(*name);
    }
    ve::set_last_error(std::move(error));
  });
}

VSR_API VSR_Registry* VSR_Graph_get_registry(const VSR_Graph* graph) {
  return ve::guarded([&]() -> VSR_Registry* {
    if (graph == nullptr) return nullptr;
    return ve::new_registry_handle(graph->graph.registry());
  });
}

VSR_API void VSR_Graph_free(VSR_Graph* graph) {
  ve::guarded([&] { delete graph; });
}

VSR_API VSR_GraphState* VSR_GraphState_init(const VSR_Graph* graph) {
  return ve::guarded([&]() -> VSR_GraphState* {
    if (graph == nullptr) return nullptr;
    return new VSR_GraphState{er::GraphState(graph->graph)};
  });
}

VSR_API void VSR_GraphState_free(VSR_GraphState* state) {
  ve::guarded([&] { delete state; });
}

VSR_API VSR_DebugMessage* VSR_GraphState_debug_messages_next(VSR_GraphState* state) {
  return ve::guarded([&]() -> VSR_DebugMessage* {
    if (state == nullptr) return nullptr;
    auto taken = er::take_next_text_message(state->state.resources);
    if (!taken) return nullptr;
    return new VSR_DebugMessage{taken->node, ve::text_out(taken->text)};
  });
}

VSR_API VSR_ResourceSet* VSR_GraphState_get_resource_set(const VSR_GraphState* state) {
  return ve::guarded([&]() -> VSR_ResourceSet* {
    if (state == nullptr) return nullptr;
    return ve::new_resource_set_handle(state->state.resources);
  });
}

VSR_API void VSR_DebugMessage_free(VSR_DebugMessage* message) {
  ve::guarded([&] { delete message; });
}

}  // extern "C"
