// Runs that replay: the simulator program on the example project (its world graph spawns a
// drone with an agent), a client-spawned quadrotor under position control, a driving and a
// parked ground vehicle, all driven by a lock-step ("sync") client. The same commands at the
// same simulated times must give the same states bit for bit whatever the stride, after
// `session.restart` (also after another spawn history), in a second process and with
// `session.step` by call; the project alone runs free at any speed to the same states; every
// commit is told its time; what the getters report is the state after the physics step; a
// head-on impact disables a ground vehicle, decided by the same force in every process. A URDF
// robot and placed buildings join the world at the simulated time they were spawned, whatever the
// stride or the process. With busy loops on the test's own cores, ground vehicles and a drone
// spawned before the clock runs replay from their first step in two processes started together
// and at other strides, and a crash is decided alike. A goal is armed and reached at the same
// steps at every stride.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "websocket_peers.hpp"

namespace {

using nlohmann::json;
using ws_test::Peer;
using ws_test::Simulator;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kStepUs = 15625;      // 64 steps per second
constexpr std::uint64_t kSampleUs = 250'000;  // states are compared every 16 steps
constexpr std::uint64_t kEndUs = 3'000'000;

// A position parameter.
json at(float x, float y, float z) { return json{{"x", x}, {"y", y}, {"z", z}}; }

// A client of the simulator: calls that must answer data, and lock-step commits.
struct Client {
  std::unique_ptr<Peer> peer;

  json call(const std::string& method, const json& data = nullptr) {
    json answer = peer->call(method, data);
    EXPECT_TRUE(answer.contains("data")) << method << " " << data << ": " << answer;
    return answer.value("data", json());
  }
  json get(const std::string& id, const std::string& what) { return call("object_" + id + "." + what); }
  // The time the simulator tells the "sync" subscriber next.
  std::uint64_t told() {
    auto t = peer->publication("sync", 30s);
    EXPECT_TRUE(t && t->is_number_unsigned()) << "no lock-step time";
    return t && t->is_number_unsigned() ? t->get<std::uint64_t>() : kEndUs;
  }
  std::uint64_t time_us() { return call("session.state")["time_us"].get<std::uint64_t>(); }
  // One step by `session.step`, waiting until the clock shows it.
  void step_by_call() {
    const std::uint64_t before = time_us();
    call("session.step");
    for (int i = 0; i < 2000 && time_us() == before; ++i) std::this_thread::sleep_for(1ms);
  }
};

std::unique_ptr<Simulator> start_project() {
  auto sim = Simulator::start(0, {"--no-script", "examples/fly-to-waypoint/world.json"});
  EXPECT_TRUE(sim) << sim.error();
  return sim ? std::move(*sim) : nullptr;
}

Client connect(Simulator& sim) {
  auto p = Peer::start(sim.url());
  EXPECT_TRUE(p) << p.error();
  return Client{p ? std::move(*p) : nullptr};
}

// The vehicles' states at one time, as the API writes them (shortest 32-bit float forms).
struct Trace {
  std::map<std::uint64_t, json> samples;
  json parked_velocity, parked_acceleration;
  float uav_lowest = 1e9f;
};

// One run of the scenario from time 0: `stride_us` per lock-step commit, or 0 for
// `session.step` by call (with no "sync" subscriber).
Trace scenario(Client& c, std::uint64_t stride_us) {
  Trace run;
  std::uint64_t now = stride_us ? c.told() : c.time_us();
  EXPECT_EQ(now, 0u);
  if (stride_us)
    c.call("session.run", {{"speed", 1000}});
  else
    c.call("session.pause");
  const std::string uav =
      c.call("map.spawn_uav", {{"robot_id", 11}, {"position", at(-3, 2, 0.05f)}}).get<std::string>();
  const std::string ugv =
      c.call("map.spawn_ugv", {{"robot_id", 12}, {"position", at(-3, -3, 0.1f)}}).get<std::string>();
  const std::string parked =
      c.call("map.spawn_ugv", {{"robot_id", 13}, {"position", at(3, -3, 0.1f)}}).get<std::string>();
  c.call("object_" + uav + ".position_control", {{"x", -1}, {"y", 3}, {"z", 1.5}, {"xy", 0.5}});
  c.call("object_" + ugv + ".actuator_control",
         json{0.12, 0.1, 0.12, 0.1, 0, 0, 0, 0, 0, 0, 0, 0});
  std::string project;
  const std::set<std::string> ours{uav, ugv, parked};
  while (now < kEndUs) {
    if (stride_us) {
      c.peer->publish("sync", now + stride_us);
      now = c.told();
    } else {
      c.step_by_call();
      now = c.time_us();
    }
    if (project.empty())
      for (const json& hit : c.call("map.find_all", {{"groups", {"vehicle"}}}))
        if (!ours.contains(hit["entity"].get<std::string>())) project = hit["entity"];
    if (now % kSampleUs != 0) continue;
    json sample;
    for (const auto& [name, id] :
         {std::pair{"uav", uav}, std::pair{"ugv", ugv}, std::pair{"project", project}}) {
      if (id.empty()) continue;
      for (const char* what :
           {"position", "rotation_quat", "linear_velocity", "angular_velocity", "acceleration"})
        sample[name][what] = c.get(id, what);
    }
    sample["parked"] = c.get(parked, "position");
    run.samples[now] = sample;
  }
  run.parked_velocity = c.get(parked, "linear_velocity");
  run.parked_acceleration = c.get(parked, "acceleration");
  EXPECT_FALSE(project.empty()) << "the project's drone never appeared";
  return run;
}

// The states of `run` equal those of `base` at every time both sampled.
void expect_same(const Trace& base, const Trace& run, const std::string& what) {
  std::size_t compared = 0;
  for (const auto& [t, sample] : run.samples) {
    const auto it = base.samples.find(t);
    if (it == base.samples.end()) continue;
    ++compared;
    EXPECT_EQ(sample, it->second) << what << " at t = " << t << " us";
  }
  EXPECT_GE(compared, kEndUs / 1'000'000) << what;
}

// Busy loops on the cores this test runs on, as a batch node's other work would be: the test's
// thread (and so the simulators and clients it starts) is held to two of its cores, and two
// spinning processes share each of them, so the simulator's frames come late and uneven.
class BusyCores {
 public:
  BusyCores() {
    CPU_ZERO(&before_);
    if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE && cores.size() < 2; ++c)
      if (CPU_ISSET(c, &before_)) {
        CPU_SET(c, &chosen);
        cores.push_back(c);
      }
    if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) return;
    pinned_ = true;
    for (const int core : cores)
      for (int i = 0; i < 2; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
          // Gone with the test, however it ends.
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(core, &one);
          sched_setaffinity(0, sizeof one, &one);
          for (;;) __asm__ __volatile__("" ::: "memory");
        }
        if (pid > 0) loops_.push_back(pid);
      }
  }
  ~BusyCores() {
    for (const pid_t pid : loops_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (pinned_) sched_setaffinity(0, sizeof before_, &before_);
  }
  bool busy() const { return pinned_ && !loops_.empty(); }

 private:
  cpu_set_t before_;
  bool pinned_ = false;
  std::vector<pid_t> loops_;
};

