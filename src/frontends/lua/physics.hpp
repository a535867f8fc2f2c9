#pragma once
// Vehicle scripts: loading one script per model, the builder object handed to its `on_load`,
// and the `on_load` call for each vehicle of the model.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/records/definitions.hpp"
#include "framework/framework.hpp"
#include "frontends/lua/drone_loaders.hpp"
#include "frontends/lua/vm.hpp"

struct lua_State;

namespace lua::physics {

// The front end reads and writes the API's records.
using namespace ::records;

inline constexpr std::string_view kScriptFolder = "assets/scripts/drones/";
inline constexpr std::string_view kInvalidBuilder = "The given id is not a valid entity.";

// What a vehicle script returns. `on_load` is a registry reference owned by the caller.
struct VehicleScript {
  int on_load = -1;
  std::optional<RobotLimits> limits;
  std::string model;
};

// Reads the value at `index`; on success `on_load` holds a new registry reference.
std::expected<VehicleScript, std::string> read_vehicle_script(lua_State* L, int index);
// A guarded run of a script's text under `chunk_name`, its first value read as a script.
std::expected<VehicleScript, std::string> eval_vehicle_script(LuaVm& vm, framework::World& world,
                                                              std::string_view text,
                                                              const std::string& chunk_name);

// Registers the vehicle scripts with the vehicle setup (`drone::VehicleScriptHooks`): the
// Lua plug-in does at its start, and a script load does in a world without the plug-in.
void register_vehicle_scripts(framework::World& world);

// Loads the script of `model` from `path` (unless the model has a loader); failures go to the
// error reporter as "Script Error". True when the model has its loader.
bool load_vehicle_script(framework::World& world, const std::string& path,
                         const std::string& model);

// The entity id scripts see: generation * 2^32 + index.
double entity_to_script(framework::Entity e);
// Pushes a new builder table for the vehicle.
std::expected<void, std::string> create_vehicle_builder(lua_State* L, framework::Entity vehicle);

// Calls the loader's `on_load` with a builder and the node table (name -> entity id).
std::expected<void, std::string> call_vehicle_on_load(
    DroneLoader& loader, framework::Entity vehicle, framework::World& world,
    const std::vector<std::pair<std::string, framework::Entity>>& nodes);
// The whole call for a vehicle whose scene is ready: limits, `on_load`, and the components
// every set-up vehicle carries. False when `on_load` failed (reported as "Script Error"); the
// vehicle then gets none of them.
bool run_vehicle_on_load(framework::World& world, const std::string& model,
                         framework::Entity vehicle,
                         const std::vector<std::pair<std::string, framework::Entity>>& nodes);

// Empties `DroneLoaders` (the scripts are read again at the next spawn).
void despawn_drone_loaders(framework::World& world);

}  // namespace lua::physics
