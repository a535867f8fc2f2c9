#pragma once
// A headless simulator on a project reference, for the engine-inside-the-simulator tests: the
// project folder fixture, the simulator with its state, frames and time mode, and the
// simulator registry's description.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../../vastrel-engine/tests/test_support.hpp"
#include "app/lib.hpp"
#include "app_view.hpp"
#include "engine/vastrel/agent/agent.hpp"
#include "engine/vastrel/engine_link.hpp"
#include "engine/vastrel/graph/nodes.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"

namespace engine_sim {

using namespace std::chrono_literals;

// A project folder with a main graph that uses the simulator's map nodes.
struct Project {
  std::filesystem::path folder;
  explicit Project(const std::string& main_graph) {
    folder = std::filesystem::temp_directory_path() /
             ("vastrel_sim_engine_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "main.json") << main_graph;
  }
  ~Project() { std::filesystem::remove_all(folder); }
  // The main graph's path, for the simulator.
  std::string main() const { return (folder / "main.json").string(); }
  // A further project graph `name` beside the main graph.
  void add(const std::string& name, const std::string& graph) const {
    std::ofstream(folder / (name + ".json")) << graph;
  }
};

// What the stand-in vehicle seam spawns: an entity that only carries its robot id.
struct StandIn {
  std::uint32_t robot_id = 0;
};

struct Sim : test::AppView {
  explicit Sim(const std::string& path, bool demo_track = false) {
    vastrel_sim::SimulatorArgs args;
    args.headless = true;
    if (demo_track) args.source.kind = vastrel_sim::SimulatorMode::Kind::DemoTrack;
    args.path = path;
    // The real clock: the physics pass measures its budget on it.
    vastrel_sim::build_simulator(app, args);
  }
  vastrel_sim::AppState state() {
    return app.world().resource<framework::State<vastrel_sim::AppState>>().current;
  }
  void frame() { app.update(); }
  // The shown error's message, empty when none.
  std::string error_text() { return error() ? error()->message : ""; }
  // Spawn nodes make stand-in vehicles instead of real ones.
  void use_stand_in_spawners() {
    app.world().insert_resource(vastrel::graph::VehicleSpawners{
        [](framework::Commands& c, std::uint32_t id) { return c.spawn(StandIn{id}).id(); },
        nullptr});
  }
  // Frames until `done` holds, for at most 20 s of real time (tasks run on the pool).
  template <class F>
  bool frames_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      frame();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Frames until the simulation state, false when the wait ran out.
  bool until_simulation() {
    return frames_until([&] { return state() == vastrel_sim::AppState::Simulation; });
  }
  // Runs the physics at real speed.
  void run() { app.world().trigger(vastrel_sim::time::PhysicsTimeChange::run(1.0f)); }
  // Once in the simulation state, runs at real speed until a vehicle has its agent; gives
  // that vehicle, none when either wait ran out.
  std::optional<framework::Entity> run_until_agent() {
    if (!until_simulation()) return std::nullopt;
    run();
    if (!frames_until([&] { return !with<vastrel::agent::AgentGraph>().empty(); }))
      return std::nullopt;
    return with<vastrel::agent::AgentGraph>().at(0);
  }
  vastrel_sim::time::PhysicsTimeMode mode() {
    return app.world().resource<vastrel_sim::time::PhysicsTime>().context().mode;
  }
};

// The description of the simulator's registry (no plug-ins); null, with a failure, when it
// cannot be made.
inline nlohmann::json registry_meta() {
  const auto text =
      vastrel_sim::engine_link::registry_description(vastrel_sim::engine_link::PluginRegistry{});
  if (!text) {
    ADD_FAILURE() << text.error();
    return nullptr;
  }
  return nlohmann::json::parse(*text);
}

// A graph of one map node (`map/position`): builds and runs in any simulator agent.
inline std::string one_map_node_graph() {
  using binding_test::node_json;
  return binding_test::graph_json({node_json("p", "map/position", {{"_", "vec3", "[1.0,2.0,3.0]"}},
                                             {{"position", "vec3", ""}})});
}

// A world graph that spawns drone 7 at ENU (10, 0, 2) at start, whose agent runs the project
// graph `agent_graph` (a JSON text of the graph reference).
inline std::string spawning_graph(const std::string& agent_graph) {
  using binding_test::edge_json;
  using binding_test::node_json;
  return binding_test::graph_json({
      node_json("start", "event/on_start", {}, {{"flow", "flow", ""}}),
      node_json("spawn", "world/entity/spawn_drone",
                {{"flow", "flow", ""},
                 {"Position", "vec3", "[10.0,0.0,2.0]"},
                 {"Rotation", "rotor3", "[1.0,0.0,0.0,0.0]"},
                 {"RobotId", "integer", "7"},
                 {"Graph", "agent", agent_graph}},
                {{"flow", "flow", ""}, {"Entity", "entity", ""}}),
      edge_json("start", "flow", "spawn", "flow"),
  });
}

// Runs from the repository root, where the vehicle scripts and models live.
struct InRepoRoot {
  std::filesystem::path old = std::filesystem::current_path();
  InRepoRoot() { std::filesystem::current_path(std::filesystem::path(VSR_TEST_DIR) / "../.."); }
  ~InRepoRoot() { std::filesystem::current_path(old); }
};

}  // namespace engine_sim
