// One humanoid standing on the ground in the built simulator (one PhysicsSchedule run: joint
// servos, the Bullet step of its multibody with its contacts, write-back of every link) against
// a fleet of hovering quadrotors with as many bodies as the humanoid has links; heap allocations
// per warm step. The humanoid is Atlas from Debian's `dart-doc` package, read where Debian
// installs it.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "sim_bench_support.hpp"
#include "vehicles/drone/urdf.hpp"
#include "vehicles/urdf/urdf_loader.hpp"

namespace {

using namespace vastrel_sim;

const std::filesystem::path kDartData = "/usr/share/doc/dart/data";
// atlas_v3_no_head.urdf's links, the base's included.
constexpr int kAtlasLinks = 34;

void BM_StandingHumanoid(benchmark::State& state) {
  if (!std::filesystem::is_directory(kDartData / "sdf/atlas")) {
    state.SkipWithError("Debian's dart-doc package is not installed");
    return;
  }
  framework::App app;
  SimulatorArgs args;
  args.headless = true;
  build_simulator(app, args);
  auto& w = app.world();
  w.resource<urdf_loader::UrdfLoaderSettings>().asset_root = kDartData;
  for (int i = 0; i < 5; ++i) app.update();
  // Its feet 1 cm above the ground, at its standing height.
  const Entity robot =
      w.spawn_with(Transform::from_xyz(0, 0.94f, 0),
                   drone::urdf::UrdfRobotLoading{"sdf/atlas/atlas_v3_no_head.urdf", "sdf/atlas"});
  for (int i = 0; i < 20 && !urdf_loader::base_motion(w, robot); ++i) app.update();
  if (!urdf_loader::base_motion(w, robot)) {
    state.SkipWithError("Atlas did not spawn");
    return;
  }
  const auto* robots = w.get_resource<urdf_loader::UrdfRobots>();
  const auto* r = robots ? robots->find(robot) : nullptr;
  state.counters["bodies"] = r ? static_cast<double>(r->handle->links.size()) : 0.0;
  auto run = physics_step(w, args.freq);
  for (int i = 0; i < 256; ++i) run();  // lands and settles
  measure_steps(state, run);
}

// As many hovering quadrotors as Atlas has links, in the same simulator.
void BM_HoveringDroneFleet(benchmark::State& state) {
  state.counters["bodies"] = static_cast<double>(state.range(0));
  measure_hovering_drones(state, static_cast<int>(state.range(0)));
}

}  // namespace

BENCHMARK(BM_StandingHumanoid)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HoveringDroneFleet)->Arg(kAtlasLinks)->Unit(benchmark::kMicrosecond);
