// Inspector exports: a graph file read without a registry, queried node by node and
// written back in the current format.
#include "exec_graph_toolbox/canonical_graph.hpp"
#include "exec_graph_toolbox/identifiers.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/load_graph.hpp"
#include "exec_graph_toolbox/versions/graph_v0_6_0_canonical.hpp"
#include "ffi.hpp"

namespace ve = vastrel_engine;
namespace tb = exec_graph_toolbox;

struct VSR_Inspector {
  tb::CanonicalGraph graph;
};

namespace {

const tb::CanonicalNode* node_of(const VSR_Inspector* inspector, std::uint64_t node) {
  if (inspector == nullptr || node == 0) return nullptr;
  return inspector->graph.nodes.get(ve::node_key_in(node));
}

const tb::CanonicalSocket* pin_of(const VSR_Inspector* inspector, std::uint64_t node,
                                  std::uint32_t position, bool input) {
  const tb::CanonicalNode* n = node_of(inspector, node);
  if (n == nullptr) return nullptr;
  const auto& pins = input ? n->inputs : n->outputs;
  return position < pins.size() ? &pins[position] : nullptr;
}

template <class F>
char* pin_text(const VSR_Inspector* inspector, std::uint64_t node, std::uint32_t position,
               bool input, F&& text) {
  return ve::guarded([&]() -> char* {
    const tb::CanonicalSocket* pin = pin_of(inspector, node, position, input);
    return pin == nullptr ? nullptr : text(*pin);
  });
}

}  // namespace

extern "C" {

VSR_API VSR_Inspector* VSR_Inspector_empty(void) {
  return ve::guarded(
      [] { return new VSR_Inspector{tb::versions::graph_v0_6_0::empty_graph_document()}; });
}

VSR_API VSR_Inspector* VSR_Inspector_load(const char* graph_json) {
  return ve::guarded([&]() -> VSR_Inspector* {
    if (graph_json == nullptr) {
      ve::set_null_pointer_error();
      return nullptr;
    }
    std::string_view text(graph_json);
    if (!ve::is_valid_utf8(text)) {
      ve::set_last_error(ve::Error(ve::kInvalidUtf8));
      return nullptr;
    }
    auto graph = tb::load_graph_json(text);
    if (!graph) {
      ve::set_last_error(tb::flatten_error_to_display_text(graph.error()));
      return nullptr;
    }
    return new VSR_Inspector{std::move(*graph)};
  });
}

VSR_API void VSR_Inspector_free(VSR_Inspector* inspector) {
  ve::guarded([&] { delete inspector; });
}

VSR_API uint32_t VSR_Inspector_nodes_len(const VSR_Inspector* inspector) {
  return inspector == nullptr ? 0 : static_cast<uint32_t>(inspector->graph.nodes.size());
}

VSR_API void VSR_Inspector_nodes(const VSR_Inspector* inspector, uint64_t* out) {
  ve::guarded([&] {
    if (inspector == nullptr || out == nullptr) return;
    std::size_t i = 0;
    for (auto [key, node] : tb::node_slots_iter(inspector->graph)) {
      (void)node;
      out[i++] = ve::node_key_out(key);
    }
  });
}

VSR_API bool VSR_Inspector_node_exists(const VSR_Inspector* inspector, uint64_t node) {
  return node_of(inspector, node) != nullptr;
}

VSR_API char* VSR_Inspector_node_name(const VSR_Inspector* inspector, uint64_t node) {
  return ve::guarded([&]() -> char* {
    const tb::CanonicalNode* n = node_of(inspector, node);
    return n == nullptr ? nullptr : ve::text_out(n->id);
  });
}

VSR_API char* VSR_Inspector_node_type(const VSR_Inspector* inspector, uint64_t node) {
  return ve::guarded([&]() -> char* {
    const tb::CanonicalNode* n = node_of(inspector, node);
    return n == nullptr ? nullptr : ve::text_out(n->type);
  });
}

VSR_API uint32_t VSR_Inspector_node_inputs_len(const VSR_Inspector* inspector, uint64_t node) {
  const tb::CanonicalNode* n = node_of(inspector, node);
  return n == nullptr ? 0 : static_cast<uint32_t>(n->inputs.size());
}

VSR_API uint32_t VSR_Inspector_node_outputs_len(const VSR_Inspector* inspector, uint64_t node) {
  const tb::CanonicalNode* n = node_of(inspector, node);
  return n == nullptr ? 0 : static_cast<uint32_t>(n->outputs.size());
}

VSR_API char* VSR_Inspector_node_input_name(const VSR_Inspector* inspector, uint64_t node,
                                            uint32_t position) {
  return pin_text(inspector, node, position, true,
                  [](const tb::CanonicalSocket& pin) { return ve::text_out(pin.id); });
}

VSR_API char* VSR_Inspector_node_output_name(const VSR_Inspector* inspector, uint64_t node,
                                             uint32_t position) {
  return pin_text(inspector, node, position, false,
                  [](const tb::CanonicalSocket& pin) { return ve::text_out(pin.id); });
}

VSR_API char* VSR_Inspector_node_input_type(const VSR_Inspector* inspector, uint64_t node,
                                            uint32_t position) {
  return pin_text(inspector, node, position, true, [](const tb::CanonicalSocket& pin) {
    return ve::text_out(tb::data_type_name(pin.type));
  });
}

VSR_API char* VSR_Inspector_node_output_type(const VSR_Inspector* inspector, uint64_t node,
                                             uint32_t position) {
  return pin_text(inspector, node, position, false, [](const tb::CanonicalSocket& pin) {
    return ve::text_out(tb::data_type_name(pin.type));
  });
}

VSR_API char* VSR_Inspector_node_input_const_value(const VSR_Inspector* inspector, uint64_t node,
                                                   uint32_t position) {
  return pin_text(inspector, node, position, true, [](const tb::CanonicalSocket& pin) -> char* {
    if (!pin.value) return nullptr;
    return ve::text_out(tb::write_json(*pin.value));
  });
}

VSR_API void VSR_Inspector_trigger_error(const VSR_Inspector* inspector, uint64_t node,
                                         const char* message) {
  ve::guarded([&] {
    ve::Error error(ve::text_in(message));
    if (const tb::CanonicalNode* n = node_of(inspector, node)) {
      error.backtrace = tb::split_path(n->id);
    }
    ve::set_last_error(std::move(error));
  });
}

VSR_API char* VSR_Inspector_save(const VSR_Inspector* inspector) {
  return ve::guarded([&]() -> char* {
    if (inspector == nullptr) {
      ve::set_null_pointer_error();
      return nullptr;
    }
    auto text = tb::graph_to_json_text(inspector->graph);
    if (!text) {
      ve::set_last_error(ve::Error(std::move(text.error().message)));
      return nullptr;
    }
    return ve::text_out(*text);
  });
}

}  // extern "C"
