// A vehicle agent whose graph passes its run memory budget (a text doubled on every tick,
// a flow leading back into itself) or its step budget (a loop that never ends) is stopped and
// reported in the log, naming its graph and the budget, while the other vehicle's agent and
// the world step on; an agent graph file over the size budget is a load error naming the file
// and the budget.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "engine_sim.hpp"
#include "vehicles/drone/crazyflie.hpp"

namespace {

using binding_test::edge_json;
using binding_test::node_json;
using engine_sim::Project;
using engine_sim::Sim;

// The engine's log lines, read under the sink's lock (agents tick on the simulator's threads).
class Lines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  int count(const std::string& text) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.begin(), msg.payload.end());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Start, then robot 1 running `failing` and robot 2 running "drone".
std::string spawning_two(const std::string& failing) {
  std::vector<std::string> ops{node_json("start", "event/on_start", {}, {{"flow", "flow", ""}})};
  std::string previous = "start";
  for (int i = 1; i <= 2; ++i) {
    const std::string id = "spawn" + std::to_string(i);
    ops.push_back(node_json(id, "world/entity/spawn_drone",
                            {{"flow", "flow", ""},
                             {"Position", "vec3", "[" + std::to_string(i) + ".0,0.0,2.0]"},
                             {"Rotation", "rotor3", "[1.0,0.0,0.0,0.0]"},
                             {"RobotId", "integer", std::to_string(i)},
                             {"Graph", "agent", "\"" + (i == 1 ? failing : "drone") + "\""}},
                            {{"flow", "flow", ""}, {"Entity", "entity", ""}}));
    ops.push_back(edge_json(previous, "flow", id, "flow"));
    previous = id;
  }
  return binding_test::graph_json(ops);
}

std::string tick_node() {
  return node_json("tick", "event/on_tick", {}, {{"flow", "flow", ""}, {"Delta", "float", ""}});
}

// "s" starts as "x" and is doubled on every tick.
std::string doubling() {
  auto set = [](const std::string& id, const std::string& value) {
    return node_json(id, "variable/set/2",
                     {{"flow", "flow", ""}, {"Name", "var_name", "\"s\""}, {"Value", "string", value}},
                     {{"flow", "flow", ""}});
  };
  return binding_test::graph_json({
      tick_node(),
      node_json("start", "event/on_start", {}, {{"flow", "flow", ""}}),
      set("init", "\"x\""),
      set("set", ""),
      node_json("get", "variable/get/2", {{"Name", "var_name", "\"s\""}}, {{"Value", "string", ""}}),
      node_json("cat", "string/concat", {{"A", "string", ""}, {"B", "string", ""}},
                {{"Result", "string", ""}}),
      edge_json("start", "flow", "init", "flow"),
      edge_json("tick", "flow", "set", "flow"),
      edge_json("get", "Value", "cat", "A"),
      edge_json("get", "Value", "cat", "B"),
      edge_json("cat", "Result", "set", "Value"),
  });
}

// A sequence whose first outflow leads back into its own input.
std::string feeding_itself() {
  return binding_test::graph_json({
      tick_node(),
      node_json("seq", "flow/sequence", {{"flow", "flow", ""}}, {{"a", "flow", ""}, {"b", "flow", ""}}),
      edge_json("tick", "flow", "seq", "flow"),
      edge_json("seq", "a", "seq", "flow"),
  });
}

// A while loop whose condition stays true and whose body does nothing: nothing grows, and
// without a step budget the tick would hold the simulator's main thread for ever.
std::string spinning() {
  return binding_test::graph_json({
      tick_node(),
      node_json("loop", "flow/while_loop", {{"flow", "flow", ""}, {"Condition", "boolean", "true"}},
                {{"body", "flow", ""}, {"done", "flow", ""}}),
      edge_json("tick", "flow", "loop", "flow"),
  });
}

// Commands the vehicle's controller on every tick.
std::string commanding() {
  return binding_test::graph_json({
      tick_node(),
      node_json("go", "robotics/controls/velocity",
                {{"flow", "flow", ""},
                 {"Altitude", "float", "2.0"},
                 {"YawRate", "float", "0.25"},
                 {"VLong", "float", "1.5"},
                 {"VLat", "float", "-0.5"}},
                {{"flow", "flow", ""}}),
      edge_json("tick", "flow", "go", "flow"),
  });
}

}  // namespace

