// Frames per second of the forward renderer on Mesa's software renderer: 1,000 boxes at
// 1280x720 off-screen (EGL) and in a window (GLFW on a private Xvfb), and one 768x576 camera
// frame rendered and read back.

#include <benchmark/benchmark.h>

#include <memory>

#include "platform/render/context.hpp"
#include "platform/render/renderer.hpp"
#include "platform/render/window.hpp"
#include "xvfb_server.hpp"

namespace {

using namespace render;

// Ground, sun with shadows, and a 40 x 25 field of boxes in front of the camera.
Scene make_box_field(Renderer& renderer) {
  Scene scene;
  scene.clear_color = Color::srgb(0.2f, 0.4f, 0.8f);
  scene.ambient = {Color{1, 1, 1, 1}, 300.0f};
  scene.sun = DirectionalLight{};
  scene.sun->direction = normalize(Vec3{-1, -2, -0.5f});
  scene.sun->illuminance = 3000.0f;
  scene.sun->shadows = true;
  scene.sun->shadow_map_size = 2048;
  auto ground = renderer.add_mesh(make_plane(200, 200));
  auto box = renderer.add_mesh(make_box({0.4f, 0.4f, 0.4f}));
  StandardMaterial green, grey;
  green.base_color = Color::srgb(0.2f, 0.6f, 0.2f);
  grey.base_color = Color::srgb(0.6f, 0.6f, 0.6f);
  auto gm = renderer.add_material(green);
  auto bm = renderer.add_material(grey);
  scene.meshes.push_back({*ground, *gm, Mat4::identity()});
  for (int x = 0; x < 40; ++x)
    for (int z = 0; z < 25; ++z)
      scene.meshes.push_back(
          {*box, *bm, Mat4::translation({float(x - 20) * 1.5f, 0.4f, -3.0f - float(z) * 1.5f})});
  return scene;
}

Camera overview_camera() {
  Camera camera;
  camera.transform = Mat4::looking_at({0, 12, 8}, {0, 0, -18}, {0, 1, 0});
  return camera;
}

struct Headless {
  std::unique_ptr<GraphicsContext> context;
  std::unique_ptr<Renderer> renderer;
  std::string error;
  Headless() {
    auto c = create_headless_context();
    if (!c) {
      error = c.error();
      return;
    }
    context = std::move(*c);
    auto r = Renderer::create(*context);
    if (!r) {
      error = r.error();
      return;
    }
    renderer = std::move(*r);
  }
};

void BM_OffscreenBoxes1000_1280x720(benchmark::State& state) {
  Headless h;
  if (!h.renderer) return state.SkipWithError(h.error.c_str());
  auto target = h.renderer->create_render_target({1280, 720});
  Scene scene = make_box_field(*h.renderer);
  Camera camera = overview_camera();
  camera.target = *target;
  for (auto _ : state) {
    h.renderer->render(scene, camera);
    h.renderer->finish();
  }
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OffscreenBoxes1000_1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WindowedBoxes1000_1280x720(benchmark::State& state) {
  render::test::XvfbServer server(1280, 720);
  if (!server.running()) return state.SkipWithError(server.error().c_str());
  setenv("DISPLAY", server.display().c_str(), 1);
  {
    auto window = open_window({"bench", 1280, 720});
    if (!window) return state.SkipWithError(window.error().c_str());
    (*window)->set_vsync(false);
    auto renderer = Renderer::create(**window);
    if (!renderer) return state.SkipWithError(renderer.error().c_str());
    Scene scene = make_box_field(**renderer);
    Camera camera = overview_camera();
    framework::Input input;
    for (auto _ : state) {
      input.begin_frame();
      (*window)->poll_events(input);
      (*renderer)->render(scene, camera, (*window)->framebuffer_width(),
                          (*window)->framebuffer_height());
      (*window)->present();
    }
    (*renderer)->finish();
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  }
  unsetenv("DISPLAY");
}
BENCHMARK(BM_WindowedBoxes1000_1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();

// One camera frame: render a small scene and read it back through a pixel buffer.
void BM_CameraFrameReadback768x576(benchmark::State& state) {
  Headless h;
  if (!h.renderer) return state.SkipWithError(h.error.c_str());
  auto target = h.renderer->create_render_target({768, 576});
  Scene scene = make_box_field(*h.renderer);
  scene.meshes.resize(51);
  Camera camera = overview_camera();
  camera.target = *target;
  auto [sender, receiver] = make_frame_channel();
  for (auto _ : state) {
    h.renderer->render(scene, camera);
    h.renderer->request_readback(*target, ReadbackKind::Color, sender);
    h.renderer->wait_readbacks();
    receiver.read([](const Image& frame) { benchmark::DoNotOptimize(frame.pixels.data()); });
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 768 * 576 * 4);
}
BENCHMARK(BM_CameraFrameReadback768x576)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
