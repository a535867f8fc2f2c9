// Many vehicle agents at once: the world graph spawns several vehicles in one start run, their
// agents are built at the same time on the task threads, share the types of their kind and are
// all ticked.
#include <gtest/gtest.h>

#include <set>

#include "engine/vastrel/engine_link.hpp"
#include "engine/vastrel/graph/runner.hpp"
#include "engine_sim.hpp"

namespace {

using engine_sim::Project;
using engine_sim::Sim;

// Start, then `count` spawn nodes in a row, robot ids 1..count, each vehicle's agent running
// project graph "drone".
std::string spawning_many(int count) {
  using binding_test::edge_json;
  using binding_test::node_json;
  std::vector<std::string> ops{node_json("start", "event/on_start", {}, {{"flow", "flow", ""}})};
  std::string previous = "start";
  for (int i = 1; i <= count; ++i) {
    const std::string id = "spawn" + std::to_string(i);
    ops.push_back(node_json(id, "world/entity/spawn_drone",
                            {{"flow", "flow", ""},
                             {"Position", "vec3", "[" + std::to_string(i) + ".0,0.0,2.0]"},
                             {"Rotation", "rotor3", "[1.0,0.0,0.0,0.0]"},
                             {"RobotId", "integer", std::to_string(i)},
                             {"Graph", "agent", "\"drone\""}},
                            {{"flow", "flow", ""}, {"Entity", "entity", ""}}));
    ops.push_back(edge_json(previous, "flow", id, "flow"));
    previous = id;
  }
  return binding_test::graph_json(ops);
}

}  // namespace

TEST(EngineAgents, AgentsBuiltTogetherShareTheirTypesAndAllTick) {
  constexpr int kVehicles = 8;
  Project project(spawning_many(kVehicles));
  project.add("drone", engine_sim::one_map_node_graph());
  Sim sim(project.main());
  auto& world = sim.app.world();
  sim.use_stand_in_spawners();
  ASSERT_TRUE(sim.until_simulation()) << sim.error_text();
  sim.run();
  ASSERT_TRUE(sim.frames_until(
      [&] { return sim.with<vastrel::agent::AgentGraph>().size() == std::size_t{kVehicles}; }))
      << sim.error_text();

  std::set<std::uint32_t> ids;
  std::set<const void*> seeds;
  std::vector<vastrel_engine::ResourceSet> resources;
  for (framework::Entity vehicle : sim.with<vastrel::agent::AgentGraph>()) {
    const auto* agent = world.get<vastrel::agent::AgentGraph>(vehicle);
    ASSERT_TRUE(agent->record);
    ids.insert(agent->robot_id);
    seeds.insert(agent->record->sensors_seed.get());
    resources.push_back(agent->record->agent.graph_state().resource_set());
  }
  EXPECT_EQ(ids.size(), std::size_t{kVehicles});
  // One set of agent types for the kind, not one per agent.
  EXPECT_EQ(seeds.size(), 1u);
  // Every agent is ticked (its first tick puts the world slot into its resources).
  EXPECT_TRUE(sim.frames_until([&] {
    for (const auto& r : resources)
      if (!r.contains<vastrel::graph::WorldResource>()) return false;
    return true;
  }));
  EXPECT_FALSE(sim.error()) << sim.error()->message;
}

#include "vehicles/drone/crazyflie.hpp"

