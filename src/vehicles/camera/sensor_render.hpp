#pragma once
// Drawing the camera sensors of a running simulator. A windowed run draws them with the window's
// renderer after the window's own frame; a headless run makes a renderer of its own on a context
// without a surface. Either way the renderer is published as SensorRenderer, so camera spawns can
// make their images, and every frame the active sensors render the world, are read back and
// their frames delivered.

#include <filesystem>

#include "framework/framework.hpp"
#include "platform/render/renderer.hpp"
#include "platform/render/scene.hpp"

namespace camera {

// Frees the targets of cameras that are gone, renders every active off-screen camera of the
// world into its target, then reads the frame grabbers' targets back and delivers their frames
// (deliver_frames). Returns how many sensor cameras rendered.
std::size_t render_sensor_cameras(framework::World& world, render::Renderer& renderer,
                                  const render::Scene& scene);

// True when some off-screen camera wants a frame (then the scene is worth building), or a
// camera that went left its render target to be freed.
bool sensor_cameras_active(framework::World& world);

// Headless runs: the renderer on a surfaceless context, made at start-up from `asset_root`.
// Without OpenGL the simulator runs on and camera spawns are refused.
framework::Plugin headless_sensor_render_plugin(std::filesystem::path asset_root = "assets");

}  // namespace camera
