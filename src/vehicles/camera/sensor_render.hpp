#pragma once
// Drawing the camera sensors of a running simulator. A windowed run draws them with the window's
// renderer after the window's own frame; a headless run makes a renderer of its own on a context
// without a surface. Either way the renderer is published as SensorRenderer, so camera spawns can
// make their images, and every frame the active sensors render the world and are read back.

#include <filesystem>
#include <vector>

#include "framework/framework.hpp"
#include "platform/render/renderer.hpp"
#include "platform/render/scene.hpp"

namespace camera {

// Further read-backs once the sensors have rendered (the agents' frame grabbers add theirs).
struct SensorReadbacks {
  std::vector<void (*)(framework::World&, render::Renderer&)> hooks;
};

// Renders every active off-screen camera of the world into its target, then reads the frame
// grabbers' targets back and runs the further read-backs. Returns how many sensor cameras rendered.
std::size_t render_sensor_cameras(framework::World& world, render::Renderer& renderer,
                                  const render::Scene& scene);

// True when some off-screen camera wants a frame (then the scene is worth building).
bool sensor_cameras_active(framework::World& world);

// Headless runs: the renderer on a surfaceless context, made at start-up from `asset_root`.
// Without OpenGL the simulator runs on and camera spawns are refused.
framework::Plugin headless_sensor_render_plugin(std::filesystem::path asset_root = "assets");

}  // namespace camera
