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
      const std::string note = fmt::format(
          "{} identical messages suppressed: {}", suppressed,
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
