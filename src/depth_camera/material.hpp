#pragma once
#include <cstdint>

namespace depth_camera {

// Handle of the depth-camera material (inserted by the depth camera plug-in).
struct DepthCameraMaterialHandle {
  std::uint64_t id = 0;
};

}  // namespace depth_camera