// One run on a client of its own (the npm client lives a minute at most), after a restart
// unless `fresh`; `stride_us` 0 steps by call without a "sync" subscriber. With `history`,
// vehicles spawned and removed before the restart leave the world's entity slots in another
// order, so the run's entities get other indices than in a fresh process.
Trace run_on(Simulator& sim, std::uint64_t stride_us, bool fresh, bool history = false) {
  Client c = connect(sim);
  if (!c.peer) return {};
  if (history) {
    std::vector<std::string> spawned;
    for (int i = 0; i < 6; ++i) {
      const json at = {{"x", 10.0f + 2 * i}, {"y", 10.0f}, {"z", 0.1f}};
      spawned.push_back(
          c.call("map.spawn_ugv", {{"robot_id", 40 + i}, {"position", at}}).get<std::string>());
    }
    c.step_by_call();
    for (std::size_t i = 0; i < spawned.size(); i += 2) c.call("object_" + spawned[i] + ".despawn");
    c.step_by_call();
  }
  if (!fresh) c.call("session.restart");
  if (stride_us) c.peer->subscribe("sync");
  return scenario(c, stride_us);
}

TEST(Replay, StridesRestartsAndProcessesAgreeBitForBit) {
  auto sim = start_project();
  ASSERT_TRUE(sim);
  // Fresh, then each stride after a restart.
  const Trace base = run_on(*sim, kStepUs, true);
  ASSERT_GE(base.samples.size(), kEndUs / kSampleUs);
  EXPECT_TRUE(base.samples.rbegin()->second.contains("project"));
  for (const std::uint64_t steps : {4, 16, 64, 1})
    expect_same(base, run_on(*sim, steps * kStepUs, false),
                "stride " + std::to_string(steps) + " after a restart");
  expect_same(base, run_on(*sim, 4 * kStepUs, false, true),
              "stride 4 after a restart with another spawn history");

  // A parked ground vehicle stands still: no velocity, and the accelerometer's specific force
  // is gravity's reaction (9.81 m/s^2 up).
  const auto near = [](const json& v, float x, float y, float z, float tol) {
    return std::abs(v["x"].get<float>() - x) < tol && std::abs(v["y"].get<float>() - y) < tol &&
           std::abs(v["z"].get<float>() - z) < tol;
  };
  EXPECT_TRUE(near(base.parked_velocity, 0, 0, 0, 1e-3f)) << base.parked_velocity;
  EXPECT_TRUE(near(base.parked_acceleration, 0, 0, 9.81f, 0.05f)) << base.parked_acceleration;

  // A second process, with lock-step and with `session.step` by call.
  auto other = start_project();
  ASSERT_TRUE(other);
  expect_same(base, run_on(*other, 16 * kStepUs, true), "stride 16 in a second process");
  expect_same(base, run_on(*other, 0, false), "session.step by call");
}

