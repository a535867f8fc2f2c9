#pragma once
// Loggers named after module paths ("vastrel_sim::error"), all writing to the default sinks.

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

// The logger of that name, made on first use; safe to call from any thread.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// Repeated identical warnings and errors (same logger, level and text) are written at most
// kRepeatBurst times per kRepeatWindow; the first one after the window first says how many were
// left out. A script or agent failing on every tick then costs a few lines, not a flood.
inline constexpr std::size_t kRepeatBurst = 5;
inline constexpr std::chrono::seconds kRepeatWindow{10};

// A sink that passes messages on to `inner`, holding back repeats as above over `window`.
std::shared_ptr<spdlog::sinks::sink> repeat_limited(std::vector<spdlog::sink_ptr> inner,
                                                    std::chrono::steady_clock::duration window);

// Puts the default logger's sinks behind that limit (loggers made afterwards share it).
// Calling it again does nothing.
void limit_repeated_messages();

// What one source of log lines (a script, an agent, a client) may write in a second, whatever
// its texts: a loop of distinct lines costs this much and no more.
struct SourceLogBudget {
  std::size_t lines = 500;
  std::size_t bytes = std::size_t{128} << 10;
};

// The budgets of every source, each counted over whole seconds of its own. Lines beyond a
// source's budget are dropped and counted; the count comes out once its second is over.
class SourceLogBudgets {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SourceLogBudgets(SourceLogBudget budget = {}) : budget_(budget) {}

  struct Admission {
    bool write = false;
    // Lines of the source dropped in its second before this one (reported by the caller).
    std::size_t dropped_before = 0;
  };
  // Whether a line of `bytes` from `source` fits what is left of the source's second at `now`.
  Admission admit(std::string_view source, std::size_t bytes, Clock::time_point now);
  struct Dropped {
    std::string source;
    std::size_t lines = 0;
  };
  // The sources whose second has ended (every source with `all`) with lines dropped, with
  // their counts, which start again from 0.
  std::vector<Dropped> take_dropped(Clock::time_point now, bool all = false);
  void set_budget(SourceLogBudget budget);
  SourceLogBudget budget() const;

 private:
  struct Second {
    Clock::time_point since{};
    std::size_t lines = 0;
    std::size_t bytes = 0;
    std::size_t dropped = 0;
  };
  // Sources come and go (clients by address): quiet ones are forgotten beyond this many.
  static constexpr std::size_t kMaxSources = 1024;

  mutable std::mutex mutex_;
  SourceLogBudget budget_;
  std::map<std::string, Second, std::less<>> seconds_;
};

// The budgets of the program's log sources.
SourceLogBudgets& source_log_budgets();

// Writes `text` through `logger` at `level` as a line of `source`, within the source's budget
// (a level the logger leaves out costs nothing). The first line of a source after a second in
// which some were dropped is preceded by the count.
void log_for_source(spdlog::logger& logger, std::string_view source,
                    spdlog::level::level_enum level, std::string_view text);

// Writes the counts of lines dropped in seconds that have ended (every count with `all`) to
// `logger`; called once a frame, so a source that went quiet is reported too.
void report_dropped_lines(spdlog::logger& logger, bool all = false);

}  // namespace framework
