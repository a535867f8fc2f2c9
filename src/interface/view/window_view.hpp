#pragma once
// Draws the world into the window of a windowed run through the rendering platform (the follow
// camera once active, a fixed view of the origin until then), then the world's camera sensors.

#include <functional>
#include <memory>
#include <vector>

#include "framework/framework.hpp"
#include "framework/window_host.hpp"
#include "vehicles/camera/world_scene.hpp"

namespace render {
class Window;
class Renderer;
}  // namespace render

namespace view {

// The open window and its renderer, shared by the window factory and the drawing system. The
// renderer is released before the window it draws into.
struct WindowSlot {
  render::Window* window = nullptr;
  std::unique_ptr<render::Renderer> renderer;
  std::unique_ptr<WorldUploads> uploads;
  bool failed = false;     // the renderer could not be made; said once
  bool published = false;  // the renderer is the world's SensorRenderer
  // Run when the window closes, before the renderer goes (the UI context lives on the window).
  std::vector<std::function<void()>> before_close;
  WindowSlot();
  ~WindowSlot();
};

// Opens windows through the rendering platform and records them in `slot`.
framework::WindowFactory window_factory(std::shared_ptr<WindowSlot> slot);

// Renders each frame (schedule Last) into the window recorded in `slot`.
framework::Plugin window_view_plugin(std::shared_ptr<WindowSlot> slot);

}  // namespace view
