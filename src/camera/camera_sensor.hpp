#pragma once
// Camera sensors: cameras that render into an image of their own, carry a frame grabber and the
// format their frames are delivered in.

#include <expected>
#include <string>

#include "api/definitions.hpp"
#include "api/object_id.hpp"
#include "framework/framework.hpp"

namespace render {
class Renderer;
}

namespace camera {

// The encoding in which a camera's frames are delivered.
struct CameraEncodingFormat {
  api::ImageFormat format = api::ImageFormat::Tiff;
};

// The renderer that owns camera sensor images; inserted by whoever runs the renderer.
struct SensorRenderer {
  render::Renderer* renderer = nullptr;
};

inline constexpr std::uint32_t kDefaultCameraWidth = 768;
inline constexpr std::uint32_t kDefaultCameraHeight = 576;

// Creates a camera sensor from `definition` and returns its identifier. Sizes outside 1..4096,
// a field of view outside (0, pi), a format frames cannot be encoded in and a parent that is not
// alive are refused before anything is allocated.
std::expected<api::ObjectId, std::string> spawn_camera(framework::World& world,
                                                       const api::CameraDefinition& definition);

// Keeps the sensors' render cameras at their world poses (they may ride on a vehicle).
void update_sensor_poses(framework::World& world);

// Adds the pose update to the post-update schedule, after transforms are propagated.
framework::Plugin camera_sensor_plugin();

}  // namespace camera
