// Error family, string release, version and the standard-output logger.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

#include "ffi.hpp"

namespace ve = vastrel_engine;
using exec_graph_toolbox::Error;

namespace {

constexpr std::uint32_t kVersion = 0x00070102;

VSR_Error* new_error(Error error) { return new VSR_Error{std::move(error)}; }

}  // namespace

extern "C" {

VSR_API VSR_Error* VSR_last_error(void) {
  return ve::guarded([]() -> VSR_Error* {
    std::optional<Error> error = ve::take_last_error();
    return error ? new_error(std::move(*error)) : nullptr;
  });
}

VSR_API void VSR_set_error(const char* message) {
  ve::guarded([&] { ve::set_last_error(Error(ve::text_in(message))); });
}

VSR_API VSR_Error* VSR_Error_create(const char* message) {
  return ve::guarded([&] { return new_error(Error(ve::text_in(message))); });
}

VSR_API char* VSR_Error_message(const VSR_Error* error) {
  return ve::guarded(
      [&]() -> char* { return error == nullptr ? nullptr : ve::text_out(error->error.message); });
}

VSR_API char* VSR_Error_backtrace(const VSR_Error* error) {
  return ve::guarded([&]() -> char* {
    if (error == nullptr) return nullptr;
    return ve::text_out(exec_graph_toolbox::stack_trace_text(error->error.backtrace));
  });
}

VSR_API char* VSR_Error_format(const VSR_Error* error) {
  return ve::guarded([&]() -> char* {
    return error == nullptr ? nullptr : ve::text_out(exec_graph_toolbox::error_fmt(error->error));
  });
}

VSR_API void VSR_Error_free(VSR_Error* error) {
  ve::guarded([&] { delete error; });
}

VSR_API void VSR_String_free(char* text) { std::free(text); }

VSR_API uint32_t VSR_version(void) { return kVersion; }

VSR_API char* VSR_format_version(uint32_t version) {
  return ve::guarded([&] {
    unsigned major = (version >> 24) & 0xff;
    unsigned minor = (version >> 16) & 0xff;
    unsigned patch = (version >> 8) & 0xff;
    unsigned build = version & 0xff;
    std::string text =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (build != 0) text += "." + std::to_string(build);
    return ve::text_out(text);
  });
}

VSR_API bool VSR_stdout_logger_init(uint8_t level) {
  return ve::guarded([&] {
    // 0 trace .. 4 error, 5 (and above) off.
    static constexpr spdlog::level::level_enum kLevels[] = {
        spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
        spdlog::level::warn,  spdlog::level::err,   spdlog::level::off};
    spdlog::level::level_enum filter = kLevels[level > 5 ? 5 : level];
    // Only the installing call sets the process-wide level: a refused second call changes
    // nothing.
    static std::once_flag installed_flag;
    bool installed = false;
    std::call_once(installed_flag, [&] {
      spdlog::set_level(filter);
      auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
      auto logger = std::make_shared<spdlog::logger>("vastrel_engine", sink);
      logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc);
      logger->set_level(filter);
      spdlog::set_default_logger(logger);
      installed = true;
    });
    if (!installed) {
      ve::set_last_error(
          Error("attempted to set a logger after the logging system was already initialized"));
      return false;
    }
    return true;
  });
}

}  // extern "C"
