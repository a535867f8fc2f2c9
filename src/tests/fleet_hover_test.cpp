// A large fleet: 1,000 quadrotors of uav.lua's make, each with its engine agent commanding zero
// velocity at 1 m on every tick, fly 10 simulated seconds side by side in the headless simulator.
// None may crash, be disabled or drift from its place (5 cm sideways, 5 cm off 1 m once settled).
#include <gtest/gtest.h>

#include <cmath>

#include "engine/vastrel/graph/runner.hpp"
#include "engine_sim.hpp"
#include "test_quad.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/limits.hpp"
#include "vehicles/drone/vehicle.hpp"

namespace {

using engine_sim::Project;
using engine_sim::Sim;
using framework::Entity;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Ten times slower under a sanitizer: a smaller fleet keeps the run within seconds.
constexpr int kDrones = 200;
#else
constexpr int kDrones = 1000;
#endif
constexpr int kSide = 32;         // grid places 1.5 m apart
constexpr int kSteps = 640;       // 10 s at 64 Hz
// Rotors start at rest: a drone sinks some 30 cm, overshoots and is back within 5 cm of 1 m
// after some 3.3 s.
constexpr int kSettled = 256;
constexpr int kCheckEvery = 16;   // drift looked at four times a simulated second
constexpr float kLimit = 0.05f;   // metres, sideways and in height alike

// The world graph only names the agent graph (local projects load the graphs their spawn
// nodes name); nothing runs it, the test spawns the fleet itself.
std::string naming_hover() {
  using binding_test::node_json;
  return binding_test::graph_json({node_json("spawn", "world/entity/spawn_drone",
                                             {{"flow", "flow", ""},
                                              {"Position", "vec3", "[0.0,0.0,1.0]"},
                                              {"Rotation", "rotor3", "[1.0,0.0,0.0,0.0]"},
                                              {"RobotId", "integer", "1"},
                                              {"Graph", "agent", "\"hover\""}},
                                             {{"flow", "flow", ""}, {"Entity", "entity", ""}})});
}

// Zero velocity at 1 m on every tick.
std::string hover() {
  using binding_test::edge_json;
  using binding_test::node_json;
  return binding_test::graph_json({
      node_json("tick", "event/on_tick", {}, {{"flow", "flow", ""}, {"Delta", "float", ""}}),
      node_json("go", "robotics/controls/velocity",
                {{"flow", "flow", ""},
                 {"Altitude", "float", "1.0"},
                 {"YawRate", "float", "0.0"},
                 {"VLong", "float", "0.0"},
                 {"VLat", "float", "0.0"}},
                {{"flow", "flow", ""}}),
      edge_json("tick", "flow", "go", "flow"),
  });
}

// A quadrotor of uav.lua's make at `at`, flying.
Entity quad(framework::World& w, framework::Vec3 at, std::uint32_t id) {
  framework::Commands cmd(&w);
  auto ec = cmd.spawn();
  drone::spawn_crazyflie_drone(ec, id);
  ec.insert(framework::Transform::from_xyz(at.x, at.y, at.z));
  ec.remove<drone::crazyflie::CrazyflieDroneLoading>();
  w.apply(cmd);
  const Entity v = ec.id();
  vsr_test::build_test_quad(w, v);
  w.insert(v, drone::events::MaxForceReached{});
  w.insert(v, drone::DroneProperties{2.0f, 20.0f, 50.0f});
  return v;
}

// Keeps the largest offset seen; a position that is not a number counts as infinitely far.
void worsen(float& worst, float offset) {
  worst = std::isnan(offset) ? INFINITY : std::max(worst, offset);
}

}  // namespace

TEST(FleetHover, AThousandDronesWithAgentsHoverTenSecondsInPlace) {
  Project project(naming_hover());
  project.add("hover", hover());
  Sim sim(project.main());
  auto& w = sim.app.world();
  ASSERT_TRUE(sim.frames_until([&] {
    return sim.state() == vastrel_sim::AppState::Simulation &&
           w.contains_resource<vastrel::graph::ExecGraph>();
  })) << sim.error_text();

  const auto& connection = w.resource<vastrel::graph::ExecGraphConnector>();
  std::vector<std::pair<Entity, framework::Vec3>> fleet;
  for (int i = 0; i < kDrones; ++i) {
    const framework::Vec3 at{static_cast<float>(i % kSide) * 1.5f, 1.0f,
                             static_cast<float>(i / kSide) * 1.5f};
    const auto id = static_cast<std::uint32_t>(i + 1);
    const Entity v = quad(w, at, id);
    auto record = vastrel::agent::build_agent(connection, std::nullopt, "hover", v, id, 0);
    ASSERT_TRUE(record) << record.error()->display();
    w.insert(v, vastrel::agent::AgentGraph{
                    std::make_unique<vastrel::agent::AgentRecord>(std::move(*record)), id});
    fleet.emplace_back(v, at);
  }

  // Fixed steps straight through the physics schedule: simulated time, whatever the machine.
  auto& clock = w.resource<vastrel_sim::time::PhysicsTime>();
  const auto step =
      std::chrono::duration_cast<framework::Duration>(std::chrono::duration<double>(1.0 / 64.0));
  // The worst sideways offset of each drone over the flight, and its worst height offset once
  // settled.
  std::vector<float> sideways(fleet.size(), 0.0f), height(fleet.size(), 0.0f);
  for (int i = 1; i <= kSteps; ++i) {
    clock.advance_by(step);
    w.run_schedule(vastrel_sim::time::kPhysicsSchedule);
    if (i % kCheckEvery != 0) continue;
    for (std::size_t k = 0; k < fleet.size(); ++k) {
      const auto* t = w.get<framework::Transform>(fleet[k].first);
      if (!t) continue;
      const auto p = t->translation, at = fleet[k].second;
      worsen(sideways[k], std::hypot(p.x - at.x, p.z - at.z));
      if (i >= kSettled) worsen(height[k], std::abs(p.y - 1.0f));
    }
  }

  int lost = 0, drifted = 0, sank = 0, idle = 0;
  float worst_sideways = 0, worst_height = 0;
  for (std::size_t k = 0; k < fleet.size(); ++k) {
    const Entity v = fleet[k].first;
    const auto* agent = w.get<vastrel::agent::AgentGraph>(v);
    if (!w.alive(v) || !w.get<drone::crazyflie::CrazyflieController>(v) || !agent) {
      ++lost;
      continue;
    }
    // Every agent ticked: its first tick puts the world slot into its resources.
    if (!agent->record || !agent->record->agent.graph_state()
                               .resource_set()
                               .contains<vastrel::graph::WorldResource>())
      ++idle;
    if (!(sideways[k] < kLimit)) ++drifted;
    if (!(height[k] < kLimit)) ++sank;
    worst_sideways = std::max(worst_sideways, sideways[k]);
    worst_height = std::max(worst_height, height[k]);
  }
  EXPECT_EQ(lost, 0) << "drones crashed or disabled";
  EXPECT_EQ(idle, 0) << "agents never ticked";
  EXPECT_EQ(drifted, 0) << "drones more than 5 cm sideways from their place; worst "
                        << worst_sideways << " m";
  EXPECT_EQ(sank, 0) << "drones more than 5 cm off 1 m once settled; worst " << worst_height
                     << " m";
  EXPECT_FALSE(sim.error()) << sim.error_text();
}