// The state of the project's own drone (its world graph spawns it) at simulated times.
using ProjectTrace = std::map<std::uint64_t, json>;

// Null until the drone is there; entity names may differ between runs, so none is kept.
json project_state(Client& c) {
  json sample;
  for (const json& hit : c.call("map.find_all", {{"groups", {"vehicle"}}})) {
    const std::string id = hit["entity"];
    json state;
    for (const char* what : {"position", "rotation_quat", "linear_velocity", "angular_velocity"})
      state[what] = c.get(id, what);
    sample.push_back(state);
  }
  return sample;
}

// After a restart, the project alone in lock-step one step at a time: a sample at every step.
ProjectTrace project_by_step(Simulator& sim, std::uint64_t end_us) {
  ProjectTrace run;
  Client c = connect(sim);
  if (!c.peer) return run;
  c.call("session.restart");
  c.peer->subscribe("sync");
  std::uint64_t now = c.told();
  c.call("session.run", {{"speed", 1000}});
  while (now < end_us) {
    c.peer->publish("sync", now + kStepUs);
    now = c.told();
    run[now] = project_state(c);
  }
  return run;
}

// After a restart, the project running free at `speed` (no "sync" subscriber), paused now and
// then to read its state at whatever step the pause came to.
ProjectTrace project_free(Simulator& sim, float speed, std::uint64_t end_us) {
  ProjectTrace run;
  Client c = connect(sim);
  if (!c.peer) return run;
  c.call("session.restart");
  std::uint64_t now = 0;
  const auto pause_us = std::chrono::microseconds(static_cast<long>(end_us / 12 / speed));
  for (int i = 0; i < 40 && now < end_us; ++i) {
    c.call("session.run", {{"speed", speed}});
    std::this_thread::sleep_for(pause_us);
    c.call("session.pause");
    // Settled once the clock stands still between two looks.
    std::uint64_t before = c.time_us();
    for (int k = 0; k < 100; ++k) {
      std::this_thread::sleep_for(20ms);
      now = c.time_us();
      if (now == before) break;
      before = now;
    }
    const json sample = project_state(c);
    if (c.time_us() == now && !sample.is_null()) run[now] = sample;
  }
  return run;
}

TEST(Replay, AProjectRunningFreeAtAnySpeedAgreesWithLockStepBitForBit) {
  constexpr std::uint64_t kFreeEndUs = 2'000'000;
  auto sim = start_project();
  ASSERT_TRUE(sim);
  const ProjectTrace base = project_by_step(*sim, kFreeEndUs);
  ASSERT_GE(base.size(), kFreeEndUs / kStepUs);
  for (const float speed : {1.0f, 8.0f}) {
    const ProjectTrace free = project_free(*sim, speed, kFreeEndUs);
    std::size_t compared = 0;
    for (const auto& [t, sample] : free) {
      // Compared where both runs see the drone: a query in the step that spawns it may not find
      // it yet, and a later state tells apart any difference of when it came.
      const auto it = base.find(t);
      if (it == base.end() || sample.empty() || it->second.empty()) continue;
      ++compared;
      EXPECT_EQ(sample, it->second) << "running free at speed " << speed << ", t = " << t << " us";
    }
    EXPECT_GE(compared, 5u) << "running free at speed " << speed;
  }
}

