#include "engine/vastrel/common/plugin_registry.hpp"

#include <atomic>

#include "engine/vastrel/common/engine_build.hpp"

namespace vastrel_sim::engine_link {

bool is_remote_plugin(std::string_view s) {
  for (std::string_view scheme : {"http://", "https://", "ws://", "wss://"})
    if (s.starts_with(scheme)) return true;
  return false;
}

namespace {
std::atomic<std::uint64_t> g_plugin_generation{0};
}  // namespace

std::uint64_t plugin_generation() { return g_plugin_generation.load(std::memory_order_acquire); }

struct PluginRegistry::Engine {
#if VSR_SIM_PLUGINS
  vastrel_engine::PluginRegistry handle = vastrel_engine::PluginRegistry::create();
#endif
};

struct PluginRegistry::Shared {
  std::vector<PluginSource> sources;
  Engine engine;
};

PluginRegistry::PluginRegistry() : shared_(std::make_shared<Shared>()) {}
PluginRegistry::~PluginRegistry() = default;
PluginRegistry::PluginRegistry(const PluginRegistry&) = default;
PluginRegistry& PluginRegistry::operator=(const PluginRegistry&) = default;

void PluginRegistry::add(std::string_view source) {
  const bool remote = is_remote_plugin(source);
  shared_->sources.push_back({remote, std::string(source)});
#if VSR_SIM_PLUGINS
  if (remote) {
    shared_->engine.handle.add_http(source);
  } else {
    shared_->engine.handle.add_dylib(source);
  }
#endif
  // After the source is in: a reader that sees the new count also finds the source.
  g_plugin_generation.fetch_add(1, std::memory_order_acq_rel);
}

const std::vector<PluginSource>& PluginRegistry::sources() const { return shared_->sources; }
PluginRegistry::Engine* PluginRegistry::engine() const { return &shared_->engine; }

std::optional<vastrel_engine::PluginRegistry> engine_plugins(const PluginRegistry& plugins) {
#if VSR_SIM_PLUGINS
  return plugins.engine()->handle;
#else
  (void)plugins;
  return std::nullopt;
#endif
}

bool engine_available() { return VSR_SIM_REGISTRY != 0; }

std::expected<void, std::string> init_engine_logger(int level) {
#if VSR_SIM_REGISTRY
  if (auto r = vastrel_engine::init_stdout_logger(static_cast<std::uint32_t>(level)); !r)
    return std::unexpected(r.error().display());
  return {};
#else
  (void)level;
  return {};
#endif
}

}  // namespace vastrel_sim::engine_link
