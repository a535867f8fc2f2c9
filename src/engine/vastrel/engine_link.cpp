#include "engine/vastrel/engine_link.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/vastrel/common/engine_build.hpp"
#if VSR_SIM_REGISTRY
#include "engine/vastrel/agent/agent.hpp"
#include "engine/vastrel/graph/nodes.hpp"
#endif

namespace vastrel_sim::engine_link {

std::expected<std::string, std::string> reindent_json(std::string_view text) {
  try {
    // White space after the value is allowed; anything else is an error.
    const auto value = nlohmann::ordered_json::parse(text.begin(), text.end());
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                       std::string_view bytes) {
  const std::string tmp = fmt::format("{}.tmp-{}", path, ::getpid());
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return std::unexpected(fmt::format("cannot create {}: {}", tmp, std::strerror(errno)));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool flushed = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
  const int err = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !flushed || !closed) {
    std::remove(tmp.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", tmp, std::strerror(err)));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    std::remove(tmp.c_str());
    return std::unexpected(fmt::format("cannot replace {}: {}", path, std::strerror(e)));
  }
  return {};
}

std::expected<std::string, std::string> registry_description(const PluginRegistry& plugins) {
#if VSR_SIM_REGISTRY
  using namespace vastrel_engine;
#if !VSR_SIM_PLUGINS
  if (!plugins.sources().empty())
    return std::unexpected(
        std::string("plug-ins cannot be loaded yet: this engine build has no plug-in registry"));
#endif
  // Each registry is built from scratch and loads every plug-in again.
  auto describe = [&](std::string_view name) -> std::expected<RegistryInfo, std::string> {
    Registry registry = Registry::init();
#if VSR_SIM_PLUGINS
    const vastrel_engine::PluginRegistry sources = *engine_plugins(plugins);
    if (auto r = sources.load_all_sync(registry); !r) return std::unexpected(r.error().display());
#endif
    registry.add_network_nodes();
    // "drone" adds the vehicles' agent node set, "simulator" the world graph's own.
    if (name == "drone") vastrel::agent::register_agent_nodes(registry, 2);
    if (name == "simulator") vastrel::graph::register_simulator_nodes(registry);
    auto info = RegistryInfo::init(registry, name);
    if (!info) return std::unexpected(info.error().display());
    return std::move(*info);
  };
  auto core = describe("core");
  if (!core) return std::unexpected(core.error());
  auto drone = describe("drone");
  if (!drone) return std::unexpected(drone.error());
  auto simulator = describe("simulator");
  if (!simulator) return std::unexpected(simulator.error());
  auto merged = RegistryInfo::merge(std::move(*core), std::move(*drone));
  if (!merged) return std::unexpected(merged.error().display());
  auto all = RegistryInfo::merge(std::move(*merged), std::move(*simulator));
  if (!all) return std::unexpected(all.error().display());
  return all->save();
#else
  (void)plugins;
  return std::unexpected(std::string(
      "the registry description is not available yet: this build has no engine plug-in registry"));
#endif
}

std::expected<void, std::string> dump_registry_description(const PluginRegistry& plugins,
                                                           const std::string& path) {
  if (!engine_available()) return std::unexpected(registry_description(plugins).error());
  if (auto r = init_engine_logger(1); !r) return std::unexpected(r.error());
  const auto text = registry_description(plugins);
  if (!text) return std::unexpected(text.error());
  auto pretty = reindent_json(*text);
  if (!pretty)
    return std::unexpected(fmt::format("the engine's description is not JSON: {}", pretty.error()));
  return write_file_atomically(path, *pretty);
}

}  // namespace vastrel_sim::engine_link
