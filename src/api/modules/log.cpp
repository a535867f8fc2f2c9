#include "api/modules/log.hpp"

#include <atomic>

#include "framework/log.hpp"

namespace api::modules::log {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = framework::logger(std::string(kTarget));
  return l;
}

void write(spdlog::level::level_enum level, std::string_view message) {
  const auto& l = logger();
  if (!l->should_log(level)) return;
  l->log(level, "{}", message);
}

// One flag per "_once" function, cleared by its first call even when the level is off.
std::atomic<bool> trace_flag{true}, debug_flag{true}, info_flag{true}, warn_flag{true},
    error_flag{true};

void once(std::atomic<bool>& flag, spdlog::level::level_enum level, std::string_view message) {
  if (!flag.exchange(false)) return;
  write(level, message);
}

}  // namespace

void trace(std::string_view m) { write(spdlog::level::trace, m); }
void debug(std::string_view m) { write(spdlog::level::debug, m); }
void info(std::string_view m) { write(spdlog::level::info, m); }
void warn(std::string_view m) { write(spdlog::level::warn, m); }
void error(std::string_view m) { write(spdlog::level::err, m); }
void trace_once(std::string_view m) { once(trace_flag, spdlog::level::trace, m); }
void debug_once(std::string_view m) { once(debug_flag, spdlog::level::debug, m); }
void info_once(std::string_view m) { once(info_flag, spdlog::level::info, m); }
void warn_once(std::string_view m) { once(warn_flag, spdlog::level::warn, m); }
void error_once(std::string_view m) { once(error_flag, spdlog::level::err, m); }

}  // namespace api::modules::log
