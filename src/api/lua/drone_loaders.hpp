#pragma once
#include <functional>
#include <map>
#include <string>

namespace api::lua::physics {

// Vehicle loaders read from vehicle scripts, by model name (filled by the script interface).
struct DroneLoaders {
  std::map<std::string, std::function<void()>> loaders;
};

}  // namespace api::lua::physics