// Each agent's velocity node sets its own vehicle's controller on every tick: a controller
// replaced under a running agent is the one set next, and a vehicle despawned between steps
// takes its agent with it while the others tick on.
TEST(EngineAgents, EachAgentSetsItsOwnVehicleAsVehiclesChange) {
  using binding_test::edge_json;
  using binding_test::node_json;
  using drone::crazyflie::ControllerMode;
  using drone::crazyflie::CrazyflieController;
  constexpr int kVehicles = 4;
  Project project(spawning_many(kVehicles));
  project.add("drone", binding_test::graph_json({
                           node_json("tick", "event/on_tick", {},
                                     {{"flow", "flow", ""}, {"Delta", "float", ""}}),
                           node_json("go", "robotics/controls/velocity",
                                     {{"flow", "flow", ""},
                                      {"Altitude", "float", "2.0"},
                                      {"YawRate", "float", "0.25"},
                                      {"VLong", "float", "1.5"},
                                      {"VLat", "float", "-0.5"}},
                                     {{"flow", "flow", ""}}),
                           edge_json("tick", "flow", "go", "flow"),
                       }));
  Sim sim(project.main());
  auto& world = sim.app.world();
  // Stand-ins with a bare controller: no drone systems step them.
  world.insert_resource(vastrel::graph::VehicleSpawners{
      [](framework::Commands& c, std::uint32_t id) {
        return c.spawn(engine_sim::StandIn{id}, CrazyflieController{}).id();
      },
      nullptr});
  ASSERT_TRUE(sim.until_simulation()) << sim.error_text();
  sim.run();
  ASSERT_TRUE(sim.frames_until(
      [&] { return sim.with<vastrel::agent::AgentGraph>().size() == std::size_t{kVehicles}; }))
      << sim.error_text();
  const auto vehicles = sim.with<vastrel::agent::AgentGraph>();
  const auto commanded = [&](framework::Entity v) {
    const auto* c = world.get<CrazyflieController>(v);
    return c && c->mode == ControllerMode::Velocity && c->setpoint.forward == 1.5 &&
           c->setpoint.lateral == -0.5 && c->setpoint.altitude == 2.0;
  };
  const auto all_commanded = [&](std::initializer_list<framework::Entity> of) {
    for (framework::Entity v : of)
      if (!commanded(v)) return false;
    return true;
  };
  ASSERT_TRUE(sim.frames_until(
      [&] { return all_commanded({vehicles[0], vehicles[1], vehicles[2], vehicles[3]}); }))
      << sim.error_text();

  world.remove<CrazyflieController>(vehicles[1]);
  world.insert(vehicles[1], CrazyflieController{});
  world.despawn(vehicles[2]);
  for (framework::Entity v : {vehicles[0], vehicles[3]})
    world.get_mut<CrazyflieController>(v)->setpoint.forward = 0;
  EXPECT_FALSE(commanded(vehicles[1]));
  EXPECT_TRUE(sim.frames_until(
      [&] { return all_commanded({vehicles[0], vehicles[1], vehicles[3]}); }))
      << sim.error_text();
  EXPECT_EQ(sim.with<vastrel::agent::AgentGraph>().size(), std::size_t{kVehicles - 1});
  // An agent put on another entity between two steps, as many agents as before: the walk finds
  // it where it is now and it still commands its own vehicle.
  const framework::Entity holder = world.spawn();
  auto moved = world.remove<vastrel::agent::AgentGraph>(vehicles[3]);
  ASSERT_TRUE(moved);
  world.insert(holder, std::move(*moved));
  world.get_mut<CrazyflieController>(vehicles[3])->setpoint.forward = 0;
  EXPECT_TRUE(sim.frames_until([&] { return commanded(vehicles[3]); })) << sim.error_text();
  EXPECT_EQ(sim.with<vastrel::agent::AgentGraph>().size(), std::size_t{kVehicles - 1});
  EXPECT_FALSE(sim.error()) << sim.error()->message;
}

#ifdef TEST_PLUGIN_GOOD
namespace {
bool describes(const vastrel_engine::Registry& registry, const std::string& node_type) {
  auto info = vastrel_engine::RegistryInfo::init(registry, "core");
  return info && info->save().find("\"type\":\"" + node_type + "\"") != std::string::npos;
}
}  // namespace

// The kind's shared types follow the plug-in registry: an agent built after a plug-in was
// added sees the plug-in's nodes, and the agents after it share the types built then.
TEST(EngineAgents, AgentsBuiltAfterAPluginIsAddedSeeItsNodes) {
  // An unwired spawn node: it only names the agent graph, so that the project loads it.
  Project project(binding_test::graph_json({binding_test::node_json(
      "spawn", "world/entity/spawn_drone",
      {{"flow", "flow", ""},
       {"Position", "vec3", "[0.0,0.0,1.0]"},
       {"Rotation", "rotor3", "[1.0,0.0,0.0,0.0]"},
       {"RobotId", "integer", "1"},
       {"Graph", "agent", "\"drone\""}},
      {{"flow", "flow", ""}, {"Entity", "entity", ""}})}));
  project.add("drone", engine_sim::one_map_node_graph());
  Sim sim(project.main());
  auto& world = sim.app.world();
  ASSERT_TRUE(sim.frames_until([&] {
    return sim.state() == vastrel_sim::AppState::Simulation &&
           world.contains_resource<vastrel::graph::ExecGraphConnector>();
  })) << sim.error_text();
  const auto& connection = world.resource<vastrel::graph::ExecGraphConnector>();
  vastrel_sim::engine_link::PluginRegistry plugins;
  if (!vastrel_sim::engine_link::engine_plugins(plugins))
    GTEST_SKIP() << "this engine build has no plug-in registry";
  const auto build = [&](std::uint32_t id) {
    auto record = vastrel::agent::build_agent(
        connection, vastrel_sim::engine_link::engine_plugins(plugins), "drone", {}, id, 0);
    EXPECT_TRUE(record) << record.error()->display();
    return record;
  };
  auto before = build(1);
  ASSERT_TRUE(before);
  EXPECT_FALSE(describes(before->agent.graph().registry(), "test_plugin/answer"));

  plugins.add(TEST_PLUGIN_GOOD);
  auto after = build(2);
  ASSERT_TRUE(after);
  EXPECT_TRUE(describes(after->agent.graph().registry(), "test_plugin/answer"));
  auto later = build(3);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->sensors_seed, after->sensors_seed);
  EXPECT_NE(after->sensors_seed, before->sensors_seed);
}
#endif
