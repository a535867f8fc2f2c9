#pragma once
// Setting up a spawned vehicle of a scripted model: its script is asked for until loaded, its
// model scene is attached, and once the scene is ready its nodes are spawned below it and the
// script's `on_load` builds it.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/framework.hpp"
#include "platform/objects/loading.hpp"
#include "platform/render/assets.hpp"

namespace drone {

// The asset server that loads vehicle models.
struct VehicleAssets {
  std::shared_ptr<render::AssetServer> server;
};

// A model's vehicle script once it is loaded.
struct LoadedVehicleScript {
  std::optional<render::SceneAsset> scene;  // none when the model could not be asked for
};

// What the setup asks of the vehicle scripts; the script front end registers it. Without it
// no vehicle of a scripted model is set up.
struct VehicleScriptHooks {
  // The loaded script of `model`; none while it is not loaded.
  std::optional<LoadedVehicleScript> (*find)(framework::World&, const std::string& model) = nullptr;
  // Reads and runs the script of `model`; false when it failed (reported).
  bool (*load)(framework::World&, const std::string& model) = nullptr;
  // Builds a vehicle whose scene is ready: the script's limits and `on_load`, and the
  // components every set-up vehicle carries; false when `on_load` failed (reported).
  bool (*on_load)(framework::World&, const std::string& model, framework::Entity vehicle,
                  const std::vector<std::pair<std::string, framework::Entity>>& nodes) = nullptr;
};

// The model scene of a vehicle (its scene root).
struct VehicleScene {
  render::SceneAsset scene;
};
// The entities spawned from the vehicle's scene, in node order.
// Every frame, for the kind with loading marker `Marker` and script model `model`. A vehicle
// whose script fails (it cannot be read or run, or its `on_load` raises) is left out: it is
// despawned with everything below it, and the world runs on.
template <class Marker>
void initialize_scene(framework::World& world, const std::string& model);
// Whether a quadrotor or ground vehicle is still being set up (its script or model loading):
// physics steps wait for it, so a vehicle starts at the step after its spawn in every mode.
// Without vehicle scripts nothing sets it up, and nothing waits.
bool vehicle_setup_pending(const framework::World& world);
template <class Marker>
void initialize_physics(framework::World& world, const std::string& model);

}  // namespace drone
