#pragma once
// Depth cameras see only the depth copies of meshes: those are on render layer 1 and drawn with
// the one depth material, whose shader writes each fragment's distance as a colour (encoding in
// assets/shaders/depth_camera.glsl).

#include <cstdint>
#include <limits>

#include "framework/framework.hpp"
#include "platform/render/scene.hpp"

namespace depth_camera {

inline constexpr const char* kDepthShaderPath = "shaders/depth_camera.glsl";
// Ordinary meshes and cameras stay on layer 0; depth copies and depth cameras use layer 1 only.
inline constexpr render::RenderLayers kDepthLayers = render::layer(1);

// The material every depth copy shares.
render::Material depth_camera_material();

// The depth copy of a mesh instance: same mesh, the shared depth material, layer 1 only.
render::MeshInstance depth_copy(const render::MeshInstance& source, render::MaterialHandle depth);

// The render layers an entity's mesh is drawn on (absent: layer 0).
struct VisibleLayers {
  render::RenderLayers mask = render::kDefaultLayers;
};

// On a mesh entity: its depth copy (a child of it).
struct DepthCopy {
  framework::Entity copy;
};

// Gives `source` (an entity with a mesh) its depth copy, or points an existing copy at the
// source's current mesh; a source without a mesh loses its copy.
void ensure_depth_copy(framework::World& world, framework::Entity source);
// Depth copies for every mesh of `root` and of its descendants.
void add_depth_copies(framework::World& world, framework::Entity root);

// Gives every mesh of a marked (DepthCameraBodyLoading) entity whose scene is ready one depth
// copy as its child, and removes the mark: a vehicle's model scene once it is instanced, a placed
// or map scene once it has been spawned. Each marked entity is handled once.
void initialize_depth_camera_objects(framework::World& world);

// The shared depth material and the per-frame depth copies.
framework::Plugin depth_camera_plugin();

// The code of a pixel that sees no surface (the sky): the largest 24-bit code, white. A surface
// never gets it (the shader stops one below), so it cannot be mistaken for a distance.
inline constexpr std::uint32_t kNoSurfaceCode = 0xffffff;
// What a depth camera clears to before the depth copies are drawn: the no-surface code, opaque.
inline constexpr render::Color kNoSurfaceColor{1, 1, 1, 1};

// Distance in metres along the view axis from one pixel of a depth-camera frame; +infinity for
// the no-surface code.
double decode_depth(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace depth_camera
