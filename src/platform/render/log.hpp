#pragma once
// Log lines with the module path as the logger name.

#include <spdlog/spdlog.h>

#include <string_view>

namespace render {

void log_to(std::string_view target, spdlog::level::level_enum level, std::string_view message);

}  // namespace render
