#pragma once
// An OpenGL 3.3 core context that the renderer can draw with: a window's, or a headless one.

#include <expected>
#include <memory>
#include <string>

namespace render {

class GraphicsContext {
 public:
  virtual ~GraphicsContext() = default;
  // Makes the context current on the calling thread.
  virtual std::expected<void, std::string> make_current() = 0;
  // Driver and kind of context, for logs.
  virtual std::string describe() const = 0;
};

// A context without any surface (EGL on Mesa's software renderer when there is no GPU), for
// headless runs: it draws only into off-screen render targets.
std::expected<std::unique_ptr<GraphicsContext>, std::string> create_headless_context();

}  // namespace render
