#include "platform/render/log.hpp"

#include <string>

namespace render {

void log_to(std::string_view target, spdlog::level::level_enum level, std::string_view message) {
  auto base = spdlog::default_logger();
  if (base && base->should_log(level)) base->clone(std::string(target))->log(level, message);
}

}  // namespace render
