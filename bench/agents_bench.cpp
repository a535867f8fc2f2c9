// Vehicle agents ticked per physics step: N hovering quadrotors, each with its own engine agent
// whose graph sets its velocity controller (hover in place) on every tick, in the simulator
// connected to a local project (one PhysicsSchedule run: the world graph's tick, every vehicle
// agent's tick, then the vehicles' physics). The same drones without agents give the agents' share.
// Heap allocations per warm step are counted in the simulator and the engine alike.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "engine/vastrel/agent/agent.hpp"
#include "engine/vastrel/graph/runner.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "sim_bench_support.hpp"
#include "vehicles/drone/crazyflie.hpp"

namespace {

using namespace vastrel_sim;

// A project folder: a world graph that only names the agent graph (an unwired spawn node, as
// local projects load the graphs their agent pins name) and the drones' "hover" graph, which
// commands zero velocity at 1 m on every tick.
struct Project {
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("vastrel_agents_bench_" + std::to_string(::getpid()));
  Project() {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "main.json") << R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"spawn","type":"world/entity/spawn_drone","position":[0.0,0.0],"inputs":[
 {"id":"flow","label":"flow","valueType":"flow"},
 {"id":"Position","label":"Position","valueType":"vec3","value":[0.0,0.0,1.0]},
 {"id":"Rotation","label":"Rotation","valueType":"rotor3","value":[1.0,0.0,0.0,0.0]},
 {"id":"RobotId","label":"RobotId","valueType":"integer","value":1},
 {"id":"Graph","label":"Graph","valueType":"agent","value":"hover"}],
 "outputs":[{"id":"flow","label":"flow","valueType":"flow"},
 {"id":"Entity","label":"Entity","valueType":"entity"}]}}]})";
    std::ofstream(folder / "hover.json") << R"({"vastrelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"tick","type":"event/on_tick","position":[0.0,0.0],"inputs":[],"outputs":[
 {"id":"flow","label":"flow","valueType":"flow"},{"id":"Delta","label":"Delta","valueType":"float"}]}},
{"NodeAdd":{"id":"go","type":"robotics/controls/velocity","position":[0.0,0.0],"inputs":[
 {"id":"flow","label":"flow","valueType":"flow"},
 {"id":"Altitude","label":"Altitude","valueType":"float","value":1.0},
 {"id":"YawRate","label":"YawRate","valueType":"float","value":0.0},
 {"id":"VLong","label":"VLong","valueType":"float","value":0.0},
 {"id":"VLat","label":"VLat","valueType":"float","value":0.0}],
 "outputs":[{"id":"flow","label":"flow","valueType":"flow"}]}},
{"ConnectionAdd":{"source":"tick","sourceHandle":"flow","target":"go","targetHandle":"flow"}}]})";
  }
  ~Project() { std::filesystem::remove_all(folder); }
};

// The resident set of the process now, in bytes (the pages it holds, not its peak).
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Heap bytes in use (C++ and Bullet alike go through malloc). Unlike the resident set it is
// exact for every run of a benchmark, which reuses the pages an earlier run freed.
double heap_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// The fastest mean time per step of the runs so far, by (with agents, fleet size), so the
// largest fleet reports how its cost grew from the fleet ten times smaller. The fastest run is
// the one the machine disturbed least: with repetitions, the exponent's "min" compares the two
// fleets' fastest runs.
std::map<std::pair<bool, int>, double>& step_seconds() {
  static std::map<std::pair<bool, int>, double> seconds;
  return seconds;
}

