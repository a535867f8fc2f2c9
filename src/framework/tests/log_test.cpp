// Repeated warnings and errors are held back, with a count of those left out.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <thread>

#include "framework/log.hpp"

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

}  // namespace
