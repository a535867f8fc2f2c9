#pragma once
// The engine plug-in registry filled from --load and the engine's logger, as the engine's
// parts below the shell's calls reach them.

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

}  // namespace vastrel_sim::engine_link

namespace vastrel_sim {

// The engine plug-in registry, kept for the engine integration.
struct PluginRegistryResource {
  engine_link::PluginRegistry registry;
};

}  // namespace vastrel_sim
