#pragma once
// Captures what a named logger writes, one "level|logger|message" line per record.

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "framework/log.hpp"

namespace test {

struct LogCapture {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
  explicit LogCapture(const std::string& name) : logger(framework::logger(name)) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l|%n|%v");
    logger->sinks().push_back(sink);
  }
  ~LogCapture() { logger->sinks().pop_back(); }
  // How many records contain `text`.
  int count(const std::string& text) const {
    const std::string s = out.str();
    int n = 0;
    for (auto p = s.find(text); p != std::string::npos; p = s.find(text, p + text.size())) ++n;
    return n;
  }
};

}  // namespace test
