#include "vastrel_engine/engine/registry.hpp"

#if VASTREL_ENGINE_HAS_AGENTS
#include "completion_callbacks.hpp"
#include "vastrel_engine/engine/runtime.hpp"
#endif

namespace vastrel_engine {

PluginRegistry PluginRegistry::create() {
  VSR_PluginRegistry* handle = VSR_PluginRegistry_new();
  if (handle == nullptr) fatal("the engine made no plug-in registry");
  return PluginRegistry(handle);
}

void PluginRegistry::add_dylib(std::string_view path) const {
  VSR_PluginRegistry_add_dylib(raw(), engine_text(path).c_str());
}

void PluginRegistry::add_http(std::string_view address) const {
  VSR_PluginRegistry_add_http(raw(), engine_text(address).c_str());
}

EngineResult<void> PluginRegistry::load_all_sync(const Registry& registry) const {
  if (!VSR_PluginRegistry_load_all_sync(raw(), registry.raw())) {
    return std::unexpected(last_engine_error());
  }
  return {};
}

#if VASTREL_ENGINE_HAS_AGENTS
Completion<void> PluginRegistry::load_all(const Registry& registry,
                                          const AsyncRuntime& runtime) const {
  auto [sender, completion] = make_completion<void>("plugin load cancelled");
  auto* slot = new detail::CompletionSlot<void>{std::move(sender)};
  VSR_PluginRegistry_load_all(raw(), registry.raw(), runtime.raw(), detail::complete_with_flag,
                              slot);
  return std::move(completion);
}
#endif

}  // namespace vastrel_engine
