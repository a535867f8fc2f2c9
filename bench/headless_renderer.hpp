#pragma once
// The simulator's off-screen renderer in a benchmark's own process, under the simulator's own
// bounds on the software renderer (its thread count, the allocator). `error` is empty when it
// is up.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/render/backend/software_limits.hpp"
#include "platform/render/context.hpp"
#include "platform/render/renderer.hpp"

namespace bench_support {

struct HeadlessRenderer {
  std::unique_ptr<render::GraphicsContext> context;
  std::unique_ptr<render::Renderer> renderer;
  std::string error;

  explicit HeadlessRenderer(const std::filesystem::path& assets) {
    render::backend::bound_software_renderer();
    auto c = render::create_headless_context();
    if (!c) {
      error = c.error();
      return;
    }
    context = std::move(*c);
    auto r = render::Renderer::create(*context, {assets});
    if (!r) {
      error = r.error();
      return;
    }
    renderer = std::move(*r);
  }
};

}  // namespace bench_support
