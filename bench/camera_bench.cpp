// Camera frames per second at 768 x 576 on the headless renderer (llvmpipe without a GPU): render,
// read back through the frame grabber and encode. The simulator's camera scene (its sky, the
// sun with shadows, the ground grid, a few buildings and a drone) per delivery format, beside a
// minimal scene of the same size (one lit box, no sky, no shadows, one sample per pixel) that
// shows the renderer's own floor. Each scene is a world of entities that the simulator's sensor
// pass draws as it draws its own: uploaded through the world's uploads and extracted every frame.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "framework/hierarchy.hpp"
#include "headless_renderer.hpp"
#include "platform/render/assets.hpp"
#include "platform/render/mesh.hpp"
#include "platform/render/renderer.hpp"
#include "platform/utils/mesh3d.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "vehicles/camera/image_encoding.hpp"
#include "vehicles/camera/sensor_render.hpp"
#include "vehicles/camera/world_scene.hpp"
#include "world/worldmap/map_loader.hpp"

namespace {

const std::filesystem::path kAssets = std::filesystem::path(VSR_SOURCE_DIR) / "assets";

// The sun of the daylight cycle's start (-0.5 rad) with shadows, and its Nishita sky.
void daylight(render::Scene& scene) {
  const float theta = -0.5f;
  scene.sun = render::DirectionalLight{};
  scene.sun->direction = render::Vec3{0, -std::cos(theta), -std::sin(theta)};
  scene.sun->illuminance = std::pow(std::cos(theta), 2.0f) * 10000.0f;
  scene.sun->shadows = true;
  scene.sky = render::SkyModel{};
  scene.sky->sun_position = {0, std::cos(theta), std::sin(theta)};
}

// A world of entities as the simulator holds them, drawn by its sensor pass: meshes and
// materials as assets that entities hold, placed models sharing the asset server's scenes.
struct Look {
  framework::World world;
  view::WorldUploads uploads{kAssets};
  render::AssetServer models{kAssets};

  std::shared_ptr<const utils::MaterialAsset> material(render::Color color) {
    render::StandardMaterial m;
    m.base_color = color;
    m.roughness = 0.8f;
    m.metallic = 0.0f;
    return std::make_shared<const utils::MaterialAsset>(utils::MaterialAsset{m, {}});
  }
  void place(std::shared_ptr<render::MeshData> mesh,
             std::shared_ptr<const utils::MaterialAsset> material, framework::Transform at) {
    world.spawn_with(utils::Mesh3d{std::move(mesh)}, utils::MeshMaterial3d{std::move(material)},
                     at, framework::Visibility::Inherited);
  }
  // Scene 0 of `path` placed at `at`, as a map's object is; empty or why it did not load.
  std::string place_model(const char* path, framework::Transform at) {
    auto handle = models.load_scene(path);
    if (!handle) return handle.error();
    models.wait_all();
    auto scene = models.shared_scene(*handle);
    if (!scene) return fmt::format("{} did not load: {}", path, models.error(*handle));
    const auto root = world.spawn_with(at, framework::Visibility::Inherited);
    worldmap::spawn_scene(world, root, scene);
    return {};
  }
  // The placed entities' global transforms and visibility, once: nothing moves.
  void settle() {
    framework::propagate_transforms(world);
    framework::propagate_visibility(world);
  }
  framework::Entity spawn_camera(render::Renderer& renderer, std::uint32_t w, std::uint32_t h,
                                 std::uint32_t samples, const render::Mat4& pose) {
    auto target = renderer.create_render_target({w, h, samples});
    render::Camera cam;
    cam.transform = pose;
    cam.target = *target;
    const auto e = world.spawn_with(cam, render::SkyCamera{}, camera::FrameGrabber{*target, {}, {}});
    camera::setup_render_targets(world, e, renderer);
    return e;
  }
  // One frame of `cam` as the sensor pass draws it: the world's scene extracted, the camera
  // rendered, read back and its frame brought into its FrameGrabberImage. False when nothing
  // was drawn.
  bool frame(render::Renderer& renderer, framework::Entity cam,
             const std::function<void(render::Scene&)>& look) {
    camera::sync_images(world);
    world.get_mut<render::Camera>(cam)->active = true;
    auto scene = view::extract_scene(world, renderer, uploads);
    look(scene);
    return camera::render_sensor_cameras(world, renderer, scene) == 1;
  }
};

framework::Transform at(framework::Vec3 p, framework::Quat r = {}, framework::Vec3 s = {1, 1, 1}) {
  return {p, r, s};
}

struct Bench : bench_support::HeadlessRenderer {
  Look street, minimal;
  render::InfiniteGrid grid;
  framework::Entity camera, plain_camera, minimal_camera;

