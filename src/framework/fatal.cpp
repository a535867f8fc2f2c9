#include "framework/fatal.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

namespace framework {

void fatal(std::string_view message) {
  spdlog::default_logger_raw()->flush();
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace framework
