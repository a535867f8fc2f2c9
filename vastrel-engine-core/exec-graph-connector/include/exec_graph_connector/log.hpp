#pragma once
// Log lines under a module's own target name ("exec_graph_connector::plugins", ...), written
// through the engine logger's sinks so they share its format and destination.

#include <spdlog/spdlog.h>

#include <string_view>

namespace exec_graph_connector {

// Whether a message of `level` would be written; lets callers skip building it.
bool log_enabled(spdlog::level::level_enum level);
// Writes `message` at `level` under `target`, honouring the default logger's level.
void log_to(std::string_view target, spdlog::level::level_enum level, std::string_view message);

}  // namespace exec_graph_connector