  Bench() : HeadlessRenderer(kAssets) {
    if (!error.empty()) return;
    auto box = std::make_shared<render::MeshData>(render::make_box({0.5f, 0.5f, 0.5f}));
    const auto wall = street.material(render::Color::srgb(0.75f, 0.72f, 0.65f));
    const auto lawn = street.material(render::Color::srgb(0.5f, 0.55f, 0.45f));
    // As the simulator's follow camera sets them up: the daylight and the layer-0 ground grid.
    street.place(std::make_shared<render::MeshData>(render::make_plane(2000, 2000)), lawn, {});
    // A street of buildings on both sides ahead of the camera.
    for (int i = 0; i < 6; ++i) {
      const float h = 6.0f + float(i % 3) * 4.0f;
      for (float side : {-9.0f, 9.0f})
        street.place(box, wall, at({side, h / 2, -8.0f - float(i) * 12.0f}, {}, {8.0f, h, 9.0f}));
    }
    // The drone, hovering in front of the camera.
    if (auto e = street.place_model("models/uav.gltf", at({0.5f, 2.0f, -4.0f})); !e.empty()) {
      error = "the drone model did not load: " + e;
      return;
    }
    street.settle();
    minimal.place(box, wall, at({0, 0, -5}));
    minimal.settle();

    // Four samples per pixel, as the simulator's colour cameras have; the minimal scene's
    // camera one.
    const auto pose = render::Mat4::looking_at({0, 2, 4}, {0, 2.5f, -20}, {0, 1, 0});
    camera = street.spawn_camera(*renderer, 768, 576, 4, pose);
    plain_camera = street.spawn_camera(*renderer, 768, 576, 1, pose);
    minimal_camera = minimal.spawn_camera(*renderer, 768, 576, 1, pose);
    minimal.world.remove<render::SkyCamera>(minimal_camera);
  }

