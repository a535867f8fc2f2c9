// Camera frames per second at 768 x 576 on the headless renderer (llvmpipe without a GPU): render,
// read back through the frame grabber and encode. The simulator's camera scene (its sky, the
// sun with shadows, the ground grid, a few buildings and a drone) per delivery format, beside a
// minimal scene of the same size (one lit box, no sky, no shadows, one sample per pixel) that
// shows the renderer's own floor.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "headless_renderer.hpp"
#include "platform/render/gltf.hpp"
#include "platform/render/mesh.hpp"
#include "platform/render/renderer.hpp"
#include "platform/render/scene_upload.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "vehicles/camera/image_encoding.hpp"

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

struct Bench : bench_support::HeadlessRenderer {
  render::Scene scene, minimal;
  framework::World world;
  framework::Entity camera, plain_camera;

  Bench() : HeadlessRenderer(kAssets) {
    if (!error.empty()) return;
    auto box = renderer->add_mesh(render::make_box({0.5f, 0.5f, 0.5f}));
    auto ground = renderer->add_mesh(render::make_plane(2000, 2000));
    auto material = [&](render::Color color) {
      render::StandardMaterial m;
      m.base_color = color;
      m.roughness = 0.8f;
      m.metallic = 0.0f;
      return *renderer->add_material(m);
    };
    const auto wall = material(render::Color::srgb(0.75f, 0.72f, 0.65f));
    const auto lawn = material(render::Color::srgb(0.5f, 0.55f, 0.45f));

    // As the simulator's follow camera sets them up: the daylight and the layer-0 ground grid.
    daylight(scene);
    scene.grids.push_back(render::InfiniteGrid{});
    scene.meshes.push_back({*ground, lawn, render::Mat4::identity()});
    // A street of buildings on both sides ahead of the camera.
    for (int i = 0; i < 6; ++i) {
      const float h = 6.0f + float(i % 3) * 4.0f;
      for (float side : {-9.0f, 9.0f})
        scene.meshes.push_back(
            {*box, wall,
             render::Mat4::trs({side, h / 2, -8.0f - float(i) * 12.0f}, {}, {8.0f, h, 9.0f})});
    }
    // The drone, hovering in front of the camera.
    if (auto uav = render::load_gltf(kAssets, "models/uav.gltf")) {
      const auto place = render::Mat4::trs({0.5f, 2.0f, -4.0f}, {}, {1, 1, 1});
      for (const auto& node : uav->nodes) {
        if (!node.mesh) continue;
        for (const auto& primitive : uav->meshes[*node.mesh].primitives) {
          auto mesh = renderer->add_mesh(primitive.mesh);
          if (!mesh) continue;
          render::Color color{0.2f, 0.2f, 0.2f, 1};
          if (primitive.material) color = uav->materials[*primitive.material].base_color;
          scene.meshes.push_back({*mesh, material(color), place * node.world});
        }
      }
    } else {
      error = "the drone model did not load: " + uav.error();
      return;
    }

    minimal.sun = render::DirectionalLight{};
    minimal.sun->direction = render::normalize(render::Vec3{-1, -1, -0.5f});
    minimal.meshes.push_back({*box, wall, render::Mat4::trs({0, 0, -5}, {}, {1, 1, 1})});

    // Four samples per pixel, as the simulator's colour cameras have; the minimal scene's
    // camera one.
    camera = spawn_camera(4);
    plain_camera = spawn_camera(1);
  }

