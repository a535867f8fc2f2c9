// Frame time of the simulator's window: the simulator built as the program builds it, drawing
// into a window on a private Xvfb (Mesa's software renderer), an empty world and one with a
// house and two drones. A system in the simulator's own loop times the frames once the world
// has loaded; the benchmark's time is the mean time per frame, `fps` its inverse.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/lib.hpp"
#include "framework/framework.hpp"
#include "xvfb_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Frames drawn before the timing starts (the house and the drones load meanwhile), and how long
// the timing lasts.
constexpr auto kWarmUp = std::chrono::seconds(3);
constexpr auto kMeasured = std::chrono::seconds(4);

constexpr const char* kEmptyWorld = "sim.session.run()\n";
// The drones stand on the side away from the house, clear of its walls, so both keep flying.
constexpr const char* kHouseAndDrones = R"(
sim.map.spawn({mesh = "s3/buildings/house.glb", position = {x = 8, y = 0, z = 0}})
sim.map.spawn_uav({robot_id = 1, position = {x = 0, y = 0, z = 0.5}})
sim.map.spawn_uav({robot_id = 2, position = {x = -3, y = 0, z = 0.5}})
sim.session.run()
)";

void BM_WindowFrame(benchmark::State& state) {
  // The program's own bounds on the software renderer (its thread count, the allocator).
  vastrel_sim::bound_software_renderer(false);
  render::test::XvfbServer server(1280, 1024);
  if (!server.running()) return state.SkipWithError(server.error().c_str());
  setenv("DISPLAY", server.display().c_str(), 1);
  const auto work =
      std::filesystem::temp_directory_path() / ("vastrel_window_bench_" + std::to_string(getpid()));
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  std::filesystem::create_directory_symlink(VSR_SOURCE_DIR "/assets", work / "assets");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(work);
  std::ofstream(work / "world.lua") << (state.range(0) == 0 ? kEmptyWorld : kHouseAndDrones);

  double seconds = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    framework::App app;
    vastrel_sim::SimulatorArgs args;
    args.script = "world.lua";
    args.bind.port = 0;
    vastrel_sim::build_simulator(app, args);
    Clock::time_point first{}, start{};
    app.add_systems(framework::kLast, framework::system("bench::frames", [&](framework::Sys& sys) {
                      const auto now = Clock::now();
                      if (first == Clock::time_point{}) first = now;
                      if (now - first < kWarmUp) return;
                      if (start == Clock::time_point{}) start = now;
                      if (now - start < kMeasured) return ++frames, void();
                      seconds = std::chrono::duration<double>(now - start).count();
                      sys.send_event(framework::AppExit{0});
                    }));
    if (app.run() != 0 || frames == 0) {
      state.SkipWithError("the simulator's window did not run");
      break;
    }
    state.SetIterationTime(seconds / double(frames));
  }
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(work);
  unsetenv("DISPLAY");
  if (frames > 0) {
    state.counters["fps"] = double(frames) / seconds;
    state.counters["frames"] = double(frames);
  }
}
// 0: the empty world; 1: one house and two drones.
BENCHMARK(BM_WindowFrame)
    ->ArgName("house_and_drones")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
