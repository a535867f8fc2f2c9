// Hovering quadrotors in the built simulator (one PhysicsSchedule run: vehicle bodies and their
// forces, the Bullet step, write-back, accelerometer, rotors, controllers, limits) against bare
// Bullet stepping the same bodies over the same ground with a force and a torque applied to
// each before every step; heap allocations per warm step.

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "app/lib.hpp"
#include "platform/physics/physics.hpp"
#include "platform/time/time.hpp"
#include "sim_bench_support.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/builder.hpp"
#include "vehicles/drone/limits.hpp"
#include "vehicles/drone/vehicle.hpp"

namespace {

using namespace vastrel_sim;

constexpr float kDt = 1.0f / 64.0f;

void BM_HoveringDrones(benchmark::State& state) {
  measure_hovering_drones(state, static_cast<int>(state.range(0)));
}

// Bare Bullet: the same bodies as the simulator's drones (one compound per drone holding the
// drone's box), each held up by a force and a torque applied before every step, over the
// simulator's ground, an infinite plane (every body meets it in the narrow phase).
void BM_BareBulletForces(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher(&config);
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &config);
  world.setGravity({0, -9.81f, 0});
  btStaticPlaneShape ground_shape({0, 1, 0}, 0);
  btRigidBody ground(btRigidBody::btRigidBodyConstructionInfo(0, nullptr, &ground_shape));
  world.addRigidBody(&ground);
  btBoxShape shape({0.04f, 0.01f, 0.04f});
  std::vector<std::unique_ptr<btCompoundShape>> compounds;
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  const float mass = 0.027f;
  btVector3 inertia;
  shape.calculateLocalInertia(mass, inertia);
  for (int i = 0; i < n; ++i) {
    compounds.push_back(std::make_unique<btCompoundShape>(true, 4));
    compounds.back()->setMargin(0.002f);
    compounds.back()->addChildShape(btTransform::getIdentity(), &shape);
    btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, compounds.back().get(), inertia);
    info.m_startWorldTransform = btTransform(btQuaternion::getIdentity(), place(i, n));
    bodies.push_back(std::make_unique<btRigidBody>(info));
    bodies.back()->setActivationState(DISABLE_DEACTIVATION);
    world.addRigidBody(bodies.back().get());
  }
  auto run = [&] {
    for (auto& b : bodies) {
      b->applyCentralForce({0, 9.81f * mass, 0});
      b->applyTorque({0, 0, 0});
    }
    world.stepSimulation(kDt, 0);
  };
  for (int i = 0; i < 256; ++i) run();
  measure_steps(state, run);
  for (auto& b : bodies) world.removeRigidBody(b.get());
  world.removeRigidBody(&ground);
}

}  // namespace

BENCHMARK(BM_HoveringDrones)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareBulletForces)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);
