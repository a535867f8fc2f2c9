// The engine inside the simulator: commands from the hub decoded and queued, and a headless
// simulator connected to a local project folder, its world graph built and ticked per
// physics step, its commands applied.
#include <gtest/gtest.h>

#include "engine/vastrel/common/graph.hpp"
#include "engine/vastrel/graph/runner.hpp"
#include "engine_sim.hpp"

using vastrel::graph::SimCommand;
using K = SimCommand::Kind;
namespace ve = vastrel_engine;

TEST(SimCommands, DecodeExactly) {
  struct Case {
    std::string text;
    std::optional<SimCommand> expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  (void)inf;
  for (const Case& c : std::vector<Case>{
           {"restart", SimCommand{K::Restart}},
           {"pause", SimCommand{K::Pause}},
           {"step", SimCommand{K::Step}},
           {"fastfwd", SimCommand{K::FastForward}},
           {"run:2", SimCommand{K::Run, 2.0f}},
           {"run:1e-3", SimCommand{K::Run, 1e-3f}},
           {"run:+0.5", SimCommand{K::Run, 0.5f}},
           {"run:0", std::nullopt},
           {"run:-1", std::nullopt},
           {"run:inf", std::nullopt},
           {"run:nan", std::nullopt},
           {"run:", std::nullopt},
           {"run:2x", std::nullopt},
           {"run:1e39", std::nullopt},
           {"Run:2", std::nullopt},
           {" pause", std::nullopt},
           {"pause ", std::nullopt},
           {std::string("pause\0", 6), std::nullopt},
           {"", std::nullopt},
       })
    EXPECT_EQ(vastrel::graph::parse_sim_command(c.text), c.expected) << c.text;
}

TEST(SimCommands, HandlerRefusesUnreadableAndBoundsTheQueue) {
  auto queue = std::make_shared<vastrel::graph::SimCommandQueue>();
  auto handler = vastrel::graph::sim_command_handler(queue);
  auto call = [&](ve::Data payload) { return handler(payload.ref()); };
  EXPECT_TRUE(call(ve::Data::from_string("pause")));
  EXPECT_TRUE(call(ve::Data::from_string("run:3")));
  // Not text, a NUL inside, an unknown command: refused with the payload's debug text.
  const auto number = call(ve::Data::from_float(1.0));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().display().rfind("invalid sim_command: ", 0), 0u);
  EXPECT_FALSE(call(ve::Data::from_string("jump")));
  EXPECT_FALSE(handler(ve::DataRef()));
  const auto drained = queue->drain();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].kind, K::Pause);
  EXPECT_EQ(drained[1], (SimCommand{K::Run, 3.0f}));
  // Full: further commands are refused, the waiting ones kept.
  for (std::size_t i = 0; i < vastrel::graph::SimCommandQueue::kCapacity; ++i)
    ASSERT_TRUE(call(ve::Data::from_string("step")));
  EXPECT_FALSE(call(ve::Data::from_string("pause")));
  EXPECT_EQ(queue->size(), vastrel::graph::SimCommandQueue::kCapacity);
  // Receiver gone: accepted and dropped.
  queue.reset();
  EXPECT_TRUE(call(ve::Data::from_string("pause")));
}

namespace {

using engine_sim::InRepoRoot;
using engine_sim::Project;
using engine_sim::Sim;
using engine_sim::one_map_node_graph;
using engine_sim::spawning_graph;

}  // namespace

