#pragma once

#include <string>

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

}  // namespace drone
