#pragma once
// The shell's calls into the engine, through the engine binding only: the plug-in registry
// filled from --load, the engine's logger, and the registry description written by --dump-meta.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vastrel_engine {
class PluginRegistry;
}

namespace vastrel_sim::engine_link {

// Texts beginning "http://", "https://", "ws://" or "wss://" (exactly) name remote plug-ins.
bool is_remote_plugin(std::string_view source);

struct PluginSource {
  bool remote = false;
  std::string location;
  friend bool operator==(const PluginSource&, const PluginSource&) = default;
};

// The engine plug-in registry: its sources in command-line order, and the engine's handle when
// the engine is reachable. Copies share the registry.
class PluginRegistry {
 public:
  PluginRegistry();
  ~PluginRegistry();
  PluginRegistry(const PluginRegistry&);
  PluginRegistry& operator=(const PluginRegistry&);
  void add(std::string_view source);
  const std::vector<PluginSource>& sources() const;

  struct Engine;
  Engine* engine() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// A new reference to the engine's plug-in registry of `plugins` (none when this engine build
// has no plug-in registry).
std::optional<vastrel_engine::PluginRegistry> engine_plugins(const PluginRegistry& plugins);

// Counts the sources added to any plug-in registry of the process, so that what was built from
// a registry's plug-ins can tell it is out of date.
std::uint64_t plugin_generation();

// Whether this build reaches the engine's registry and plug-in registry exports.
bool engine_available();

// Installs the engine's standard-output logger (0 trace .. 5 off).
std::expected<void, std::string> init_engine_logger(int level);

// The engine's merged description of the "core", "drone" and "simulator" registries (JSON).
std::expected<std::string, std::string> registry_description(const PluginRegistry& plugins);

// Writes the merged description of the "core", "drone" and "simulator" registries, re-indented
// with two spaces, to `path` through a temporary file and a rename.
std::expected<void, std::string> dump_registry_description(const PluginRegistry& plugins,
                                                           const std::string& path);

// Re-lays a JSON text out with two spaces per level, members in their order.
std::expected<std::string, std::string> reindent_json(std::string_view text);
// Replaces `path` with `bytes` as a whole: written to a temporary file beside it, then renamed.
std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                       std::string_view bytes);

}  // namespace vastrel_sim::engine_link

namespace vastrel_sim {

// The engine plug-in registry, kept for the engine integration.
struct PluginRegistryResource {
  engine_link::PluginRegistry registry;
};

}  // namespace vastrel_sim
