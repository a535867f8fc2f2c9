// A fleet in the headless simulator program, end to end: N quadrotors spawned by the project's
// world graph at start on a grid 1.5 m apart at 1 m, each with its "hover" agent (zero velocity
// at 1 m on every tick) or without one, stepped in lock-step over the WebSocket API by one "sync"
// subscriber. An iteration is one simulated second (64 steps of 1/64 s), committed one step at a
// time or all at once; the figures are wall time per step, times real time, the simulator's CPU
// time per step and, for the larger fleet, the exponent of the cost from the fleet ten times
// smaller. One simulator per fleet, started on 127.0.0.1 and a free port and stopped when the
// next fleet starts.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <set>
#include <sstream>
#include <tuple>

#include "sim_process.hpp"

namespace {

namespace cp = centrifugo_protocol;
using namespace std::chrono_literals;
using sim_process::await;

constexpr std::uint64_t kStepUs = 15625;  // 64 steps per second of simulated time
constexpr int kStepsPerIteration = 64;
constexpr int kSettleSteps = 256;                // rotors start at rest: settled after some 3.3 s
constexpr std::int64_t kFullSpeed = 1000000000;  // times real time: only the commits hold it
constexpr double kSpacing = 1.5;
constexpr double kTolerance = 0.1;  // metres from its place that still count as hovering

cp::Json pin(const char* name, const char* type) {
  return {{"id", name}, {"label", name}, {"valueType", type}};
}
cp::Json pin(const char* name, const char* type, cp::Json value) {
  cp::Json p = pin(name, type);
  p["value"] = std::move(value);
  return p;
}
cp::Json node(const std::string& id, const char* type, cp::Json inputs, cp::Json outputs) {
  return {{"NodeAdd",
           {{"id", id},
            {"type", type},
            {"position", {0.0, 0.0}},
            {"inputs", std::move(inputs)},
            {"outputs", std::move(outputs)}}}};
}
cp::Json edge(const std::string& from, const std::string& to) {
  return {{"ConnectionAdd",
           {{"source", from}, {"sourceHandle", "flow"}, {"target", to}, {"targetHandle", "flow"}}}};
}
cp::Json graph(cp::Json operations) {
  return {{"vastrelVersion", "0.6.0"}, {"operations", std::move(operations)}};
}

int side(int n) { return static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n)))); }

// A project folder: the world graph spawns the whole fleet from its start event, one spawn node
// after the other, and the drones' "hover" graph commands zero velocity at 1 m on every tick.
struct Project {
  std::filesystem::path folder;
  Project(int n, bool with_agents)
      : folder(std::filesystem::temp_directory_path() /
               ("vastrel_headless_fleet_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder);
    cp::Json ops = cp::Json::array();
    ops.push_back(node("start", "event/on_start", cp::Json::array(), {pin("flow", "flow")}));
    std::string before = "start";
    for (int i = 0; i < n; ++i) {
      const std::string id = "spawn" + std::to_string(i);
      const cp::Json at = {(i % side(n)) * kSpacing, (i / side(n)) * kSpacing, 1.0};
      ops.push_back(node(id, "world/entity/spawn_drone",
                         {pin("flow", "flow"), pin("Position", "vec3", at),
                          pin("Rotation", "rotor3", {1.0, 0.0, 0.0, 0.0}),
                          pin("RobotId", "integer", i + 1),
                          pin("Graph", "agent", with_agents ? cp::Json("hover") : cp::Json())},
                         {pin("flow", "flow"), pin("Entity", "entity")}));
      ops.push_back(edge(before, id));
      before = id;
    }
    std::ofstream(folder / "main.json") << graph(std::move(ops)).dump();
    std::ofstream(folder / "hover.json")
        << graph({node("tick", "event/on_tick", cp::Json::array(),
                       {pin("flow", "flow"), pin("Delta", "float")}),
                  node("go", "robotics/controls/velocity",
                       {pin("flow", "flow"), pin("Altitude", "float", 1.0),
                        pin("YawRate", "float", 0.0), pin("VLong", "float", 0.0),
                        pin("VLat", "float", 0.0)},
                       {pin("flow", "flow")}),
                  edge("tick", "go")})
               .dump();
  }
  ~Project() { std::filesystem::remove_all(folder); }
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;
  std::string main() const { return (folder / "main.json").string(); }
};

// The simulator on one fleet, with its "sync" subscriber. The subscriber's handler commits the
// next stride itself as soon as it is told the time, until the goal of the current advance.
struct Fleet {
  int n;
  bool with_agents;
  Project project;
  sim_process::SimProcess sim;
  std::string error;
  double resident_mib = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool told_once = false;
  std::uint64_t told = 0, goal = 0, stride_us = kStepUs;
  std::shared_ptr<cp::Subscription> sync;