TEST(EngineRunner, LocalProjectBuildsTicksAndObeysCommands) {
  Project project(one_map_node_graph());
  Sim sim(project.main());
  ASSERT_TRUE(sim.until_simulation())
      << "state " << static_cast<int>(sim.state()) << " error "
      << (sim.error() ? sim.error()->message : "none");
  auto& world = sim.app.world();
  ASSERT_TRUE(world.contains_resource<vastrel::graph::ExecGraph>());
  const auto resources =
      world.resource<vastrel::graph::ExecGraph>().agent.graph_state().resource_set();
  // The first status record goes out in the first frame with a world graph.
  sim.frame();
  auto& tracker = world.resource<vastrel::graph::SimStatusTracker>();
  ASSERT_TRUE(tracker.last_sent);
  const auto first_sent = *tracker.last_sent;
  // Paused: frames run no physics step, so the world graph is not ticked.
  sim.frame();
  EXPECT_EQ(*tracker.last_sent, first_sent);
  EXPECT_FALSE(resources.contains<vastrel::graph::WorldResource>());
  // Commands from the hub arrive in the queue; the next frame applies them in order.
  auto queue = world.resource<vastrel::graph::ExecGraph>().commands;
  queue->push({K::Pause});
  queue->push({K::Run, 3.0f});
  sim.frame();
  EXPECT_EQ(sim.mode(), vastrel_sim::time::PhysicsTimeMode::running(3.0f));
  // A change of the time mode sends the next status at once.
  sim.frame();
  ASSERT_TRUE(tracker.last_sent);
  EXPECT_GT(*tracker.last_sent, first_sent);
  ASSERT_TRUE(
      sim.frames_until([&] { return resources.contains<vastrel::graph::WorldResource>(); }));
  queue->push({K::FastForward});
  sim.frame();
  EXPECT_TRUE(std::isinf(sim.mode().speed));
  queue->push({K::Step});
  sim.frame();
  EXPECT_NE(sim.mode().kind, vastrel_sim::time::PhysicsTimeMode::Kind::Running);
  // A restart reconnects; the old world graph stays until the new map has loaded.
  queue->push({K::Restart});
  sim.frame();
  EXPECT_TRUE(sim.until_simulation());
  EXPECT_TRUE(world.contains_resource<vastrel::graph::ExecGraph>());
  EXPECT_FALSE(sim.error());
}

TEST(EngineRunner, UnreachableProjectIsALoadError) {
  Sim sim("/nonexistent/vastrel/project/main.json");
  ASSERT_TRUE(sim.frames_until([&] { return sim.error().has_value(); }));
  EXPECT_EQ(sim.error()->title, "Load Error");
  EXPECT_EQ(sim.error()->message.rfind("Failed to fetch graphs:\n", 0), 0u);
  EXPECT_NE(sim.error()->message.find("\n\nsee stdout logs for more details."), std::string::npos);
  // The path is named, and "Error:" said once.
  EXPECT_NE(sim.error()->message.find("/nonexistent/vastrel/project/main.json"), std::string::npos)
      << sim.error()->message;
  EXPECT_EQ(sim.error()->message.find("Error: Error:"), std::string::npos) << sim.error()->message;
  sim.frame();
  sim.frame();
  EXPECT_EQ(sim.state(), vastrel_sim::AppState::Error);
  EXPECT_FALSE(sim.app.world().contains_resource<vastrel::VastrelReady>());
}

TEST(EngineRunner, ABrokenMainGraphIsAnExecError) {
  Project project(binding_test::graph_json({binding_test::node_json("x", "no/such_node", {}, {})}));
  Sim sim(project.main());
  ASSERT_TRUE(sim.frames_until([&] { return sim.error().has_value(); }));
  EXPECT_EQ(sim.error()->title, "Exec Error") << sim.error()->message;
  // The report names the graph's file and says "Error:" once, before the engine's message.
  EXPECT_EQ(sim.error()->message.rfind(
                "Failed to build world graph from " + project.main() + ":\n\nError:\n", 0),
            0u)
      << sim.error()->message;
  EXPECT_NE(sim.error()->message.find("unknown node type: no/such_node"), std::string::npos)
      << sim.error()->message;
  EXPECT_EQ(sim.error()->message.find("Error: Error:"), std::string::npos) << sim.error()->message;
  EXPECT_EQ(sim.error()->message.find("Error:\nError:"), std::string::npos) << sim.error()->message;
  EXPECT_FALSE(sim.app.world().contains_resource<vastrel::graph::ExecGraph>());
}

