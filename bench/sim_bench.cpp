// Headless physics steps of the simulator (one PhysicsSchedule run: world-to-physics sync, the
// Bullet step, write-back and the step counter) against bare Bullet stepping the same bodies,
// with the custom and with Bullet's own broad phase; heap allocations per warm step.

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "alloc_counter.hpp"
#include "app/lib.hpp"
#include "platform/broad_phase/broad_phase.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"

namespace {

using namespace vastrel_sim;

btVector3 body_position(int i, int n) {
  const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  return {static_cast<float>(i % side) * 1.5f, 0.6f, static_cast<float>(i / side) * 1.5f};
}

void BM_SimulatorStep(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool stable = state.range(1) != 0;
  framework::App app;
  SimulatorArgs args;
  args.headless = true;
  args.stable_broadphase = stable;
  build_simulator(app, args);
  auto& w = app.world();
  std::vector<framework::Entity> boxes;
  for (int i = 0; i < n; ++i) {
    const auto p = body_position(i, n);
    boxes.push_back(w.spawn_with(framework::Transform::from_xyz(p.x(), p.y(), p.z()),
                                 physics::RigidBody{}, physics::Collider{physics::Cuboid{}},
                                 physics::CollisionGroups{8, physics::CollisionGroups::kAll}));
  }
  for (int i = 0; i < 5; ++i) app.update();
  auto& ctx = w.resource<physics::PhysicsContext>();
  for (auto e : boxes) ctx.body(e)->setActivationState(DISABLE_DEACTIVATION);
  // Range 2 set: the Bullet step is skipped, leaving only the simulator's own share.
  if (state.range(2) != 0) ctx.config.physics_pipeline_active = false;
  for (int i = 0; i < 100; ++i) w.run_schedule(time::kPhysicsSchedule);  // warm
  measure_steps(state, [&] { w.run_schedule(time::kPhysicsSchedule); });
  state.SetLabel(state.range(2) != 0 ? "framework share only (no Bullet step)"
                 : stable            ? "bullet broad phase"
                                     : "custom broad phase");
}

void BM_BareBullet(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool custom = state.range(1) != 0;
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher(&config);
  std::unique_ptr<btBroadphaseInterface> bp;
  if (custom) {
    bp = std::make_unique<broad_phase::CustomBroadPhase>();
  } else {
    bp = std::make_unique<btDbvtBroadphase>();
  }
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world(&dispatcher, bp.get(), &solver, &config);
  world.setGravity({0, -9.81f, 0});
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  auto add = [&](std::unique_ptr<btCollisionShape> shape, btVector3 at, float mass, int group) {
    btVector3 inertia(0, 0, 0);
    if (mass > 0) shape->calculateLocalInertia(mass, inertia);
    btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, shape.get(), inertia);
    info.m_startWorldTransform.setOrigin(at);
    bodies.push_back(std::make_unique<btRigidBody>(info));
    if (mass > 0) bodies.back()->setActivationState(DISABLE_DEACTIVATION);
    world.addRigidBody(bodies.back().get(), group, -1);
    shapes.push_back(std::move(shape));
  };
  add(std::make_unique<btStaticPlaneShape>(btVector3(0, 1, 0), 0), {0, 0, 0}, 0, 2);
  for (int i = 0; i < n; ++i)
    add(std::make_unique<btBoxShape>(btVector3(0.5f, 0.5f, 0.5f)), body_position(i, n), 1.0f, 8);
  for (int i = 0; i < 105; ++i) world.stepSimulation(1.0f / 64, 0);
  std::uint64_t steps = 0;
  for (auto _ : state) {
    world.stepSimulation(1.0f / 64, 0);
    ++steps;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(steps));
  state.SetLabel(custom ? "bare, custom broad phase" : "bare, bullet broad phase");
  for (auto& b : bodies) world.removeRigidBody(b.get());
}

}  // namespace

BENCHMARK(BM_SimulatorStep)->ArgsProduct({{1, 16, 128}, {0, 1}, {0}});
BENCHMARK(BM_SimulatorStep)->ArgsProduct({{1, 16, 128}, {0}, {1}});
BENCHMARK(BM_BareBullet)->ArgsProduct({{1, 16, 128}, {0, 1}});
