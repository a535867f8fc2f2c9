// Camera frames as a WebSocket client gets them from the headless simulator program: from
// `request_image` to the parsed reply, on four rasteriser threads (LP_NUM_THREADS=4), in a
// world of 50 buildings placed over the API. Each row reports the median of 50 frames beside
// its floor: the same size of a minimal scene (one lit box, no sky, no shadows, one sample per
// pixel) rendered, read back and encoded in this process, plus the cost of sending the same
// reply from a protocol server in this process and parsing it. `ratio` is median / floor.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "headless_renderer.hpp"
#include "platform/render/mesh.hpp"
#include "platform/render/renderer.hpp"
#include "sim_process.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "vehicles/camera/image_encoding.hpp"

namespace {

namespace cp = centrifugo_protocol;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 50;
constexpr const char* kThreads = "4";

struct Row {
  std::uint32_t w, h;
  bool depth;
  records::ImageFormat format;
  const char* mime;
};
// The rows of the camera frame table in docs/benchmarks.md.
const std::vector<Row> kRows = {
    {768, 576, false, records::ImageFormat::Tiff, "image/tiff"},
    {768, 576, false, records::ImageFormat::Png, "image/png"},
    {768, 576, true, records::ImageFormat::Tiff, "image/tiff"},
    {16, 16, true, records::ImageFormat::Tiff, "image/tiff"},
    {16, 16, false, records::ImageFormat::Tiff, "image/tiff"},
    {1920, 1080, false, records::ImageFormat::Tiff, "image/tiff"},
    {1920, 1080, true, records::ImageFormat::Tiff, "image/tiff"},
    {1920, 1080, true, records::ImageFormat::Png, "image/png"},
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The simulator with the buildings and one camera per row.
struct Rig {
  std::unique_ptr<sim_process::SimProcess> sim;
  std::vector<std::string> cameras;
  std::string error;

  Rig() {
    // The log outlives the rig: the client's thread still logs while the rig goes at exit.
    (void)spdlog::default_logger();
    setenv("LP_NUM_THREADS", kThreads, 1);
    sim = std::make_unique<sim_process::SimProcess>(
        std::vector<std::string>{"--headless", "--port", "0"});
    if (!sim->error.empty()) {
      error = sim->error;
      return;
    }
    // Five rows of ten buildings east of the cameras, which look east from 2 m up.
    static constexpr const char* kMeshes[] = {"buildings/building1.glb", "buildings/building2.glb",
                                              "buildings/building31.glb",
                                              "buildings/building32.glb"};
    for (int i = 0; i < 50; ++i) {
      const cp::Json at = {
          {"x", 15.0 + 10.0 * (i % 10)}, {"y", -30.0 + 15.0 * (i / 10)}, {"z", 0.0}};
      auto id = sim->call("map.spawn", {{"mesh", kMeshes[i % 4]}, {"position", at}});
      if (!id) {
        error = "map.spawn failed: " + id.error().message;
        return;
      }
    }
    for (const Row& r : kRows) {
      cp::Json def = {{"position", {{"x", 0.0}, {"y", 0.0}, {"z", 2.0}}},
                      {"size", {{"w", r.w}, {"h", r.h}}},
                      {"format", r.mime}};
      if (r.depth) def["depth_camera"] = true;
      auto id = sim->call("map.spawn_camera", def);
      if (!id || !id->is_string()) {
        error = "map.spawn_camera failed";
        return;
      }
      cameras.push_back(id->get<std::string>());
    }
    // The buildings' scenes load in the background.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// A minimal scene rendered, read back and encoded in this process, at each row's size.
struct Floor : bench_support::HeadlessRenderer {
  render::Scene scene;
  framework::World world;
  std::map<std::pair<std::uint32_t, std::uint32_t>, framework::Entity> cameras;

  Floor() : HeadlessRenderer(std::filesystem::path(VSR_SOURCE_DIR) / "assets") {
    if (!error.empty()) return;
    render::StandardMaterial m;
    m.base_color = render::Color::srgb(0.75f, 0.72f, 0.65f);
    auto box = renderer->add_mesh(render::make_box({0.5f, 0.5f, 0.5f}));
    scene.sun = render::DirectionalLight{};
    scene.sun->direction = render::normalize(render::Vec3{-1, -1, -0.5f});
    scene.meshes.push_back(
        {*box, *renderer->add_material(m), render::Mat4::trs({0, 0, -5}, {}, {1, 1, 1})});
  }

  // Milliseconds per frame, the median of kFrames.
  double frame_ms(const Row& row) {
    auto [it, fresh] = cameras.try_emplace({row.w, row.h});
    if (fresh) {
      auto target = renderer->create_render_target({row.w, row.h, 1});
      render::Camera cam;
      cam.transform = render::Mat4::looking_at({0, 2, 4}, {0, 0, -5}, {0, 1, 0});
      cam.target = *target;
      cam.gizmos = false;
      it->second = world.spawn_with(cam, camera::FrameGrabber{*target, {}, {}});
      camera::setup_render_targets(world, it->second, *renderer);
    }
    const framework::Entity e = it->second;
    std::vector<double> times;
    for (int i = 0; i < kFrames + 3; ++i) {
      const auto start = Clock::now();
      camera::sync_images(world);
      world.get_mut<render::Camera>(e)->active = true;
      if (!renderer->render(scene, *world.get<render::Camera>(e))) return 0;
      camera::receive_images_from_gpu(*renderer, camera::extract_frame_grabbers(world));
      camera::sync_images(world);
      auto encoded =
          camera::encode_frame(world.get<camera::FrameGrabberImage>(e)->image(), row.format);
      benchmark::DoNotOptimize(encoded);
      if (i >= 3)
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median(times);
  }
};

// Milliseconds from a call to its parsed reply when a protocol server in this process answers
// with `reply`, the median of kFrames.
double send_ms(const cp::Json& reply) {
  cp::ServerConfig config;
  config.path = "/";
  config.rpc = [&reply](std::string_view, const cp::Json&) -> cp::Result<cp::Json> {
    return reply;
  };
  auto server = cp::Server::start(config);
  if (!server) return 0;
  auto client = cp::Client::create("ws://127.0.0.1:" + std::to_string((*server)->port()) + "/", {});
  std::promise<cp::Result<void>> connected;
  client->connect([&](cp::Result<void> r) { connected.set_value(r); });
  if (!connected.get_future().get()) return 0;
  std::vector<double> times;
  for (int i = 0; i < kFrames + 3; ++i) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<cp::Result<cp::Json>> answer;
    const auto start = Clock::now();
    client->rpc("frame", nullptr, [&](cp::Result<cp::Json> r) {
      {
        std::lock_guard lock(mu);
        answer = std::move(r);
      }
      cv.notify_one();
    });
    if (!sim_process::await(
            mu, cv, [&] { return answer.has_value(); }, std::chrono::seconds(30)))
      return 0;
    if (i >= 3)
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  client->disconnect();
  return median(times);
}

// range(0): the row of kRows.
void BM_RequestImage(benchmark::State& state) {
  auto& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const Row& row = kRows[std::size_t(state.range(0))];
  const std::string method = "object_" + r.cameras[std::size_t(state.range(0))] + ".request_image";
  const std::string prefix = std::string("data:") + row.mime + ";base64,";
  std::vector<double> times;
  cp::Json last;
  for (int i = 0; i < 3; ++i) (void)r.sim->call(method, nullptr);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = r.sim->call(method, nullptr);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!reply || !reply->contains("data") ||
        !(*reply)["data"].get<std::string>().starts_with(prefix)) {
      state.SkipWithError(("request_image failed: " +
                           (reply ? reply->dump().substr(0, 200) : reply.error().message))
                              .c_str());
      return;
    }
    state.SetIterationTime(ms / 1000);
    times.push_back(ms);
    last = std::move(*reply);
  }
  static Floor floor;
  if (!floor.error.empty()) {
    state.SkipWithError(("no renderer for the floor: " + floor.error).c_str());
    return;
  }
  const double render = floor.frame_ms(row);
  const double send = send_ms(last);
  const double m = median(times);
  state.SetLabel(std::to_string(row.w) + "x" + std::to_string(row.h) +
                 (row.depth ? " depth " : " colour ") + row.mime);
  state.counters["median_ms"] = m;
  state.counters["floor_render_ms"] = render;
  state.counters["floor_send_ms"] = send;
  state.counters["ratio"] = render + send > 0 ? m / (render + send) : 0;
  state.counters["bytes"] = double(last["data"].get<std::string>().size());
}
BENCHMARK(BM_RequestImage)
    ->DenseRange(0, int(kRows.size()) - 1)
    ->Iterations(kFrames)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
