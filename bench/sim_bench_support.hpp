#pragma once
// Shared by the simulator's benchmarks of one executable each: a counting global allocator,
// drone places on a grid, and the quadrotor of assets/scripts/drones/uav.lua built by hand.

#include <btBulletDynamicsCommon.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "alloc_counter.hpp"
#include "app/lib.hpp"
#include "platform/time/time.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/builder.hpp"
#include "vehicles/drone/limits.hpp"
#include "vehicles/drone/vehicle.hpp"

namespace {

using framework::Entity;
using framework::Transform;

// Grid places 1.5 m apart, at the controller's hover height of 1 m.
btVector3 place(int i, int n) {
  const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  return {static_cast<float>(i % side) * 1.5f, 1.0f, static_cast<float>(i / side) * 1.5f};
}

// A vehicle of `bundle`'s kind at `at` with one box collider, whose other parts are added by
// hand in place of its script (its loading marker `Loading` goes).
template <class Loading, class Bundle>
Entity boxed_vehicle(framework::World& w, Bundle bundle, Transform at, std::uint32_t id,
                     records::ShapeCuboid box, float mass) {
  framework::Commands cmd(&w);
  auto ec = cmd.spawn();
  bundle(ec, id);
  ec.insert(at);
  ec.remove<Loading>();
  w.apply(cmd);
  const Entity v = ec.id();
  records::ColliderDefinition body;
  body.shape.shape = box;
  body.mass = mass;
  (void)drone::add_collider(w, v, body);
  return v;
}

// The accelerometer and the limits a vehicle script gives.
[[maybe_unused]] void add_limits(framework::World& w, Entity v, drone::DroneProperties limits) {
  w.insert(v, drone::acceleration::Acceleration{});
  w.insert(v, drone::events::MaxForceReached{});
  w.insert(v, limits);
}

// The quadrotor of assets/scripts/drones/uav.lua, built through the same builder.
[[maybe_unused]] Entity quad(framework::World& w, btVector3 at, std::uint32_t id) {
  const Entity v = boxed_vehicle<drone::crazyflie::CrazyflieDroneLoading>(
      w, drone::spawn_crazyflie_drone, Transform::from_xyz(at.x(), at.y(), at.z()), id,
      {0.04f, 0.04f, 0.01f, std::nullopt}, 0.027f);
  const float f[] = {1, 1, -1, -1}, l[] = {1, -1, 1, -1};
  const records::PropellerDirection d[] = {
      records::PropellerDirection::CounterClockwise, records::PropellerDirection::Clockwise,
      records::PropellerDirection::Clockwise, records::PropellerDirection::CounterClockwise};
  for (int i = 0; i < 4; ++i) {
    const Entity rotor = w.spawn();
    w.set_parent(rotor, v);
    (void)drone::add_propeller(w, v, rotor,
                               {{0.03f * f[i], 0.03f * l[i], 0.01f},
                                d[i],
                                {0, 0, 1},
                                0.027f * 9.81f / (4 * 41.0f * 41.0f),
                                1e-6f,
                                100,
                                300});
  }
  add_limits(w, v, drone::DroneProperties{2.0f, 20.0f, 50.0f});
  return v;
}

// One fixed step at `freq` steps per second: the physics clock advanced, then PhysicsSchedule.
auto physics_step(framework::World& w, double freq) {
  auto& clock = w.resource<vastrel_sim::time::PhysicsTime>();
  const auto step =
      std::chrono::duration_cast<framework::Duration>(std::chrono::duration<double>(1.0 / freq));
  return [&w, &clock, step] {
    clock.advance_by(step);
    w.run_schedule(vastrel_sim::time::kPhysicsSchedule);
  };
}

// The built simulator, headless, past its first updates; the arguments it was built with.
[[maybe_unused]] vastrel_sim::SimulatorArgs start_headless(framework::App& app) {
  vastrel_sim::SimulatorArgs args;
  args.headless = true;
  args.bind.port = 0;  // any free port: another run may hold the API's default
  vastrel_sim::build_simulator(app, args);
  for (int i = 0; i < 5; ++i) app.update();
  return args;
}

// `n` quadrotors hovering on the grid in the built simulator, one physics step measured.
[[maybe_unused]] void measure_hovering_drones(benchmark::State& state, int n) {
  framework::App app;
  const auto args = start_headless(app);
  auto& w = app.world();
  for (int i = 0; i < n; ++i) quad(w, place(i, n), static_cast<std::uint32_t>(i));
  auto run = physics_step(w, args.freq);
  for (int i = 0; i < 256; ++i) run();  // spin up and settle
  measure_steps(state, run);
}

}  // namespace
