#pragma once
// Vehicle scripts loaded once per model: the model scene, the limits and the `on_load`
// function kept in the Lua registry.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/records/definitions.hpp"
#include "platform/render/assets.hpp"
#include "vehicles/drone/vehicle_setup.hpp"

namespace lua {
class LuaVm;
}

namespace lua::physics {

// The front end reads and writes the API's records.
using namespace ::records;

class DroneLoader {
 public:
  DroneLoader(std::optional<render::SceneAsset> scene, std::optional<RobotLimits> limits,
              int on_load, std::shared_ptr<LuaVm> lua);
  ~DroneLoader();
  DroneLoader(DroneLoader&& other) noexcept;
  DroneLoader& operator=(DroneLoader&&) = delete;

  std::optional<render::SceneAsset> scene;  // none when the model could not be asked for
  std::optional<RobotLimits> limits;
  int on_load = -1;  // registry reference
  std::shared_ptr<LuaVm> lua;
};

struct DroneLoaders {
  std::map<std::string, DroneLoader> loaders;
};

// The asset server that loads vehicle models (the vehicle setup's, which reads it).
using VehicleAssets = drone::VehicleAssets;

}  // namespace lua::physics