// Every released step's time reaches the "sync" subscriber once: for commits on steps, and
// for commits between steps (told the first step at or past them), through the project's own
// spawn and set-up.
TEST(Replay, EveryLockStepCommitIsToldItsTimeOnce) {
  auto sim = start_project();
  ASSERT_TRUE(sim);
  for (const std::uint64_t stride_us : {kStepUs, 3 * kStepUs, 10'000ul}) {
    Client c = connect(*sim);
    ASSERT_TRUE(c.peer);
    c.call("session.restart");
    c.peer->subscribe("sync");
    std::uint64_t now = c.told();
    EXPECT_EQ(now, 0u);
    c.call("session.run", {{"speed", 1000}});
    std::size_t commits = 0;
    std::uint64_t commit = 0;
    while (commit < 2'500'000 && !::testing::Test::HasFailure()) {
      commit += stride_us;
      // A commit at or below the time told holds the clock and is answered by nothing: a client
      // commits beyond it.
      if (commit <= now) {
        if (commits % 16 == 0) {
          c.peer->publish("sync", commit);
          EXPECT_FALSE(c.peer->publication("sync", 50ms)) << "commit " << commit << " us answered";
        }
        continue;
      }
      c.peer->publish("sync", commit);
      ++commits;
      const std::uint64_t told = c.told();
      // The first whole step at or past the commit.
      const std::uint64_t expected = (commit + kStepUs - 1) / kStepUs * kStepUs;
      EXPECT_EQ(told, expected) << "commit " << commits << " at " << commit << " us";
      now = told;
    }
    EXPECT_GE(commits, 2'500'000 / (2 * std::max(stride_us, kStepUs))) << "stride " << stride_us;
    // Nothing told twice.
    EXPECT_FALSE(c.peer->publication("sync", 300ms)) << "stride " << stride_us;
  }
}

// A ground vehicle driven to `speed` m/s, then set down with its front `run_up` m before a
// building's wall and left to run into it (pushing on at `push` per wheel). Answers whether it
// is gone (disabled).
bool disabled_by_impact(Client& c, float speed, float push, float run_up) {
  // From time 0, paused: steps taken while the clock ran free would depend on the machine's load.
  c.call("session.restart");
  c.call("session.pause");
  const std::string building =
      c.call("map.spawn", {{"mesh", "buildings/building1.glb"}, {"position", at(0, 0, 0)}})
          .get<std::string>();
  const std::string ugv =
      c.call("map.spawn_ugv", {{"robot_id", 7}, {"position", at(-40, 0, 0.1f)}}).get<std::string>();
  const auto step = [&] { c.step_by_call(); };
  json box = c.peer->call("object_" + building + ".compute_aabb", nullptr);
  for (int i = 0; i < 200 && !box.contains("data"); ++i) {
    step();
    box = c.peer->call("object_" + building + ".compute_aabb", nullptr);
  }
  EXPECT_TRUE(box.contains("data")) << box;
  // The box may be there before the first step or after it, as the load ends in real time: the
  // drive begins at the same simulated time either way.
  while (c.time_us() < 2 * kStepUs) step();
  const float wall = box["data"]["min"]["x"].get<float>();
  c.call("object_" + ugv + ".actuator_control", json{0.5, 0.5, 0.5, 0.5, 0, 0, 0, 0, 0, 0, 0, 0});
  float v = 0;
  for (int i = 0; i < 640 && v < speed; ++i) {
    step();
    v = c.get(ugv, "linear_velocity")["x"].get<float>();
  }
  EXPECT_GE(v, speed) << "the ground vehicle never reached its speed";
  c.call("object_" + ugv + ".actuator_control", json{push, push, push, push, 0, 0, 0, 0, 0, 0, 0, 0});
  const json p = c.get(ugv, "position");
  // Its front is 0.25 m ahead of its centre.
  c.call("object_" + ugv + ".set_position", at(wall - 0.25f - run_up, p["y"], p["z"]));
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    step();
    gone = !c.peer->call("object_" + ugv + ".position", nullptr).contains("data");
  }
  if (!gone) c.call("object_" + ugv + ".despawn");
  c.call("object_" + building + ".despawn");
  return gone;
}

TEST(Replay, AHeadOnImpactDisablesAGroundVehicleAndAGentlePushDoesNot) {
  auto sim = Simulator::start();
  ASSERT_TRUE(sim) << sim.error();
  Client c = connect(**sim);
  ASSERT_TRUE(c.peer);
  // Where within a step the vehicle meets the wall decides how much of the stop the solver's
  // contact impulses show; these run-ups meet it at different points of the step.
  for (const float run_up : {0.5f, 1.0f, 2.0f}) {
    EXPECT_TRUE(disabled_by_impact(c, 9.0f, 0.25f, run_up))
        << "a head-on impact at 9 m/s after a run-up of " << run_up << " m";
  }
  EXPECT_EQ((*sim)->count_log("drone id=7 disabled, reason: crash, force="), 3u);
  EXPECT_FALSE(disabled_by_impact(c, 1.0f, 0.1f, 2.0f)) << "a push at 1 m/s";
  EXPECT_EQ((*sim)->count_log("reason: overspeed"), 0u) << "gone for another reason than its crash";
}

// The force of the one crash in `sim`'s log, as written there ("229.53128"): read back one
// character at a time, since the log is seen only through searches for a text.
std::string logged_crash_force(Simulator& sim, const std::string& head = "reason: crash, force=") {
  std::string force;
  if (!sim.wait_log(head)) return force;
  for (bool longer = true; longer;) {
    longer = false;
    for (const char c : std::string_view("0123456789.-+e")) {
      if (!sim.wait_log(head + force + c, 0ms)) continue;
      force += c;
      longer = true;
      break;
    }
  }
  return force;
}