  framework::Entity spawn_camera(std::uint32_t samples) {
    auto target = renderer->create_render_target({768, 576, samples});
    render::Camera cam;
    cam.transform = render::Mat4::looking_at({0, 2, 4}, {0, 2.5f, -20}, {0, 1, 0});
    cam.target = *target;
    cam.sky = true;
    cam.gizmos = false;
    const auto e = world.spawn_with(cam, camera::FrameGrabber{*target, {}, {}});
    camera::setup_render_targets(world, e, *renderer);
    return e;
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
  const render::Scene& scene = minimal ? b.minimal : b.scene;
  const framework::Entity cam = minimal || state.range(1) == 3 ? b.plain_camera : b.camera;
  b.world.get_mut<render::Camera>(cam)->sky = state.range(1) != 2;
  std::size_t bytes = 0;
  const double cpu_before = process_cpu_s();
  for (auto _ : state) {
    camera::sync_images(b.world);
    b.world.get_mut<render::Camera>(cam)->active = true;
    if (!b.renderer->render(scene, *b.world.get<render::Camera>(cam))) {
      state.SkipWithError("render failed");
      return;
    }
    camera::receive_images_from_gpu(*b.renderer, camera::extract_frame_grabbers(b.world));
    camera::sync_images(b.world);
    auto encoded =
        camera::encode_frame(b.world.get<camera::FrameGrabberImage>(cam)->image(), format);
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
  render::Scene scene;
  framework::World world;
  std::map<std::array<std::int64_t, 3>, framework::Entity> cameras;

  City() : HeadlessRenderer(kAssets) {
    if (!error.empty()) return;
    daylight(scene);
    render::InfiniteGrid grid;
    grid.ground = render::Color::srgb(0.5f, 0.55f, 0.45f);
    scene.grids.push_back(grid);
    static constexpr const char* kMeshes[] = {"buildings/building1.glb", "buildings/building2.glb",
                                              "buildings/building31.glb",
                                              "buildings/building32.glb"};
    // Each model uploaded once, its copies drawn together, as the simulator shares them.
    std::vector<std::pair<render::GltfScene, render::UploadedScene>> models;
    for (const char* name : kMeshes) {
      auto file = render::load_gltf(kAssets, name);
      if (!file) {
        error = file.error();
        return;
      }
      auto uploaded = render::upload_scene(*renderer, *file);
      if (!uploaded) {
        error = uploaded.error();
        return;
      }
      models.emplace_back(std::move(*file), std::move(*uploaded));
    }
    for (int i = 0; i < 50; ++i) {
      // As the simulator places them: east is -z, north -x, up +y, and a model's x east.
      const auto place = render::Mat4::trs(
          {30.0f - 15.0f * float(i / 10), 0.0f, -15.0f - 10.0f * float(i % 10)},
          render::Quat::from_axis_angle({0, 1, 0}, std::numbers::pi_v<float> / 2), {1, 1, 1});
      const auto& [file, uploaded] = models[std::size_t(i) % models.size()];
      render::append_instances(file, uploaded, place, render::kDefaultLayers, scene.meshes);
    }
  }

  framework::Entity camera(std::int64_t w, std::int64_t h, std::int64_t samples) {
    auto [it, fresh] = cameras.try_emplace({w, h, samples});
    if (fresh) {
      auto target = renderer->create_render_target(
          {std::uint32_t(w), std::uint32_t(h), std::uint32_t(samples)});
      render::Camera cam;
      cam.transform = render::Mat4::looking_at({0, 2, 0}, {0, 2, -10}, {0, 1, 0});
      cam.target = *target;
      cam.sky = true;
      cam.gizmos = false;
      it->second = world.spawn_with(cam, camera::FrameGrabber{*target, {}, {}});
      camera::setup_render_targets(world, it->second, *renderer);
    }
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
  const double cpu_before = process_cpu_s();
  for (auto _ : state) {
    camera::sync_images(city.world);
    city.world.get_mut<render::Camera>(cam)->active = true;
    if (!city.renderer->render(city.scene, *city.world.get<render::Camera>(cam))) {
      state.SkipWithError("render failed");
      return;
    }
    camera::receive_images_from_gpu(*city.renderer, camera::extract_frame_grabbers(city.world));
    camera::sync_images(city.world);
  }
  state.counters["cpu_ms"] = (process_cpu_s() - cpu_before) * 1000 /
                             double(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_CityFrame)
    ->Args({768, 576, 4})
    ->Args({1920, 1080, 4})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
