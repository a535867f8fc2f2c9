#pragma once
// The log namespace: scripts and remote clients write lines into the simulator's log, one
// function per level and a "_once" variant of each that writes only on the first call of that
// function in the process, whoever calls it. Each source (a script, a client) writes within
// its own budget of lines a second (framework::log_for_source).

#include <string>
#include <string_view>

#include "api/modules/backend.hpp"

namespace api::modules::log {

// Target of every line written here.
inline constexpr std::string_view kTarget = "vastrel_sim::api::modules::log";

// Names the source of the lines written on this thread while it lives ("script world.lua",
// "client 127.0.0.1:5000"); a front end sets it around each call. Without one: "api".
class SourceScope {
 public:
  explicit SourceScope(std::string source);
  ~SourceScope();
  SourceScope(const SourceScope&) = delete;
  SourceScope& operator=(const SourceScope&) = delete;

 private:
  std::string previous_;
};

// Writes the counts of lines dropped from sources over their budget (once a frame).
void report_dropped_lines();

void trace(std::string_view message);
void debug(std::string_view message);
void info(std::string_view message);
void warn(std::string_view message);
void error(std::string_view message);
void trace_once(std::string_view message);
void debug_once(std::string_view message);
void info_once(std::string_view message);
void warn_once(std::string_view message);
void error_once(std::string_view message);

template <class B>
Registration init(B& backend) {
  struct Entry {
    std::string_view name;
    TextFunction handler;
  };
  static constexpr Entry entries[] = {
      {"trace", &trace},
      {"debug", &debug},
      {"info", &info},
      {"warn", &warn},
      {"error", &error},
      {"trace_once", &trace_once},
      {"debug_once", &debug_once},
      {"info_once", &info_once},
      {"warn_once", &warn_once},
      {"error_once", &error_once},
  };
  for (const auto& e : entries) {
    if (auto r = backend.register_text_function(e.name, e.handler); !r) return r;
  }
  return {};
}

}  // namespace api::modules::log
