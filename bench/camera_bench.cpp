// Camera frames per second at 768 x 576 on the headless renderer (llvmpipe without a GPU): render,
// read back through the frame grabber and encode, per delivery format.

#include <benchmark/benchmark.h>

#include <memory>

#include "platform/render/context.hpp"
#include "platform/render/mesh.hpp"
#include "platform/render/renderer.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "vehicles/camera/image_encoding.hpp"

namespace {

struct Bench {
  std::unique_ptr<render::GraphicsContext> context;
  std::unique_ptr<render::Renderer> renderer;
  render::Scene scene;
  framework::World world;
  framework::Entity camera;
  std::string error;

  Bench() {
    auto c = render::create_headless_context();
    if (!c) {
      error = c.error();
      return;
    }
    context = std::move(*c);
    auto r = render::Renderer::create(*context);
    if (!r) {
      error = r.error();
      return;
    }
    renderer = std::move(*r);
    scene.sun = render::DirectionalLight{};
    scene.sun->direction = render::normalize(render::Vec3{-1, -1, -0.5f});
    auto box = renderer->add_mesh(render::make_box({0.4f, 0.4f, 0.4f}));
    auto ground = renderer->add_mesh(render::make_plane(50, 50));
    render::StandardMaterial m;
    m.base_color = render::Color::srgb(0.8f, 0.3f, 0.2f);
    auto red = renderer->add_material(m);
    m.base_color = render::Color::srgb(0.3f, 0.6f, 0.3f);
    auto green = renderer->add_material(m);
    scene.meshes.push_back({*ground, *green, render::Mat4::identity()});
    for (int i = 0; i < 50; ++i)
      scene.meshes.push_back(
          {*box, *red,
           render::Mat4::trs({float(i % 10) - 5, 0.4f, -float(i / 10) * 2 - 3}, {}, {1, 1, 1})});
    auto target = renderer->create_render_target({768, 576});
    render::Camera cam;
    cam.transform = render::Mat4::looking_at({0, 3, 4}, {0, 0, -5}, {0, 1, 0});
    cam.target = *target;
    camera = world.spawn_with(cam, camera::FrameGrabber{*target, {}, {}});
    camera::setup_render_targets(world, camera, *renderer);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_CameraFrame(benchmark::State& state) {
  auto& b = bench();
  if (!b.renderer) {
    state.SkipWithError(("no headless renderer: " + b.error).c_str());
    return;
  }
  const auto format = static_cast<api::ImageFormat>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    camera::sync_images(b.world);
    b.world.get_mut<render::Camera>(b.camera)->active = true;
    if (!b.renderer->render(b.scene, *b.world.get<render::Camera>(b.camera))) {
      state.SkipWithError("render failed");
      return;
    }
    camera::receive_images_from_gpu(*b.renderer, camera::extract_frame_grabbers(b.world));
    camera::sync_images(b.world);
    auto encoded =
        camera::encode_frame(b.world.get<camera::FrameGrabberImage>(b.camera)->image, format);
    if (!encoded) {
      state.SkipWithError(encoded.error().c_str());
      return;
    }
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded->data());
  }
  state.SetLabel(std::string(camera::mime_type(format)));
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = double(bytes);
}

using F = api::ImageFormat;
BENCHMARK(BM_CameraFrame)
    ->Arg(int(F::Png))
    ->Arg(int(F::Jpeg))
    ->Arg(int(F::WebP))
    ->Arg(int(F::Tiff))
    ->Arg(int(F::Bmp))
    ->Arg(int(F::Tga))
    ->Arg(int(F::Pnm))
    ->Arg(int(F::Gif))
    ->Arg(int(F::Dds))
    ->Arg(int(F::Hdr))
    ->Arg(int(F::OpenExr))
    ->Arg(int(F::Avif))
    ->Arg(int(F::Qoi))
    ->Arg(int(F::Pcx))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