// Builds the headless simulator on the project and runs it until its world graph is up;
// false (the benchmark skipped) when it does not get there.
bool start_simulator(benchmark::State& state, const Project& project, framework::App& app,
                     SimulatorArgs& args) {
  args.headless = true;
  args.path = (project.folder / "main.json").string();
  build_simulator(app, args);
  auto& w = app.world();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(w.resource<framework::State<AppState>>().current == AppState::Simulation &&
           w.contains_resource<vastrel::graph::ExecGraph>())) {
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("the simulator did not reach its simulation state");
      return false;
    }
    app.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void steps(benchmark::State& state, bool with_agents) {
  const int n = static_cast<int>(state.range(0));
  Project project;
  framework::App app;
  SimulatorArgs args;
  if (!start_simulator(state, project, app, args)) return;
  auto& w = app.world();
  const auto& connection = w.resource<vastrel::graph::ExecGraphConnector>();
  const double heap_before = heap_bytes();
  for (int i = 0; i < n; ++i) {
    const btVector3 at = place(i, n);
    const auto id = static_cast<std::uint32_t>(i + 1);
    const Entity v = quad(w, at, id);
    if (!with_agents) continue;
    auto record = vastrel::agent::build_agent(connection, std::nullopt, "hover", v, id, 0);
    if (!record) {
      state.SkipWithError(record.error()->display().c_str());
      return;
    }
    w.insert(v, vastrel::agent::AgentGraph{
                    std::make_unique<vastrel::agent::AgentRecord>(std::move(*record)), id});
  }
  auto run = physics_step(w, args.freq);
  for (int i = 0; i < 256; ++i) run();  // spin up, settle, first ticks
  // Every drone must still fly: a disabled one would be despawned and cost nothing.
  std::size_t flying = 0;
  framework::Query<const drone::crazyflie::CrazyflieController>(w, 0, w.change_tick())
      .each([&](Entity, const drone::crazyflie::CrazyflieController&) { ++flying; });
  if (flying != static_cast<std::size_t>(n)) {
    state.SkipWithError("drones were disabled while settling");
    return;
  }
  // Bytes the fleet holds, its agents with it, once every drone has flown its first steps; the
  // resident set is the whole process's.
  state.counters["heap_bytes_per_drone"] = (heap_bytes() - heap_before) / n;
  state.counters["resident_MiB"] = resident_bytes() / (1024.0 * 1024.0);
  const auto began = std::chrono::steady_clock::now();
  measure_steps(state, run);
  const double per_step =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() /
      static_cast<double>(state.iterations());
  const auto [kept, fresh] = step_seconds().try_emplace({with_agents, n}, per_step);
  if (!fresh) kept->second = std::min(kept->second, per_step);
  // Linear cost in the fleet is an exponent of 1.
  if (const auto smaller = step_seconds().find({with_agents, n / 10});
      n >= 100 && n % 10 == 0 && smaller != step_seconds().end() && smaller->second > 0)
    state.counters["exponent_from_tenth"] = std::log10(per_step / smaller->second);
}

// Agent start-up: N vehicle agents built one after the other on the running simulator, the
// first of its kind making the kind's shared types. Reported in milliseconds for all N.
void BM_AgentStartUp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Project project;
  framework::App app;
  SimulatorArgs args;
  if (!start_simulator(state, project, app, args)) return;
  const auto& connection = app.world().resource<vastrel::graph::ExecGraphConnector>();
  std::uint32_t next_id = 1;
  // The first batch of the process also builds the kind's shared types.
  std::optional<double> first_ms;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    std::vector<vastrel::agent::AgentRecord> records;
    records.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto id = next_id++;
      auto record = vastrel::agent::build_agent(connection, std::nullopt, "hover",
                                                framework::Entity{}, id, 0);
      if (!record) {
        state.SkipWithError(record.error()->display().c_str());
        return;
      }
      records.push_back(std::move(*record));
    }
    if (!first_ms) {
      first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                     .count();
    }
    state.PauseTiming();
    records.clear();
    state.ResumeTiming();
  }
  state.counters["agents"] = static_cast<double>(n);
  state.counters["first_batch_ms"] = first_ms.value_or(0.0);
}

void BM_VehicleAgents(benchmark::State& state) { steps(state, true); }
void BM_DronesWithoutAgents(benchmark::State& state) { steps(state, false); }

// The fleet sizes, and with repetitions, beside the median, the fastest run: on a shared machine
// the one least disturbed by its neighbours.
void fleets(benchmark::internal::Benchmark* b) {
  for (const int n : {1, 10, 100, 1000}) b->Arg(n);
  b->ComputeStatistics("min", [](const std::vector<double>& runs) {
     return *std::min_element(runs.begin(), runs.end());
   })->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_AgentStartUp)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VehicleAgents)->Apply(fleets);
BENCHMARK(BM_DronesWithoutAgents)->Apply(fleets);
