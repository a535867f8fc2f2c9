#include "api/modules/log.hpp"

#include <atomic>
#include <utility>

#include "framework/log.hpp"

namespace api::modules::log {

namespace {

// Looked up on every line rather than kept: a logger replaced under the name (a test's
// capture) is the one written to.
std::shared_ptr<spdlog::logger> logger() { return framework::logger(std::string(kTarget)); }

std::string& current_source() {
  static thread_local std::string source = "api";
  return source;
}

void write(spdlog::level::level_enum level, std::string_view message) {
  framework::log_for_source(*logger(), current_source(), level, message);
}

// One flag per "_once" function, cleared by its first call even when the level is off.
std::atomic<bool> trace_flag{true}, debug_flag{true}, info_flag{true}, warn_flag{true},
    error_flag{true};

void once(std::atomic<bool>& flag, spdlog::level::level_enum level, std::string_view message) {
  if (!flag.exchange(false)) return;
  write(level, message);
}

}  // namespace

SourceScope::SourceScope(std::string source)
    : previous_(std::exchange(current_source(), std::move(source))) {}

SourceScope::~SourceScope() { current_source() = std::move(previous_); }

void report_dropped_lines() { framework::report_dropped_lines(*logger()); }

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
