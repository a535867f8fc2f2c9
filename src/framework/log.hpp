#pragma once
// Loggers named after module paths ("vastrel_sim::error"), all writing to the default sinks.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace framework {

// The logger of that name, made on first use; safe to call from any thread.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

}  // namespace framework