// The world graph spawns a stand-in vehicle through the vehicle seam; the vehicle gets its own
// agent, ticked with every physics step.
TEST(EngineRunner, SpawnedVehicleGetsAnAgentTickedPerStep) {
  Project project(spawning_graph("\"drone\""));
  project.add("drone", one_map_node_graph());
  Sim sim(project.main());
  auto& world = sim.app.world();
  sim.use_stand_in_spawners();
  ASSERT_TRUE(sim.until_simulation()) << sim.error_text();
  sim.run();
  ASSERT_TRUE(sim.frames_until([&] { return !sim.with<vastrel::agent::AgentGraph>().empty(); }))
      << sim.error_text();
  const auto vehicles = sim.with<vastrel::agent::AgentGraph>();
  ASSERT_EQ(vehicles.size(), 1u);
  const auto* agent = world.get<vastrel::agent::AgentGraph>(vehicles[0]);
  EXPECT_EQ(agent->robot_id, 7u);
  EXPECT_EQ(world.get<engine_sim::StandIn>(vehicles[0])->robot_id, 7u);
  EXPECT_FALSE(world.has<vastrel::graph::InitializeGraph>(vehicles[0]));
  const auto resources = agent->record->agent.graph_state().resource_set();
  auto entity = resources.read<vastrel::agent::AgentEntity>();
  ASSERT_TRUE(entity && entity->has_value());
  EXPECT_EQ((**entity)->entity, vehicles[0]);
  entity->reset();
  EXPECT_TRUE(
      sim.frames_until([&] { return resources.contains<vastrel::graph::WorldResource>(); }));
  EXPECT_FALSE(sim.error());
}

#include "platform/objects/loading.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "vehicles/drone/acceleration.hpp"

// Through the vehicle plug-in's seam the spawn node builds a real quadrotor: its script sets
// it up, its agent is attached, and the physics steps move it.
TEST(EngineRunner, SpawnNodeBuildsARealDrone) {
  InRepoRoot root;
  Project project(spawning_graph("\"drone\""));
  project.add("drone", one_map_node_graph());
  Sim sim(project.main());
  auto& world = sim.app.world();
  ASSERT_TRUE(world.contains_resource<vastrel::graph::VehicleSpawners>());
  const auto spawned = sim.run_until_agent();
  ASSERT_TRUE(spawned) << sim.error_text();
  const framework::Entity drone = *spawned;
  EXPECT_EQ(world.get<framework::Name>(drone)->value, "Crazyflie");
  EXPECT_EQ(world.get<camera::VehicleIndex>(drone)->value, 7u);
  // Set up by its script (the accelerometer comes with it), then stepped.
  ASSERT_TRUE(sim.frames_until([&] {
    const auto* a = world.get<drone::acceleration::Acceleration>(drone);
    return a && a->acceleration.has_value();
  })) << sim.error_text();
  EXPECT_FALSE(world.has<drone::crazyflie::CrazyflieDroneLoading>(drone));
  // Spawned at ENU (10, 0, 2): scene x = -north, z = -east.
  const auto& at = world.get<framework::Transform>(drone)->translation;
  EXPECT_NEAR(at.x, 0.0f, 0.5f);
  EXPECT_NEAR(at.z, -10.0f, 0.5f);
  const auto resources =
      world.get<vastrel::agent::AgentGraph>(drone)->record->agent.graph_state().resource_set();
  auto entity = resources.read<vastrel::agent::AgentEntity>();
  ASSERT_TRUE(entity && entity->has_value());
  EXPECT_EQ((**entity)->entity, drone);
  entity->reset();
  EXPECT_FALSE(sim.error()) << sim.error()->message;
}

#include "vehicles/drone/crazyflie.hpp"