// The force that decides a crash is the same in every process: the same head-on impact in two
// fresh processes is logged with the same force to the last digit, so a limit near it decides
// alike in both.
TEST(Replay, ACrashIsDecidedByTheSameForceInEveryProcess) {
  std::vector<std::string> forces;
  for (int i = 0; i < 2; ++i) {
    auto sim = Simulator::start();
    ASSERT_TRUE(sim) << sim.error();
    Client c = connect(**sim);
    ASSERT_TRUE(c.peer);
    EXPECT_TRUE(disabled_by_impact(c, 9.0f, 0.25f, 1.0f)) << "process " << i;
    forces.push_back(logged_crash_force(**sim));
    EXPECT_EQ((*sim)->count_log("reason: crash, force="), 1u) << "process " << i;
  }
  ASSERT_FALSE(forces[0].empty());
  ASSERT_FALSE(forces[1].empty());
  // The same to the last digit in an optimised build; under the sanitizers the solver's last
  // bit can round apart (one float step seen), far below the tenths the contacts' order moved.
  const float a = std::stof(forces[0]), b = std::stof(forces[1]);
  EXPECT_NEAR(a, b, 1e-6f * std::abs(a) + 1e-4f) << forces[0] << " and " << forces[1];
}

// A lock-step client told time 0: after a restart unless `fresh`.
Client lock_step_client(Simulator& sim, bool fresh) {
  Client c = connect(sim);
  if (!c.peer) return c;
  if (!fresh) c.call("session.restart");
  c.peer->subscribe("sync");
  EXPECT_EQ(c.told(), 0u);
  return c;
}

// Two ground vehicles and a drone from time 0 in lock-step, `stride_us` per commit, spawned and
// then the clock run at `speed` (speed 1 paces the steps of a commit in real time, over many
// frames): one ground vehicle driven in a curve, one parked, the drone under position control.
// Their states after every step told. A fresh process's vehicles join the physics world in
// their first step, those spawned during a restart's set-up before it.
using VehicleTrace = std::map<std::uint64_t, json>;
VehicleTrace ground_vehicles(Simulator& sim, std::uint64_t stride_us, bool fresh, float speed) {
  constexpr std::uint64_t kDriveEndUs = 1'500'000;
  VehicleTrace run;
  Client c = lock_step_client(sim, fresh);
  if (!c.peer) return run;
  std::uint64_t now = 0;
  const std::string driven =
      c.call("map.spawn_ugv", {{"robot_id", 31}, {"position", at(0, 0, 0.1f)}}).get<std::string>();
  const std::string parked =
      c.call("map.spawn_ugv", {{"robot_id", 32}, {"position", at(4, 0, 0.1f)}}).get<std::string>();
  const std::string uav =
      c.call("map.spawn_uav", {{"robot_id", 33}, {"position", at(-3, 2, 0.05f)}}).get<std::string>();
  c.call("object_" + driven + ".actuator_control",
         json{0.12, 0.1, 0.12, 0.1, 0, 0, 0, 0, 0, 0, 0, 0});
  c.call("object_" + uav + ".position_control", {{"x", -1}, {"y", 3}, {"z", 1.5}, {"xy", 0.5}});
  c.call("session.run", {{"speed", speed}});
  while (now < kDriveEndUs && !::testing::Test::HasFailure()) {
    c.peer->publish("sync", now + stride_us);
    now = c.told();
    json sample;
    for (const auto& [name, id] :
         {std::pair{"driven", driven}, std::pair{"parked", parked}, std::pair{"uav", uav}})
      for (const char* what : {"position", "rotation_quat", "linear_velocity"})
        sample[name][what] = c.get(id, what);
    run[now] = sample;
  }
  return run;
}

// After a restart, a ground vehicle set down 10 m before a building's wall and driven into it
// from rest with the clock running free at 30 times real time, started before the building and
// the vehicle are spawned or after; true once the vehicle is disabled.
bool free_running_crash(Simulator& sim, bool run_first) {
  Client c = connect(sim);
  if (!c.peer) return false;
  c.call("session.restart");
  if (run_first) c.call("session.run", {{"speed", 30}});
  const std::string building =
      c.call("map.spawn", {{"mesh", "buildings/building1.glb"}, {"position", at(0, 0, 0)}})
          .get<std::string>();
  // The wall's face is at x = -6.2183; the vehicle's front is 0.25 m ahead of its centre.
  const std::string ugv =
      c.call("map.spawn_ugv", {{"robot_id", 8}, {"position", at(-16.4683f, 0, 0.1f)}})
          .get<std::string>();
  c.call("object_" + ugv + ".actuator_control", json{0.5, 0.5, 0.5, 0.5, 0, 0, 0, 0, 0, 0, 0, 0});
  if (!run_first) c.call("session.run", {{"speed", 30}});
  bool gone = false;
  for (int i = 0; i < 500 && !gone && c.time_us() < 10'000'000; ++i) {
    std::this_thread::sleep_for(20ms);
    gone = !c.peer->call("object_" + ugv + ".position", nullptr).contains("data");
  }
  c.call("session.pause");
  if (!gone) c.call("object_" + ugv + ".despawn");
  c.call("object_" + building + ".despawn");
  return gone;
}

