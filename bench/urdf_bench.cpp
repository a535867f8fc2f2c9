// Humanoids standing on the ground in the built simulator (one PhysicsSchedule run: joint
// servos, the Bullet step of the multibody with its contacts, write-back of every link) against
// fleets of hovering quadrotors with as many bodies as each humanoid has links; heap
// allocations per warm step. The humanoids are Atlas and DRC-Hubo from Debian's `dart-doc`
// package (deps/apt-packages.txt), read where Debian installs them.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/error/error.hpp"
#include "sim_bench_support.hpp"
#include "vehicles/urdf/robot.hpp"
#include "vehicles/urdf/urdf_loader.hpp"

namespace {

using namespace vastrel_sim;

const std::filesystem::path kDartData = "/usr/share/doc/dart/data";
// The links of each description, the base's included.
constexpr int kAtlasLinks = 34;
constexpr int kHuboLinks = 52;
// A description and its meshes load in the background: tens of milliseconds on a quiet
// machine, far more on a busy one, never this long.
constexpr auto kSpawnDeadline = std::chrono::seconds(60);

struct Humanoid {
  const char* name;
  const char* urdf;
  const char* meshes;
  float height;  // of the base with the feet 1 cm above the ground
};
constexpr Humanoid kAtlas{"Atlas", "sdf/atlas/atlas_v3_no_head.urdf", "sdf/atlas", 0.94f};
constexpr Humanoid kHubo{"DRC-Hubo", "urdf/drchubo/drchubo.urdf", "urdf/drchubo", 0.971f};

// Stops the run with `why` in the report and on stderr, so a script reading either sees it.
void fail(benchmark::State& state, const std::string& why) {
  std::fprintf(stderr, "bench_urdf_bench: %s\n", why.c_str());
  state.SkipWithError(why.c_str());
}

void BM_StandingHumanoid(benchmark::State& state, const Humanoid& h) {
  if (!std::filesystem::is_regular_file(kDartData / h.urdf)) {
    fail(state, (kDartData / h.urdf).string() +
                    " is missing: install Debian's dart-doc package (deps/apt-packages.txt)");
    return;
  }
  framework::App app;
  SimulatorArgs args;
  args.headless = true;
  args.bind.port = 0;  // any free port: another run may hold the API's default
  build_simulator(app, args);
  auto& w = app.world();
  w.resource<urdf_loader::UrdfLoaderSettings>().asset_root = kDartData;
  for (int i = 0; i < 5; ++i) app.update();
  const Entity robot = w.spawn_with(Transform::from_xyz(0, h.height, 0),
                                    drone::urdf::UrdfRobotLoading{h.urdf, h.meshes});
  const auto start = std::chrono::steady_clock::now();
  while (!urdf_loader::base_motion(w, robot) && w.alive(robot) &&
         std::chrono::steady_clock::now() - start < kSpawnDeadline) {
    app.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!urdf_loader::base_motion(w, robot)) {
    std::string why = std::string(h.name) + " did not spawn";
    const auto* errors = w.get_resource<error::ErrorReporter>();
    const auto failures = errors ? errors->object_failures() : std::vector<error::ReportedError>{};
    for (const auto& f : failures) why += "; " + f.title + ": " + f.message;
    if (w.alive(robot) && failures.empty())
      why += " within " + std::to_string(kSpawnDeadline.count()) + " s";
    fail(state, why);
    return;
  }
  state.counters["spawn_ms"] = std::chrono::duration<double, std::milli>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
  const auto* robots = w.get_resource<urdf_loader::UrdfRobots>();
  const auto* r = robots ? robots->find(robot) : nullptr;
  state.counters["bodies"] = r ? static_cast<double>(r->handle->links.size()) : 0.0;
  auto run = physics_step(w, args.freq);
  for (int i = 0; i < 256; ++i) run();  // lands and settles
  const auto base_height = [&] {
    const auto* t = w.get<Transform>(robot);
    return t ? static_cast<double>(t->translation.y) : 0.0;
  };
  // Whether it stood through what was measured: its base's height before and after.
  state.counters["height_before"] = base_height();
  measure_steps(state, run);
  state.counters["height_after"] = base_height();
}

// As many hovering quadrotors as a humanoid has links, in the same simulator.
void BM_HoveringDroneFleet(benchmark::State& state) {
  state.counters["bodies"] = static_cast<double>(state.range(0));
  measure_hovering_drones(state, static_cast<int>(state.range(0)));
}

}  // namespace

BENCHMARK_CAPTURE(BM_StandingHumanoid, atlas, kAtlas)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HoveringDroneFleet)->Arg(kAtlasLinks)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StandingHumanoid, drchubo, kHubo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HoveringDroneFleet)->Arg(kHuboLinks)->Unit(benchmark::kMicrosecond);