// The spawned drone's own graph commands a position on every tick from its first tick, while
// the drone still settles after its spawn at ENU (10, 0, 2); the drone flies there.
TEST(EngineRunner, DroneGraphCommandsAPosition) {
  using binding_test::edge_json;
  using binding_test::node_json;
  InRepoRoot root;
  struct Case {
    std::string altitude, east, north;
  };
  // A small descent, and a diagonal climb that once spun the drone past its limit.
  for (const Case& k : {Case{"1.3", "10.4", "0.2"}, Case{"2.5", "10.5", "0.5"}}) {
    SCOPED_TRACE(k.altitude + " " + k.east + " " + k.north);
    Project project(spawning_graph("\"drone\""));
    project.add("drone", binding_test::graph_json({
        node_json("tick", "event/on_tick", {}, {{"flow", "flow", ""}, {"Delta", "float", ""}}),
        node_json("go", "robotics/controls/position",
                  {{"flow", "flow", ""},
                   {"Altitude", "float", k.altitude},
                   {"Yaw", "float", "0.0"},
                   {"East", "float", k.east},
                   {"North", "float", k.north}},
                  {{"flow", "flow", ""}}),
        edge_json("tick", "flow", "go", "flow"),
    }));
    Sim sim(project.main());
    auto& world = sim.app.world();
    const auto spawned = sim.run_until_agent();
    ASSERT_TRUE(spawned) << sim.error_text();
    const framework::Entity drone = *spawned;
    using drone::crazyflie::ControllerMode;
    using drone::crazyflie::CrazyflieController;
    ASSERT_TRUE(sim.frames_until([&] {
      const auto* c = world.get<CrazyflieController>(drone);
      return !world.alive(drone) || (c && c->mode == ControllerMode::Position);
    })) << sim.error_text();
    ASSERT_TRUE(world.alive(drone)) << "the drone was disabled";
    const auto& setpoint = world.get<CrazyflieController>(drone)->setpoint;
    EXPECT_EQ(setpoint.east, std::stod(k.east));
    EXPECT_EQ(setpoint.north, std::stod(k.north));
    EXPECT_EQ(setpoint.altitude, std::stod(k.altitude));
    // ENU (e, n, u) is scene (-n, u, -e).
    const framework::Vec3 target{-std::stof(k.north), std::stof(k.altitude), -std::stof(k.east)};
    // A drone disabled on the way is despawned: stop looking and fail.
    framework::Vec3 at;
    const bool reached = sim.frames_until([&] {
      const auto* t = world.get<framework::Transform>(drone);
      if (!t) return true;
      at = t->translation;
      return (at - target).length() < 0.05f;
    });
    ASSERT_TRUE(world.alive(drone)) << "the drone was disabled";
    EXPECT_TRUE(reached) << "drone at " << at.x << " " << at.y << " " << at.z;
    EXPECT_FALSE(sim.error()) << sim.error()->message;
  }
}

#include "world/demo_track/demo_track.hpp"

// On the demo track the world graph has the "Spawn Vehicle" node: its start spawns a dummy car
// with the offset given.
TEST(EngineRunner, DemoTrackGraphSpawnsADummyCar) {
  using binding_test::edge_json;
  using binding_test::node_json;
  InRepoRoot root;
  Project project(binding_test::graph_json({
      node_json("start", "event/on_start", {}, {{"flow", "flow", ""}}),
      node_json("car", "world/entity/spawn_car", {{"flow", "flow", ""}, {"offset", "float", "2.5"}},
                {{"flow", "flow", ""}}),
      edge_json("start", "flow", "car", "flow"),
  }));
  Sim sim(project.main(), true);
  auto& world = sim.app.world();
  ASSERT_TRUE(sim.until_simulation()) << sim.error_text();
  sim.run();
  ASSERT_TRUE(sim.frames_until([&] { return !sim.with<demo_track::DummyVehicle>().empty(); }))
      << sim.error_text();
  const auto cars = sim.with<demo_track::DummyVehicle>();
  ASSERT_EQ(cars.size(), 1u);
  EXPECT_EQ(world.get<demo_track::DummyVehicle>(cars[0])->offset, 2.5);
  EXPECT_EQ(world.get<framework::Name>(cars[0])->value, "Vehicle");
  EXPECT_FALSE(sim.error()) << sim.error()->message;
}