TEST(EngineAgentBudget, AnAgentOverItsBudgetIsStoppedWhileTheOtherAgentAndTheWorldGoOn) {
  using drone::crazyflie::CrazyflieController;
  struct Case {
    const char* graph;
    std::string document;
    const char* budget;
  };
  const Case cases[] = {
      {"grow", doubling(), "run memory budget exceeded: a string of 134217728 bytes"},
      {"loop", feeding_itself(), "run memory budget exceeded: the flow stack reached"},
      {"spin", spinning(), "run step budget exceeded: the run took more than the 67108864 steps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    auto lines = std::make_shared<Lines>();
    auto logger = spdlog::default_logger();
    logger->sinks().push_back(lines);
    {
      Project project(spawning_two(c.graph));
      project.add(c.graph, c.document);
      project.add("drone", commanding());
      Sim sim(project.main());
      auto& world = sim.app.world();
      world.insert_resource(vastrel::graph::VehicleSpawners{
          [](framework::Commands& commands, std::uint32_t id) {
            return commands.spawn(engine_sim::StandIn{id}, CrazyflieController{}).id();
          },
          nullptr});
      ASSERT_TRUE(sim.until_simulation()) << sim.error_text();
      sim.run();
      const std::string stopped = std::string("(graph `") + c.graph + "`) stopped: " + c.budget;
      ASSERT_TRUE(sim.frames_until([&] { return lines->count(stopped) > 0; }))
          << sim.error_text();
      // The other agent still commands its vehicle once its controller is reset, and the
      // world's clock goes on.
      const auto vehicles = sim.with<vastrel::agent::AgentGraph>();
      ASSERT_EQ(vehicles.size(), 2u);
      const auto& clock = world.resource<vastrel_sim::time::PhysicsTime>();
      const auto at_stop = clock.elapsed();
      for (framework::Entity v : vehicles) world.get_mut<CrazyflieController>(v)->setpoint.forward = 0;
      EXPECT_TRUE(sim.frames_until([&] {
        for (framework::Entity v : vehicles)
          if (world.get<CrazyflieController>(v)->setpoint.forward == 1.5) return true;
        return false;
      }));
      EXPECT_TRUE(sim.frames_until([&] { return clock.elapsed() > at_stop; }));
      EXPECT_EQ(lines->count(stopped), 1);
      EXPECT_FALSE(sim.error()) << sim.error()->message;
    }
    std::erase(logger->sinks(), lines);
  }
}

// A vehicle's agent graph file of 239 MB is refused before it is read: the world runs on, the
// vehicle stays without its agent, and the listed error names the file and the budget.
TEST(EngineAgentBudget, AHugeAgentGraphFileLeavesItsVehicleWithoutAnAgentNamingTheBudget) {
  Project project(spawning_two("huge"));
  project.add("drone", commanding());
  const std::filesystem::path huge = project.folder / "huge.json";
  { std::ofstream create(huge); }
  std::filesystem::resize_file(huge, 239'000'000);  // sparse: nothing is written to disk
  Sim sim(project.main());
  sim.use_stand_in_spawners();
  ASSERT_TRUE(sim.until_simulation()) << sim.error_text();
  sim.run();
  const auto& reporter = sim.app.world().resource<vastrel_sim::error::ErrorReporter>();
  ASSERT_TRUE(sim.frames_until([&] { return !reporter.object_failures().empty(); }))
      << sim.error_text();
  const auto failure = reporter.object_failures().front();
  EXPECT_EQ(failure.title, "Agent Error");
  EXPECT_THAT(failure.message,
              ::testing::HasSubstr(huge.string() +
                                   " is 239000000 bytes, more than the graph file budget of "
                                   "33554432 bytes (32 MiB)"));
  // The other vehicle gets its agent, and nothing ends the world.
  EXPECT_TRUE(sim.frames_until([&] { return !sim.with<vastrel::agent::AgentGraph>().empty(); }));
  EXPECT_EQ(sim.with<engine_sim::StandIn>().size(), 2u);
  EXPECT_FALSE(sim.error()) << sim.error()->message;
}