// The same commands give the same ground-vehicle states bit for bit on a loaded machine: in
// two processes started together, and at other strides after a restart, from the first step
// on; and a head-on impact is decided by the same force in both, stepped by call or with the
// clock running free.
TEST(Replay, GroundVehiclesReplayBitForBitOnABusyMachine) {
  BusyCores load;
  ASSERT_TRUE(load.busy());
  std::unique_ptr<Simulator> sims[2];
  for (auto& sim : sims) {
    auto started = Simulator::start();
    ASSERT_TRUE(started) << started.error();
    sim = std::move(*started);
  }
  VehicleTrace base;
  std::thread first([&] { base = ground_vehicles(*sims[0], kStepUs, true, 1); });
  VehicleTrace other = ground_vehicles(*sims[1], kStepUs, true, 1);
  first.join();
  ASSERT_GE(base.size(), 64u);
  const auto compare = [&](const VehicleTrace& run, const std::string& what) {
    std::size_t compared = 0;
    for (const auto& [t, sample] : run) {
      const auto it = base.find(t);
      if (it == base.end()) continue;
      ++compared;
      // The first differing step only: the rest follow from it.
      if (sample != it->second) {
        ADD_FAILURE() << what << " differs from t = " << t << " us: " << sample << " against "
                      << it->second;
        return;
      }
    }
    EXPECT_GE(compared, 5u) << what;
  };
  compare(other, "a second process started together");
  // After a restart, each process at another stride, paced in real time or not.
  struct Case {
    int process;
    std::uint64_t steps;
    float speed;
  };
  for (const Case& c : {Case{0, 3, 1}, Case{1, 16, 1000}})
    compare(ground_vehicles(*sims[c.process], c.steps * kStepUs, false, c.speed),
            "stride " + std::to_string(c.steps) + " at speed " + std::to_string(c.speed));
  // The crash in both processes at once, each after its own history.
  bool gone[2] = {};
  std::thread crash([&] {
    Client c = connect(*sims[0]);
    if (c.peer) gone[0] = disabled_by_impact(c, 9.0f, 0.25f, 1.0f);
  });
  {
    Client c = connect(*sims[1]);
    if (c.peer) gone[1] = disabled_by_impact(c, 9.0f, 0.25f, 1.0f);
  }
  crash.join();
  EXPECT_TRUE(gone[0] && gone[1]) << gone[0] << gone[1];
  const std::string forces[2] = {logged_crash_force(*sims[0]), logged_crash_force(*sims[1])};
  EXPECT_FALSE(forces[0].empty());
  EXPECT_EQ(forces[0], forces[1]);

  // With the clock running free, started before the spawns in one process and after them in
  // the other, both at once after a restart: the same crash.
  bool free_gone[2] = {};
  std::thread free_crash([&] { free_gone[0] = free_running_crash(*sims[0], true); });
  free_gone[1] = free_running_crash(*sims[1], false);
  free_crash.join();
  EXPECT_TRUE(free_gone[0] && free_gone[1]) << free_gone[0] << free_gone[1];
  const std::string head = "drone id=8 disabled, reason: crash, force=";
  const std::string free_forces[2] = {logged_crash_force(*sims[0], head),
                                      logged_crash_force(*sims[1], head)};
  EXPECT_FALSE(free_forces[0].empty());
  EXPECT_EQ(free_forces[0], free_forces[1]);
}

