#pragma once
// The shell's calls into the engine, through the engine binding only: the registry description
// written by --dump-meta, over the plug-in registry and logger of
// "engine/vastrel/common/plugin_registry.hpp".

#include <expected>
#include <string>
#include <string_view>

#include "engine/vastrel/common/plugin_registry.hpp"

namespace vastrel_sim::engine_link {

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
