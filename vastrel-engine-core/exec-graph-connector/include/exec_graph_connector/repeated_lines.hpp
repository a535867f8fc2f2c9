#pragma once
// Holds back log lines that repeat: an agent that fails the same way on every tick would
// otherwise write a line per tick (tens of thousands a second). The first line of a kind is
// written at once; the same line from the same source is then written at most once per
// interval, with the number of copies held back since the last one written.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace exec_graph_connector {

class RepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatedLines(Clock::duration interval = std::chrono::seconds(1))
      : interval_(interval) {}

  // The line to write for `text` from `source` at `now`: `text` itself, with a note of the
  // copies held back before it when there were any; none while the line is held back.
  std::optional<std::string> admit(std::int64_t source, std::string_view text,
                                   Clock::time_point now);
  // Lines for the copies `source` still had held back (one per kind), and forgets it.
  std::vector<std::string> forget(std::int64_t source);

  // The one used for agents' error lines.
  static RepeatedLines& agent_errors();

 private:
  // The few kinds of line a source repeats lately; a source that varies more is held to the
  // most recent ones.
  static constexpr std::size_t kKinds = 8;
  struct Kind {
    std::uint64_t hash = 0;
    std::string text;  // for the held-back note
    Clock::time_point written;
    std::uint64_t held = 0;
  };
  Clock::duration interval_;
  std::mutex mu_;
  std::unordered_map<std::int64_t, std::vector<Kind>> sources_;
};

}  // namespace exec_graph_connector