// A ground vehicle driven through a goal in its lane from time 0 in lock-step, `stride_us` per
// commit at `speed`; the goal is placed with the first commit sent right behind it, as a client
// that does not wait for the answer would. After every step told: how many goals are armed (the
// ids differ between runs) and where the vehicle is.
VehicleTrace goal_drive(Simulator& sim, std::uint64_t stride_us, bool fresh, float speed) {
  constexpr std::uint64_t kDriveEndUs = 2'000'000;
  VehicleTrace run;
  Client c = lock_step_client(sim, fresh);
  if (!c.peer) return run;
  std::uint64_t now = 0;
  const std::string ugv =
      c.call("map.spawn_ugv", {{"robot_id", 41}, {"position", at(0, 0, 0.1f)}}).get<std::string>();
  c.call("object_" + ugv + ".actuator_control", json{0.2, 0.2, 0.2, 0.2, 0, 0, 0, 0, 0, 0, 0, 0});
  c.call("session.run", {{"speed", speed}});
  c.peer->send({{"op", "rpc"},
                {"method", "map.spawn_goal"},
                {"tag", 9100},
                {"data", {{"position", at(2.5f, 0, 0)}}}});
  c.peer->publish("sync", now + stride_us);
  const auto placed = c.peer->wait_for(
      [](const json& e) { return e.value("event", "") == "rpc" && e.value("tag", 0) == 9100; });
  EXPECT_TRUE(placed && (*placed)["data"].is_string()) << "map.spawn_goal";
  while (!::testing::Test::HasFailure()) {
    now = c.told();
    run[now] = {{"armed", c.call("map.find_all", {{"groups", {"goal"}}}).size()},
                {"ugv", c.get(ugv, "position")}};
    if (now >= kDriveEndUs) break;
    c.peer->publish("sync", now + stride_us);
  }
  return run;
}

// A goal is armed from the step after it was placed and reached at the step a body enters it,
// whatever the stride and however many steps a frame takes: a fresh process (the flag model
// still loading) and restarts at other strides see the trigger armed and gone at the same
// steps, and the vehicle drives on through it alike.
TEST(Replay, AGoalIsArmedAndReachedAtTheSameStepsAtEveryStride) {
  auto sim = Simulator::start();
  ASSERT_TRUE(sim) << sim.error();
  const VehicleTrace base = goal_drive(**sim, kStepUs, true, 1000);
  ASSERT_GE(base.size(), 90u);
  // Armed from the first step until the vehicle reaches it, gone from then on.
  std::size_t armed_steps = 0;
  bool reached = false;
  for (const auto& [t, sample] : base) {
    const bool armed = sample["armed"] == 1;
    if (!armed) reached = true;
    EXPECT_EQ(armed, !reached) << "armed, then gone for good: t = " << t << " us: " << sample;
    armed_steps += armed ? 1 : 0;
  }
  EXPECT_TRUE(reached) << "the goal was never reached";
  EXPECT_GE(armed_steps, 10u);
  EXPECT_GT(base.rbegin()->second["ugv"]["x"].get<float>(), 2.5f) << "stopped at the goal";
  struct Case {
    std::uint64_t steps;
    float speed;
  };
  for (const Case& k : {Case{16, 1000}, Case{3, 1}}) {
    const std::string what =
        "stride " + std::to_string(k.steps) + " at speed " + std::to_string(k.speed);
    std::size_t compared = 0;
    for (const auto& [t, sample] : goal_drive(**sim, k.steps * kStepUs, false, k.speed)) {
      const auto it = base.find(t);
      if (it == base.end()) continue;
      ++compared;
      EXPECT_EQ(sample, it->second) << what << ", t = " << t << " us";
    }
    EXPECT_GE(compared, 5u) << what;
  }
}

