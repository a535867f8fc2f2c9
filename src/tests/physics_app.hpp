#pragma once
// A test application's physics: the plug-in with its phases chained in the physics schedule and
// removals at the end of each frame, as the simulator places them.

#include "framework/framework.hpp"
#include "platform/physics/physics.hpp"
#include "platform/time/time.hpp"

namespace test {

inline void add_physics(framework::App& app) {
  app.add_plugin(physics::physics_plugin());
  const std::string_view ps = vastrel_sim::time::kPhysicsSchedule;
  app.add_systems(ps, physics::sync_system());
  app.add_systems(ps, physics::step_system());
  app.add_systems(ps, physics::writeback_system());
  app.chain_sets(ps, {physics::kSyncSet, physics::kStepSet, physics::kWritebackSet});
  app.add_systems(framework::kLast, physics::removal_system());
}

}  // namespace test
