// Registry exports: the shared registry handle, macros, C node types and data type
// lookups.
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_toolbox/load_graph.hpp"
#include "node_type.hpp"

namespace ve = vastrel_engine;
namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;

namespace {

// The engine's standard registry: the built-in catalogue (core, then geometry), then the
// connector's, ROS 2 and MAVLink types and nodes.
er::Result<er::SharedRegistry> new_engine_registry() {
  return exec_graph_connector::new_connector_registry();
}

}  // namespace

extern "C" {

VSR_API VSR_Registry* VSR_Registry_init(void) {
  return ve::guarded([]() -> VSR_Registry* {
    auto registry = new_engine_registry();
    if (!registry) {
      ve::set_last_error(std::move(registry.error()));
      return nullptr;
    }
    return ve::new_registry_handle(std::move(*registry));
  });
}

VSR_API VSR_Registry* VSR_Registry_clone(VSR_Registry* const* registry) {
  return ve::guarded([&]() -> VSR_Registry* {
    if (registry == nullptr) return nullptr;
    return ve::registry_out(ve::counted_clone(ve::registry_handle(*registry)));
  });
}

VSR_API void VSR_Registry_free(VSR_Registry* registry) {
  ve::guarded([&] { ve::counted_free(ve::registry_handle(registry)); });
}

VSR_API bool VSR_Registry_register_macro(VSR_Registry* const* registry, const char* graph_json) {
  return ve::guarded([&] {
    const er::SharedRegistry* shared = ve::registry_in(registry);
    if (shared == nullptr || graph_json == nullptr) {
      ve::set_null_pointer_error();
      return false;
    }
    std::string_view text(graph_json);
    if (!ve::is_valid_utf8(text)) {
      ve::set_last_error(ve::Error(ve::kInvalidUtf8));
      return false;
    }
    auto graph = tb::load_graph_json(text);
    if (!graph) {
      ve::set_last_error(tb::flatten_error_to_display_text(graph.error()));
      return false;
    }
    auto guard = shared->write();
    if (!guard) {
      ve::set_last_error(std::move(guard.error()));
      return false;
    }
    if (auto done = (*guard)->register_macro(std::move(*graph)); !done) {
      ve::set_last_error(std::move(done.error()));
      return false;
    }
    return true;
  });
}

VSR_API void VSR_Registry_register_node(VSR_Registry* const* registry, VSR_NodeType* node_type) {
  ve::guarded([&] {
    const er::SharedRegistry* shared = ve::registry_in(registry);
    if (shared == nullptr || node_type == nullptr) return;
    // Declared before the lock: a refused description is freed after the lock is released,
    // so a free callback of its user data may call back into the registry.
    std::unique_ptr<er::NodeDef> definition;
    {
      std::unique_ptr<VSR_NodeType> owned(node_type);
      er::NodeType docs = ve::node_type_docs(*owned);
      std::string id = owned->id;
      definition = std::make_unique<ve::FfiNodeDef>(std::move(owned));
      auto guard = ve::write_registry(*shared);
      if (!guard) return;
      auto entry = (*guard)->try_register_node(id, std::move(definition));
      if (!entry) {
        // The export has no result: the refusal is left in the slot.
        ve::set_last_error(std::move(entry.error()));
        return;
      }
      (*entry)->apply_docs(std::move(docs));
    }
  });
}

VSR_API VSR_FfiDataType VSR_Registry_get_type_id(VSR_Registry* const* registry, const char* name) {
  return ve::guarded([&]() -> VSR_FfiDataType {
    const er::SharedRegistry* shared = ve::registry_in(registry);
    if (shared == nullptr) return 0;
    std::string text = ve::text_in(name);
    auto guard = ve::read_registry(*shared);
    std::optional<tb::PinDataType> type = guard->get_type_id(text);
    return type ? ve::encode_data_type(*type) : 0;
  });
}

VSR_API uint32_t VSR_Registry_allocate_type_id(VSR_Registry* const* registry, const char* name) {
  return ve::guarded([&]() -> uint32_t {
    const er::SharedRegistry* shared = ve::registry_in(registry);
    if (shared == nullptr) {
      ve::set_null_pointer_error();
      return 0;
    }
    std::string text = ve::text_in(name);
    auto guard = ve::write_registry(*shared);
    if (!guard) return 0;
    auto id = (*guard)->allocate_type_id(text);
    if (!id) {
      ve::set_last_error(std::move(id.error()));
      return 0;
    }
    return *id;
  });
}

VSR_API char* VSR_Registry_format_type_name(VSR_Registry* const* registry, VSR_FfiDataType type) {
  return ve::guarded([&]() -> char* {
    const er::SharedRegistry* shared = ve::registry_in(registry);
    std::optional<tb::PinDataType> decoded = ve::decode_data_type(type);
    if (shared == nullptr || !decoded) return ve::text_out("<unknown>");
    auto guard = ve::read_registry(*shared);
    return ve::text_out(guard->format_type_name(*decoded));
  });
}

VSR_API void VSR_Registry_add_network_nodes(VSR_Registry* const* registry) { (void)registry; }

}  // extern "C"
