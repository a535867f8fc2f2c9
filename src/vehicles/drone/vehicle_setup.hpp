#pragma once
// Setting up a spawned vehicle of a scripted model: its script is asked for until loaded, its
// model scene is attached, and once the scene is ready its nodes are spawned below it and the
// script's `on_load` builds it.

#include <string>
#include <vector>

#include "framework/framework.hpp"
#include "platform/objects/loading.hpp"
#include "platform/render/assets.hpp"

namespace drone {

// The model scene of a vehicle (its scene root).
struct VehicleScene {
  render::SceneAsset scene;
};
// The entities spawned from the vehicle's scene, in node order.
// Every frame, for the kind with loading marker `Marker` and script model `model`.
template <class Marker>
void initialize_scene(framework::World& world, const std::string& model);
template <class Marker>
void initialize_physics(framework::World& world, const std::string& model);

}  // namespace drone
