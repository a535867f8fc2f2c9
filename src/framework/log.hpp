#pragma once
// Loggers named after module paths ("vastrel_sim::error"), all writing to the default sinks.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace framework {

inline std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  if (auto l = spdlog::get(name)) return l;
  auto base = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  l->set_level(base->level());
  spdlog::register_logger(l);
  return l;
}

}  // namespace framework
