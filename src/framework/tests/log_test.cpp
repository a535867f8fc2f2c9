// Repeated warnings and errors are held back, with a count of those left out.

#include "framework/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <thread>

namespace {

std::size_t count_lines(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) n += line.find(part) != std::string::npos;
  return n;
}

TEST(RepeatedMessages, AreHeldBackAndCountedAfterTheWindow) {
  std::ostringstream out;
  auto plain = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  plain->set_pattern("%l %n: %v");
  const auto window = std::chrono::milliseconds(200);
  spdlog::logger log("agents", framework::repeat_limited({plain}, window));
  log.set_level(spdlog::level::trace);
  for (int i = 0; i < 1000; ++i) {
    log.error("tick failed");
    log.warn("slow");
    log.info("step {}", i % 2);  // below warnings: never held back
  }
  log.error("another failure");
  EXPECT_EQ(count_lines(out.str(), "tick failed"), framework::kRepeatBurst);
  EXPECT_EQ(count_lines(out.str(), "slow"), framework::kRepeatBurst);
  EXPECT_EQ(count_lines(out.str(), "info agents: step"), 1000u);
  EXPECT_EQ(count_lines(out.str(), "another failure"), 1u);
  // The same text at another level is another message.
  log.warn("tick failed");
  EXPECT_EQ(count_lines(out.str(), "warning agents: tick failed"), 1u);
  std::this_thread::sleep_for(window + std::chrono::milliseconds(50));
  log.error("tick failed");
  EXPECT_EQ(count_lines(out.str(), "error agents: 995 identical messages suppressed: tick failed"),
            1u)
      << out.str().substr(out.str().size() - 300);
  EXPECT_EQ(count_lines(out.str(), "error agents: tick failed"), framework::kRepeatBurst + 1);
}

TEST(SourceLogBudgets, EachSourceHasItsSecondWhateverTheTexts) {
  using Clock = framework::SourceLogBudgets::Clock;
  framework::SourceLogBudgets budgets({3, 100});
  const Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  struct Step {
    std::string source;
    std::size_t bytes;
    int ms;
    bool write;
    std::size_t dropped_before;
  };
  for (const Step& s : std::vector<Step>{
           {"a", 10, 0, true, 0},
           {"a", 10, 1, true, 0},
           {"b", 10, 2, true, 0},  // another source has a budget of its own
           {"a", 10, 3, true, 0},
           {"a", 10, 4, false, 0},  // the fourth line of a second
           {"a", 10, 999, false, 0},
           {"a", 10, 1000, true, 2},   // the next second: the count of the last
           {"b", 95, 1500, true, 0},   // b's next second, its count nothing
           {"b", 10, 1501, false, 0},  // bytes count as well
           {"b", 5, 1502, true, 0},
       }) {
    const auto got = budgets.admit(s.source, s.bytes, at(s.ms));
    EXPECT_EQ(got.write, s.write) << s.source << " at " << s.ms;
    EXPECT_EQ(got.dropped_before, s.dropped_before) << s.source << " at " << s.ms;
  }
  // Within b's second nothing is taken yet; after it, its count once.
  EXPECT_TRUE(budgets.take_dropped(at(2000)).empty());
  const auto taken = budgets.take_dropped(at(2600));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].source, "b");
  EXPECT_EQ(taken[0].lines, 1u);
  EXPECT_TRUE(budgets.take_dropped(at(2700), true).empty());
  // Many sources: the table stays bounded and new sources still write.
  for (int i = 0; i < 5000; ++i) {
    EXPECT_TRUE(budgets.admit("client " + std::to_string(i), 1, at(3000 + i)).write);
  }
}

TEST(SourceLogBudgets, DroppedLinesAreReportedOnTheLogger) {
  std::ostringstream out;
  auto plain = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  plain->set_pattern("%l %v");
  spdlog::logger log("scripts", plain);
  auto& budgets = framework::source_log_budgets();
  const auto real = budgets.budget();
  budgets.set_budget({2, 1 << 20});
  for (int i = 0; i < 10; ++i)
    framework::log_for_source(log, "script flood.lua", spdlog::level::info,
                              "line " + std::to_string(i));
  framework::log_for_source(log, "script flood.lua", spdlog::level::debug, "below the level");
  framework::report_dropped_lines(log, true);
  budgets.set_budget(real);
  EXPECT_EQ(count_lines(out.str(), "info line "), 2u);
  EXPECT_EQ(count_lines(out.str(),
                        "warning script flood.lua: 8 log lines dropped in the last second (log "
                        "budget: 2 lines and 1024 KiB a second per source)"),
            1u)
      << out.str();
  EXPECT_EQ(count_lines(out.str(), "below the level"), 0u);
}

}  // namespace