  Fleet(int drones, bool agents)
      : n(drones),
        with_agents(agents),
        project(drones, agents),
        sim({"--headless", "--no-script", "--port", "0", project.main()}) {
    if (!sim.error.empty()) {
      error = sim.error;
      return;
    }
    sync = sim.client->new_subscription("sync");
    sync->set_on_publication([this](const cp::Json& data) {
      std::unique_lock lock(mu);
      told = data.get<std::uint64_t>();
      told_once = true;
      if (told < goal) {
        const std::uint64_t next = std::min(told + stride_us, goal);
        lock.unlock();
        sim.client->publish("sync", std::to_string(next));
        return;
      }
      lock.unlock();
      cv.notify_one();
    });
    sync->subscribe();
    if (!await(mu, cv, [&] { return told_once; }, 10s)) {
      error = "the simulator did not tell the lock-step time";
      return;
    }
    if (!sim.call("session.run", cp::Json{{"speed", kFullSpeed}})) {
      error = "session.run failed";
      return;
    }
    // Loading the vehicles and starting their agents holds the first steps.
    if (!advance(kSettleSteps, kSettleSteps, 300s)) {
      error = "the fleet did not fly its first steps";
      return;
    }
    error = check_hovering();
    resident_mib = resident_bytes() / (1024.0 * 1024.0);
  }
  ~Fleet() {
    if (sync) sync->set_on_publication([](const cp::Json&) {});
  }

  // `steps` steps from the time last told, committed `per_commit` at a time; false on a stall.
  bool advance(int steps, int per_commit, std::chrono::steady_clock::duration timeout) {
    std::uint64_t next = 0;
    {
      std::lock_guard lock(mu);
      goal = told + static_cast<std::uint64_t>(steps) * kStepUs;
      stride_us = static_cast<std::uint64_t>(per_commit) * kStepUs;
      next = std::min(told + stride_us, goal);
    }
    sim.client->publish("sync", std::to_string(next));
    return await(mu, cv, [&] { return told >= goal; }, timeout);
  }

  // Every drone of the fleet is still there and within kTolerance of its place at 1 m
  // (a disabled or fallen drone would cost nothing); the reason when not.
  std::string check_hovering() {
    auto found = sim.call("map.find_all", cp::Json{{"groups", {"vehicle"}}});
    if (!found) return "map.find_all failed: " + found.error().message;
    std::set<std::string> vehicles;
    for (const auto& hit : *found) vehicles.insert(hit["entity"].get<std::string>());
    if (vehicles.size() != static_cast<std::size_t>(n))
      return std::to_string(vehicles.size()) + " of " + std::to_string(n) + " drones are left";
    // All reads in flight at once: each waits for a frame of the simulator.
    std::mutex reads_mu;
    std::condition_variable reads_cv;
    std::vector<cp::Result<cp::Json>> positions;
    for (const auto& id : vehicles) {
      sim.client->rpc("object_" + id + ".position", nullptr, [&](cp::Result<cp::Json> r) {
        {
          std::lock_guard lock(reads_mu);
          positions.push_back(std::move(r));
        }
        reads_cv.notify_one();
      });
    }
    if (!await(reads_mu, reads_cv, [&] { return positions.size() == vehicles.size(); }, 60s))
      return "object positions were not answered";
    std::size_t away = 0;
    for (const auto& at : positions) {
      if (!at) return "object position failed: " + at.error().message;
      const double x = (*at)["x"].get<double>(), y = (*at)["y"].get<double>(),
                   z = (*at)["z"].get<double>();
      const double dx = x - std::round(x / kSpacing) * kSpacing,
                   dy = y - std::round(y / kSpacing) * kSpacing;
      if (!(std::hypot(dx, dy) < kTolerance && std::abs(z - 1.0) < kTolerance)) ++away;
    }
    return away == 0 ? "" : std::to_string(away) + " drones do not hover in their place";
  }

