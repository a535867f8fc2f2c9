#pragma once
// Camera sensors: cameras that render into an image of their own, carry a frame grabber and the
// format their frames are delivered in.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "framework/framework.hpp"
#include "platform/records/definitions.hpp"
#include "platform/records/object_id.hpp"
#include "platform/render/scene.hpp"

namespace render {
class Renderer;
}

namespace camera {

// The encoding in which a camera's frames are delivered.
struct CameraEncodingFormat {
  records::ImageFormat format = records::ImageFormat::Tiff;
};

// The renderer that owns camera sensor images; inserted by whoever runs the renderer.
struct SensorRenderer {
  render::Renderer* renderer = nullptr;
};

// Colour pictures get smooth edges: samples per pixel of every colour camera sensor, an API's and
// an agent's alike, so both see the same picture of the same view. Depth frames take one (an
// encoded depth must not be averaged across an edge).
inline constexpr std::uint32_t kColourCameraSamples = 4;

inline constexpr std::uint32_t kDefaultCameraWidth = 768;
inline constexpr std::uint32_t kDefaultCameraHeight = 576;

// All sensor cameras together render into at most this many pixels (two of the largest size,
// or some seventy of the default one): each costs its colour, depth, multisample and read-back
// buffers, so unbounded spawns would exhaust memory.
inline constexpr std::uint64_t kSensorPixelBudget = std::uint64_t{2} * 4096 * 4096;

// The pixels of a sensor camera's render target, counted against kSensorPixelBudget.
struct SensorTargetPixels {
  std::uint64_t pixels = 0;
};

// Creates a camera sensor from `definition` and returns its identifier. Sizes outside 1..4096,
// a field of view outside (0, pi), a format frames cannot be encoded in, a parent that is not
// alive and a size that would take the sensor cameras past kSensorPixelBudget are refused before
// anything is allocated.
std::expected<records::ObjectId, std::string> spawn_camera(
    framework::World& world, const records::CameraDefinition& definition);

// The render camera's pose for a world transform (scale left out).
render::Mat4 camera_matrix(const framework::Transform& t);

// Keeps the render cameras of the entities carrying `Marker` at their world poses (they may ride
// on a vehicle).
template <class Marker>
void follow_world_poses(framework::World& world) {
  std::vector<std::pair<framework::Entity, render::Mat4>> poses;
  framework::Query<const framework::GlobalTransform, const Marker>(world, 0, 0)
      .each([&](framework::Entity e, const framework::GlobalTransform& g, const Marker&) {
        poses.emplace_back(e, camera_matrix(g.value));
      });
  for (const auto& [e, m] : poses)
    if (auto* cam = world.get_mut<render::Camera>(e)) cam->transform = m;
}

// The sensors' poses.
void update_sensor_poses(framework::World& world);

// Despawns every camera sensor spawned through spawn_camera: they are gone when the world is
// built again, like every other spawned object.
void despawn_sensor_cameras(framework::Sys& sys);

// Adds the pose update to the post-update schedule, after transforms are propagated, and the
// cameras' clean-up when the map is unloaded.
framework::Plugin camera_sensor_plugin();

}  // namespace camera
