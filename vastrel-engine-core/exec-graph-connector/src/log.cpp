#include "exec_graph_connector/log.hpp"

#include <string>

namespace exec_graph_connector {

bool log_enabled(spdlog::level::level_enum level) {
  auto base = spdlog::default_logger();
  return base && base->should_log(level);
}

void log_to(std::string_view target, spdlog::level::level_enum level, std::string_view message) {
  auto base = spdlog::default_logger();
  if (!base || !base->should_log(level)) return;
  spdlog::logger logger(std::string(target), base->sinks().begin(), base->sinks().end());
  logger.set_level(base->level());
  logger.log(level, message);
}

}  // namespace exec_graph_connector