  // CPU seconds the simulator has used, all its threads: against the wall time it tells how
  // much of a step was its own work rather than waiting or sharing its CPU.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(sim.pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces, closed by the last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stod(field);
      if (i == 15) system = std::stod(field);
    }
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // The simulator's resident set, in bytes.
  double resident_bytes() const {
    std::ifstream statm("/proc/" + std::to_string(sim.pid) + "/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  }
};

// The running fleet; a benchmark on another fleet stops it before it starts its own.
Fleet& fleet(int n, bool with_agents) {
  static std::unique_ptr<Fleet> current;
  if (!current || current->n != n || current->with_agents != with_agents) {
    current.reset();
    current = std::make_unique<Fleet>(n, with_agents);
    // Registered anew after each start, when the statics that the clients so far made (their
    // logger among them) exist, so the fleet stops before those go.
    std::atexit([] { current.reset(); });
  }
  return *current;
}

// The fastest wall seconds per step of the runs so far, by (with agents, steps per commit,
// fleet size): with repetitions, the exponent's "min" compares the two fleets' fastest runs, the
// ones the machine disturbed least.
std::map<std::tuple<bool, int, int>, double>& step_seconds() {
  static std::map<std::tuple<bool, int, int>, double> seconds;
  return seconds;
}

void steps(benchmark::State& state, bool with_agents) {
  const int n = static_cast<int>(state.range(0));
  const int per_commit = static_cast<int>(state.range(1));
  Fleet& f = fleet(n, with_agents);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const double cpu_before = f.cpu_seconds();
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!f.advance(kStepsPerIteration, per_commit, 60s)) {
      state.SkipWithError("lock-step stalled");
      return;
    }
  }
  const double steps_run = static_cast<double>(state.iterations() * kStepsPerIteration);
  const double per_step =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / steps_run;
  state.counters["us_per_step"] = per_step * 1e6;
  state.counters["sim_cpu_us_per_step"] = (f.cpu_seconds() - cpu_before) * 1e6 / steps_run;
  state.counters["times_real_time"] = static_cast<double>(kStepUs) * 1e-6 / per_step;
  state.counters["resident_MiB"] = f.resident_mib;
  const auto [kept, fresh] = step_seconds().try_emplace({with_agents, per_commit, n}, per_step);
  if (!fresh) kept->second = std::min(kept->second, per_step);
  // Linear cost in the fleet is an exponent of 1.
  if (const auto smaller = step_seconds().find({with_agents, per_commit, n / 10});
      n >= 100 && n % 10 == 0 && smaller != step_seconds().end() && smaller->second > 0)
    state.counters["exponent_from_tenth"] = std::log10(per_step / smaller->second);
}

void BM_VehicleAgents(benchmark::State& state) { steps(state, true); }
void BM_DronesWithoutAgents(benchmark::State& state) { steps(state, false); }

// Both strides on one fleet before the next fleet starts; the smaller fleet first.
void fleets(benchmark::internal::Benchmark* b) {
  b->ArgNames({"drones", "steps_per_commit"});
  for (const int n : {100, 1000})
    for (const int per_commit : {1, kStepsPerIteration}) b->Args({n, per_commit});
  b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
  // With repetitions, beside the median, the fastest run.
  b->ComputeStatistics("min", [](const std::vector<double>& runs) {
    return *std::min_element(runs.begin(), runs.end());
  });
}

}  // namespace

BENCHMARK(BM_VehicleAgents)->Apply(fleets);
BENCHMARK(BM_DronesWithoutAgents)->Apply(fleets);
