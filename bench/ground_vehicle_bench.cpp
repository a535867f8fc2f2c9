// Ground vehicles in the built simulator (one PhysicsSchedule run: vehicle bodies, the drive
// commands and the ray-cast wheels, the Bullet step, write-back, the wheel meshes), each the
// four-wheeled vehicle of assets/scripts/drones/ugv.lua built by hand and driven to and fro;
// heap allocations per warm step.

#include <benchmark/benchmark.h>

#include "sim_bench_support.hpp"
#include "vehicles/drone/spy_drone.hpp"

namespace {

// The ugv script's vehicle: one box and four wheels, whose nodes are children of the vehicle.
Entity ground_vehicle(framework::World& w, btVector3 at, std::uint32_t id) {
  const Entity v = boxed_vehicle<drone::spy_drone::SpyDroneLoading>(
      w, drone::spawn_spy_drone, Transform::from_xyz(at.x(), 0.15f, at.z()), id,
      {0.25f, 0.15f, 0.05f, std::nullopt}, 0.4f);
  const float forward[] = {0.18f, 0.18f, -0.18f, -0.18f}, left[] = {0.18f, -0.18f, 0.18f, -0.18f};
  for (int i = 0; i < 4; ++i) {
    const Entity node = w.spawn_with(Transform{});
    w.set_parent(node, v);
    records::WheelDefinition d;
    d.chassis_connection_cs = {forward[i], left[i], -0.03f};
    d.direction_cs = {0, 0, -1};
    d.axle_cs = {0, -1, 0};
    d.suspension_rest_length = 0.08f;
    d.radius = 0.05f;
    d.suspension_stiffness = 200.0f;
    d.suspension_compression = 4.0f;
    d.suspension_damping = 5.0f;
    d.max_suspension_travel = 0.05f;
    d.friction_slip = 0.8f;
    (void)drone::add_wheel(w, v, node, d);
  }
  add_limits(w, v, drone::DroneProperties{200.0f, 10.0f, 20.0f});
  return v;
}

void BM_GroundVehicles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  framework::App app;
  const auto args = start_headless(app);
  auto& w = app.world();
  std::vector<Entity> fleet;
  for (int i = 0; i < n; ++i)
    fleet.push_back(ground_vehicle(w, place(i, n), static_cast<std::uint32_t>(i)));
  // Forward for two seconds, then back for two, so that no vehicle reaches its speed limit.
  auto step = physics_step(w, args.freq);
  std::uint64_t steps = 0;
  auto run = [&] {
    if (steps++ % 128 == 0) {
      const float drive = (steps / 128) % 2 == 0 ? 1.0f : -1.0f;
      for (const Entity v : fleet)
        if (auto* c = w.get_mut<drone::spy_drone::SpyDroneController>(v))
          c->mode = drone::spy_drone::Tank{drive, drive, 0};
    }
    step();
  };
  for (int i = 0; i < 256; ++i) run();  // settle on the suspension and drive off
  measure_steps(state, run);
  // Vehicles still driving at the end: a fleet that lost some measured less.
  state.counters["vehicles"] = static_cast<double>(w.resource<drone::VehicleBodies>().size());
}

}  // namespace

BENCHMARK(BM_GroundVehicles)->Arg(1)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);
