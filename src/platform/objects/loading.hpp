#pragma once
// Markers of objects whose assets are still being set up: the loading state waits for maps, and
// the initialising state for vehicles, before the world runs.

#include <string>
#include <vector>

#include "framework/entity.hpp"

namespace drone {

// Mark vehicles whose model is still loading.
namespace crazyflie {
struct CrazyflieDroneLoading {};
}  // namespace crazyflie
namespace spy_drone {
struct SpyDroneLoading {};
}  // namespace spy_drone
namespace urdf {
struct UrdfRobotLoading {
  std::string urdf_path;
  std::string mesh_dir;
};
}  // namespace urdf

// The depth camera's body is still to be set up.
struct DepthCameraBodyLoading {};

// The nodes of a vehicle's model scene once it is instanced.
struct VehicleSceneInstance {
  std::vector<framework::Entity> nodes;
};

}  // namespace drone

namespace worldmap {

// Marks a map scene that is still loading.
struct MapLoading {};

}  // namespace worldmap
