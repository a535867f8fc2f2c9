#include "framework/log.hpp"

#include <spdlog/sinks/sink.h>

#include <mutex>
#include <unordered_map>
#include <vector>

namespace framework {

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  if (auto l = spdlog::get(name)) return l;
  // Two threads asking for a new name at once must not both register it (spdlog throws).
  static std::mutex made;
  const std::lock_guard lock(made);
  if (auto l = spdlog::get(name)) return l;
  auto base = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  l->set_level(base->level());
  spdlog::register_logger(l);
  return l;
}

namespace {

using Clock = std::chrono::steady_clock;

// Passes messages on to the sinks it wraps, holding back repeats of warnings and errors.
class RepeatLimitSink final : public spdlog::sinks::sink {
 public:
  RepeatLimitSink(std::vector<spdlog::sink_ptr> inner, std::chrono::steady_clock::duration window)
      : inner_(std::move(inner)), window_(window) {}

  void log(const spdlog::details::log_msg& msg) override {
    if (msg.level < spdlog::level::warn) return forward(msg);
    std::string key;
    key.reserve(msg.logger_name.size() + msg.payload.size() + 2);
    key.append(msg.logger_name.data(), msg.logger_name.size());
    key += static_cast<char>('0' + msg.level);
    key.append(msg.payload.data(), msg.payload.size());
    const auto now = Clock::now();
    std::size_t suppressed = 0;
    {
      const std::lock_guard lock(mutex_);
      if (seen_.size() > kMaxTracked) forget_expired(now);
      Repeats& r = seen_[key];
      if (r.count == 0 || now - r.since >= window_) {
        suppressed = r.suppressed;
        r = Repeats{now, 0, 0};
      }
      if (++r.count > kRepeatBurst) {
        ++r.suppressed;
        return;
      }
    }
    if (suppressed > 0) {
      const std::string note =
          fmt::format("{} identical messages suppressed: {}", suppressed,
                      std::string_view(msg.payload.data(), msg.payload.size()));
      spdlog::details::log_msg summary(msg.logger_name, msg.level, note);
      forward(summary);
    }
    forward(msg);
  }
  void flush() override {
    for (auto& s : inner_) s->flush();
  }
  void set_pattern(const std::string& pattern) override {
    for (auto& s : inner_) s->set_pattern(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    for (auto& s : inner_) s->set_formatter(formatter->clone());
  }

 private:
  struct Repeats {
    Clock::time_point since{};
    std::size_t count = 0;
    std::size_t suppressed = 0;
  };
  // Distinct texts (an id or a time in each) must not grow the table without end.
  static constexpr std::size_t kMaxTracked = 4096;

  void forward(const spdlog::details::log_msg& msg) {
    for (auto& s : inner_) {
      if (s->should_log(msg.level)) s->log(msg);
    }
  }
  void forget_expired(Clock::time_point now) {
    std::erase_if(seen_, [&](const auto& e) { return now - e.second.since >= window_; });
    if (seen_.size() > kMaxTracked) seen_.clear();
  }

  std::vector<spdlog::sink_ptr> inner_;
  std::chrono::steady_clock::duration window_;
  std::mutex mutex_;
  std::unordered_map<std::string, Repeats> seen_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> repeat_limited(std::vector<spdlog::sink_ptr> inner,
                                                    std::chrono::steady_clock::duration window) {
  return std::make_shared<RepeatLimitSink>(std::move(inner), window);
}

namespace {

void write_dropped(spdlog::logger& logger, std::string_view source, std::size_t lines,
                   const SourceLogBudget& budget) {
  logger.warn(
      "{}: {} log lines dropped in the last second (log budget: {} lines and {} KiB a "
      "second per source)",
      source, lines, budget.lines, budget.bytes >> 10);
}

}  // namespace

SourceLogBudgets::Admission SourceLogBudgets::admit(std::string_view source, std::size_t bytes,
                                                    Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  auto found = seconds_.find(source);
  if (found == seconds_.end()) {
    if (seconds_.size() >= kMaxSources) {
      std::erase_if(seconds_, [&](const auto& e) {
        return e.second.dropped == 0 && now - e.second.since >= std::chrono::seconds(1);
      });
    }
    // Many sources dropping at once: one count goes unreported rather than the table grow.
    if (seconds_.size() >= kMaxSources) seconds_.erase(seconds_.begin());
    found = seconds_.emplace(std::string(source), Second{now, 0, 0, 0}).first;
  }
  Second& s = found->second;
  Admission out;
  if (now - s.since >= std::chrono::seconds(1)) {
    out.dropped_before = s.dropped;
    s = Second{now, 0, 0, 0};
  }
  if (s.lines + 1 > budget_.lines || s.bytes + bytes > budget_.bytes) {
    ++s.dropped;
    return out;
  }
  ++s.lines;
  s.bytes += bytes;
  out.write = true;
  return out;
}

std::vector<SourceLogBudgets::Dropped> SourceLogBudgets::take_dropped(Clock::time_point now,
                                                                      bool all) {
  const std::lock_guard lock(mutex_);
  std::vector<Dropped> out;
  for (auto& [source, s] : seconds_) {
    if (s.dropped == 0 || (!all && now - s.since < std::chrono::seconds(1))) continue;
    out.push_back({source, s.dropped});
    s.dropped = 0;
  }
  return out;
}

void SourceLogBudgets::set_budget(SourceLogBudget budget) {
  const std::lock_guard lock(mutex_);
  budget_ = budget;
}

SourceLogBudget SourceLogBudgets::budget() const {
  const std::lock_guard lock(mutex_);
  return budget_;
}

SourceLogBudgets& source_log_budgets() {
  static SourceLogBudgets budgets;
  return budgets;
}

void log_for_source(spdlog::logger& logger, std::string_view source,
                    spdlog::level::level_enum level, std::string_view text) {
  if (!logger.should_log(level)) return;
  auto& budgets = source_log_budgets();
  const auto admitted = budgets.admit(source, text.size(), SourceLogBudgets::Clock::now());
  if (admitted.dropped_before > 0) {
    write_dropped(logger, source, admitted.dropped_before, budgets.budget());
  }
  if (admitted.write) logger.log(level, "{}", text);
}

void report_dropped_lines(spdlog::logger& logger, bool all) {
  auto& budgets = source_log_budgets();
  const auto budget = budgets.budget();
  for (const auto& d : budgets.take_dropped(SourceLogBudgets::Clock::now(), all)) {
    write_dropped(logger, d.source, d.lines, budget);
  }
}

void limit_repeated_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto base = spdlog::default_logger();
    auto& sinks = base->sinks();
    if (sinks.size() == 1 && std::dynamic_pointer_cast<RepeatLimitSink>(sinks.front())) return;
    const std::vector<spdlog::sink_ptr> original = sinks;
    auto limited = repeat_limited(original, kRepeatWindow);
    // Loggers made earlier share the default sinks: they go behind the limit as well.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
      if (l->sinks() == original) l->sinks().assign(1, limited);
    });
    sinks.assign(1, limited);
  });
}

}  // namespace framework
