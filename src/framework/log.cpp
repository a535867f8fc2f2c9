#include "framework/log.hpp"

#include <mutex>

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

}  // namespace framework
