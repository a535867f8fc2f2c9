#pragma once
#include <cstdint>
#include <memory>

namespace utils {
struct MaterialAsset;
}

namespace depth_camera {

// The one depth-camera material that all depth copies share (inserted by the depth camera
// plug-in); `id` is non-zero once it exists.
struct DepthCameraMaterialHandle {
  std::uint64_t id = 0;
  std::shared_ptr<const utils::MaterialAsset> material;
};

}  // namespace depth_camera
