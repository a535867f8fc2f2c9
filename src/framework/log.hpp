#pragma once
// Loggers named after module paths ("vastrel_sim::error"), all writing to the default sinks.

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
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

}  // namespace framework