  void daylight_look(render::Scene& scene, bool sky) const {
    daylight(scene);
    if (!sky) scene.sky.reset();
    scene.grids.push_back(grid);
  }
  static void minimal_look(render::Scene& scene) {
    scene.sun = render::DirectionalLight{};
    scene.sun->direction = render::normalize(render::Vec3{-1, -1, -0.5f});
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// The whole process's CPU time, rasteriser threads included: steadier than wall time when
// other work shares the cores.
double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// One delivered frame per iteration; range(0) is the format, range(1) 1 for the minimal scene,
// 2 for the simulator's scene without its sky (the sky's share of a frame) and 3 for it with one
// sample per pixel (the share of anti-aliasing).
void BM_CameraFrame(benchmark::State& state) {
  auto& b = bench();
  if (!b.renderer || !b.error.empty()) {
    state.SkipWithError(("no camera scene: " + b.error).c_str());
    return;
  }
  const auto format = static_cast<records::ImageFormat>(state.range(0));
  const bool minimal = state.range(1) == 1;
  Look& look = minimal ? b.minimal : b.street;
  const framework::Entity cam =
      minimal ? b.minimal_camera : state.range(1) == 3 ? b.plain_camera : b.camera;
  const bool sky = state.range(1) != 2;
  const auto settings = [&](render::Scene& scene) {
    if (minimal)
      Bench::minimal_look(scene);
    else
      b.daylight_look(scene, sky);
  };
  std::size_t bytes = 0;
  const double cpu_before = process_cpu_s();
  for (auto _ : state) {
    if (!look.frame(*b.renderer, cam, settings)) {
      state.SkipWithError("render failed");
      return;
    }
    auto encoded =
        camera::encode_frame(look.world.get<camera::FrameGrabberImage>(cam)->image(), format);
    if (!encoded) {
      state.SkipWithError(encoded.error().c_str());
      return;
    }
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded->data());
  }
  static constexpr const char* kLabels[] = {"", " minimal", " no sky", " one sample"};
  state.SetLabel(std::string(camera::mime_type(format)) + kLabels[state.range(1)]);
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = double(bytes);
  state.counters["cpu_ms"] = (process_cpu_s() - cpu_before) * 1000 /
                             double(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

using F = records::ImageFormat;
void formats(benchmark::internal::Benchmark* b) {
  for (F f : {F::Png, F::Jpeg, F::WebP, F::Tiff, F::Bmp, F::Tga, F::Pnm, F::Gif, F::Dds, F::Hdr,
              F::OpenExr, F::Avif, F::Qoi, F::Pcx})
    b->Args({int(f), 0});
  // The same size with nothing of the simulator's look, for the default format.
  b->Args({int(F::Tiff), 1});
  b->Args({int(F::Tiff), 2});
  b->Args({int(F::Tiff), 3});
}
BENCHMARK(BM_CameraFrame)->Apply(formats)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fifty buildings in rows like those of bench_camera_request_bench, rendered and read back in
// this process without encoding: about the render's own share of those frames. range(0) x range(1)
// is the size, range(2) the samples per pixel.
struct City : bench_support::HeadlessRenderer {
  Look look;
  render::InfiniteGrid grid;
  std::map<std::array<std::int64_t, 3>, framework::Entity> cameras;

  City() : HeadlessRenderer(kAssets) {
    if (!error.empty()) return;
    grid.ground = render::Color::srgb(0.5f, 0.55f, 0.45f);
    static constexpr const char* kMeshes[] = {"buildings/building1.glb", "buildings/building2.glb",
                                              "buildings/building31.glb",
                                              "buildings/building32.glb"};
    for (int i = 0; i < 50; ++i) {
      // As the simulator places them: east is -z, north -x, up +y, and a model's x east. Copies
      // of a model share its one decoded scene and so its uploads.
      const auto place = at({30.0f - 15.0f * float(i / 10), 0.0f, -15.0f - 10.0f * float(i % 10)},
                            framework::Quat::from_axis_angle({0, 1, 0}, std::numbers::pi_v<float> / 2));
      if (auto e = look.place_model(kMeshes[std::size_t(i) % std::size(kMeshes)], place);
          !e.empty()) {
        error = e;
        return;
      }
    }
    look.settle();
  }

  framework::Entity camera(std::int64_t w, std::int64_t h, std::int64_t samples) {
    auto [it, fresh] = cameras.try_emplace({w, h, samples});
    if (fresh)
      it->second = look.spawn_camera(*renderer, std::uint32_t(w), std::uint32_t(h),
                                     std::uint32_t(samples),
                                     render::Mat4::looking_at({0, 2, 0}, {0, 2, -10}, {0, 1, 0}));
    return it->second;
  }
};

void BM_CityFrame(benchmark::State& state) {
  static City city;
  if (!city.renderer || !city.error.empty()) {
    state.SkipWithError(("no city scene: " + city.error).c_str());
    return;
  }
  const auto cam = city.camera(state.range(0), state.range(1), state.range(2));
  const auto settings = [&](render::Scene& scene) {
    daylight(scene);
    scene.grids.push_back(city.grid);
  };
  const double cpu_before = process_cpu_s();
  for (auto _ : state) {
    if (!city.look.frame(*city.renderer, cam, settings)) {
      state.SkipWithError("render failed");
      return;
    }
  }
  state.counters["cpu_ms"] = (process_cpu_s() - cpu_before) * 1000 /
                             double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["gpu_meshes"] = double(city.renderer->mesh_count());
}
BENCHMARK(BM_CityFrame)
    ->Args({768, 576, 4})
    ->Args({1920, 1080, 4})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
