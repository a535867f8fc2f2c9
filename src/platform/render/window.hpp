#pragma once
// The window of a windowed run: it is the framework's WindowHost and the renderer's context.

#include <expected>
#include <memory>
#include <string>

#include "framework/window_host.hpp"
#include "platform/render/context.hpp"

namespace render {

// The framework's window modes: Windowed, BorderlessFullscreen (the monitor's current video
// mode), SizedFullscreen (the window's size) and Fullscreen (the monitor's largest video mode).
using WindowMode = framework::WindowMode;

class Window : public framework::WindowHost, public GraphicsContext {
 public:
  virtual WindowMode mode() const = 0;
  void set_mode(WindowMode mode) override = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_vsync(bool on) = 0;
  // The back end's window object, for the user-interface back end only.
  virtual void* native_handle() const = 0;
};

// Opens a window with an OpenGL 3.3 core context (GLFW with GLX on X11), current on return.
// Fails with a text when there is no display or no such context.
std::expected<std::unique_ptr<Window>, std::string> open_window(const framework::WindowConfig& c);

// The framework's window factory, opening windows as above.
framework::WindowFactory window_factory();

// The render-side view of a host opened by window_factory(); null for any other host.
Window* as_window(framework::WindowHost* host);

}  // namespace render