// The simulator in a scratch folder holding a copy of the assets with the URDF fixture robot
// beside them, so that `map.spawn_urdf` finds it below the asset folder.
struct RobotSim {
  fs::path dir;
  std::unique_ptr<Simulator> program;
  static std::unique_ptr<RobotSim> start() {
    char pattern[] = "/tmp/vastrel-replay-XXXXXX";
    if (!mkdtemp(pattern)) {
      ADD_FAILURE() << "mkdtemp failed";
      return nullptr;
    }
    auto sim = std::make_unique<RobotSim>();
    sim->dir = pattern;
    std::error_code ec;
    fs::copy(fs::path(VSR_SOURCE_DIR) / "assets", sim->dir / "assets", fs::copy_options::recursive,
             ec);
    if (!ec)
      fs::copy(fs::path(VSR_SOURCE_DIR) / "src/tests/fixtures/urdf", sim->dir / "assets/urdf",
               fs::copy_options::recursive, ec);
    // A scene file that does not load.
    if (!ec) std::ofstream(sim->dir / "assets/broken.glb") << "glTF but not really";
    EXPECT_FALSE(ec) << "copying the assets: " << ec.message();
    auto program = Simulator::start(0, {"--no-script"}, sim->dir);
    EXPECT_TRUE(program) << program.error();
    if (ec || !program) return nullptr;
    sim->program = std::move(*program);
    return sim;
  }
  ~RobotSim() {
    program.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// In lock-step from time 0 (fresh, or after a restart): a drone dropped at 0 with its motors
// off, then at 1 s, between commits of any stride, a roof placed under it (it crashes on the
// roof, or falls past it when the roof comes late) and a URDF robot above a second building
// placed with it; the robot is driven from 2 s. Actuator values sent while it may
// still be loading are refused with one of the two answers, and never taken. An object whose
// file does not load is placed with them: it is reported, and the clock goes on.
Trace robot_scenario(RobotSim& sim, std::uint64_t stride_us, bool fresh) {
  Trace run;
  Client c = connect(*sim.program);
  if (!c.peer) return run;
  if (!fresh) c.call("session.restart");
  c.peer->subscribe("sync");
  std::uint64_t now = c.told();
  EXPECT_EQ(now, 0u);
  // As fast as the commits allow: a commit's steps all run in the frame it arrives in.
  c.call("session.run", {{"speed", 1e6}});
  const std::string uav =
      c.call("map.spawn_uav", {{"robot_id", 21}, {"position", at(0, 0, 30)}}).get<std::string>();
  c.call("object_" + uav + ".actuator_control", json{0, 0, 0, 0});
  std::string robot;
  while (now < kEndUs) {
    if (now == 1'000'000) {
      // Sent with the next commit right behind them, as a client that does not wait for the
      // answers would: set-up that takes frames must not let that commit's steps go by.
      const json urdf = {{"robot_id", 22},
                         {"position", at(20, 0, 21)},
                         {"urdf_path", "urdf/diff_drive.urdf"},
                         {"mesh_dir", "urdf/meshes"}};
      const std::vector<std::pair<std::string, json>> calls = {
          {"map.spawn", {{"mesh", "buildings/building1.glb"}, {"position", at(0, 0, 0)}}},
          {"map.spawn", {{"mesh", "buildings/building1.glb"}, {"position", at(20, 0, 0)}}},
          {"map.spawn_urdf", urdf},
          {"map.spawn", {{"mesh", "broken.glb"}, {"position", at(5, 5, 0)}}}};
      for (std::size_t i = 0; i < calls.size(); ++i)
        c.peer->send({{"op", "rpc"},
                      {"method", calls[i].first},
                      {"tag", 9000 + int(i)},
                      {"data", calls[i].second}});
      c.peer->publish("sync", now + stride_us);
      for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto answer = c.peer->wait_for([&](const json& e) {
          return e.value("event", "") == "rpc" && e.value("tag", 0) == 9000 + int(i);
        });
        EXPECT_TRUE(answer && (*answer)["data"].is_string()) << calls[i].first;
        if (answer && i == 2) robot = (*answer)["data"].get<std::string>();
      }
      for (const json& values : {json::array(), json{1, 1, 1}}) {
        const json answer = c.peer->call("object_" + robot + ".actuator_control", values);
        const std::string message = answer.value("message", "");
        EXPECT_TRUE(message.find("vehicle is still loading") != std::string::npos ||
                    message.find("expected 2 actuator values, got " +
                                 std::to_string(values.size())) != std::string::npos)
            << values << ": " << answer;
      }
    } else {
      if (now == 2'000'000) c.call("object_" + robot + ".actuator_control", json{4, 2});
      c.peer->publish("sync", now + stride_us);
    }
    now = c.told();
    if (now % kSampleUs != 0) continue;
    json sample;
    for (const char* what : {"position", "rotation_quat"}) {
      // The drone is gone once it has crashed (its limit is 2 N).
      const json answer = c.peer->call("object_" + uav + "." + what, nullptr);
      sample["uav"][what] = answer.value("data", json("gone"));
      if (!robot.empty()) sample["robot"][what] = c.get(robot, what);
    }
    if (sample["uav"]["position"].is_object())
      run.uav_lowest = std::min(run.uav_lowest, sample["uav"]["position"]["z"].get<float>());
    run.samples[now] = sample;
  }
  const json errors = c.call("session.state").value("errors", json::array());
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const json& e) {
    return e.get<std::string>().find("broken.glb") != std::string::npos;
  })) << errors;
  return run;
}

TEST(Replay, ARobotAndPlacedObjectsSpawnedBetweenCommitsReplayBitForBit) {
  auto sim = RobotSim::start();
  ASSERT_TRUE(sim);
  const Trace base = robot_scenario(*sim, kStepUs, true);
  ASSERT_TRUE(base.samples.contains(kEndUs));
  const json& end = base.samples.at(kEndUs);
  // The drone crashed on the first roof (19.5 m at its top); the robot rests on the second.
  EXPECT_EQ(end["uav"]["position"], "gone") << end;
  EXPECT_GT(base.uav_lowest, 17.5f);
  EXPECT_GT(end["robot"]["position"]["z"].get<float>(), 17.5f) << end;
  EXPECT_LT(end["robot"]["position"]["z"].get<float>(), 20.5f) << end;
  expect_same(base, robot_scenario(*sim, 64 * kStepUs, false), "stride 64 after a restart");
  auto other = RobotSim::start();
  ASSERT_TRUE(other);
  expect_same(base, robot_scenario(*other, 64 * kStepUs, true), "stride 64 in a second process");
}

}  // namespace
