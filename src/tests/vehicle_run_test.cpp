// Vehicles in a running headless simulator, driven through its world script and script calls:
// a drone commanded right after its spawn takes off along its command without turning, an idle
// ground vehicle stays where it settled, the digit keys turn a followed URDF robot's joints, a
// URDF robot whose description cannot be read is refused at the call (or reported, if it got
// that far), one still loading refuses actuator values, and robots and placed objects join the
// physics world at the simulated time they were spawned.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/lib.hpp"
#include "app_view.hpp"
#include "frontends/lua/lua_plugin.hpp"
#include "interface/editor/editor.hpp"
#include "platform/error/error.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/records/object_id.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "vehicles/drone/commands.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/plugin.hpp"
#include "vehicles/drone/spy_drone.hpp"
#include "vehicles/drone/vehicle.hpp"
#include "vehicles/urdf/robot.hpp"
#include "vehicles/urdf/urdf_loader.hpp"

namespace {

using namespace std::chrono_literals;
using framework::Entity;
using framework::Vec3;
namespace fs = std::filesystem;

// Runs from the repository root, where the vehicle scripts and models live.
struct InRepoRoot {
  fs::path old = fs::current_path();
  InRepoRoot() { fs::current_path(fs::path(VSR_TEST_DIR) / "../.."); }
  ~InRepoRoot() { fs::current_path(old); }
};

// A headless simulator on its own clock: each frame is one 15.625 ms frame of wall time, so at
// speed s a frame runs s physics steps.
struct RunSim : test::AppView {
  InRepoRoot root;
  framework::Instant now{};
  explicit RunSim(std::optional<std::string> script = std::nullopt) {
    vastrel_sim::SimulatorArgs args;
    args.headless = true;
    args.bind.port = 0;
    args.script = std::move(script);
    vastrel_sim::build_simulator(app, args);
    world().resource<framework::WallClock>().now = [this] { return now; };
  }
  framework::World& world() { return app.world(); }
  void frame() {
    now += 15'625'000ns;
    app.update();
  }
  template <class F>
  bool frames_until(F done, int limit = 2000) {
    for (int i = 0; i < limit && !done(); ++i) frame();
    return done();
  }
  bool simulating() {
    return frames_until([&] {
      return world().resource<framework::State<vastrel_sim::AppState>>().current ==
             vastrel_sim::AppState::Simulation;
    });
  }
  // Reads URDF descriptions from the test fixtures.
  void robots_from_fixtures() {
    world().resource<urdf_loader::UrdfLoaderSettings>().asset_root =
        fs::path(VSR_TEST_DIR) / "fixtures";
  }
  // The fixtures' two-wheeled robot spawned by a script call: its id, or the call's error.
  records::Json spawn_diff_drive(int robot_id,
                                 const std::string& position = "{x = 0, y = 0, z = 0.07}") {
    robots_from_fixtures();
    return eval("return sim.map.spawn_urdf({robot_id = " + std::to_string(robot_id) +
                ", position = " + position +
                ", urdf_path = 'urdf/diff_drive.urdf', mesh_dir = 'urdf/meshes'})");
  }
  double elapsed() { return world().resource<vastrel_sim::time::PhysicsTime>().elapsed_secs_f64(); }
  // Runs at `speed` until `secs` more of simulated time have passed.
  void run_for(double secs, float speed = 64.0f) {
    world().trigger(vastrel_sim::time::PhysicsTimeChange::run(speed));
    const double until = elapsed() + secs;
    frames_until([&] { return elapsed() >= until; }, 100000);
    world().trigger(vastrel_sim::time::PhysicsTimeChange::pause());
    frame();
  }
  records::Json eval(const std::string& code) {
    auto& vm = *world().resource<lua::LuaResource>().vm;
    auto r = lua::eval_script(vm, world(), records::EvalParams{code, std::nullopt});
    return r ? *r : records::Json{{"error", r.error()}};
  }
  Vec3 at(Entity e) { return world().get<framework::Transform>(e)->translation; }
  // Heading from east towards north.
  double yaw(Entity e) {
    const Vec3 f = world().get<framework::Transform>(e)->rotation.rotate({0, 0, -1});
    return std::atan2(-f.x, -f.z);
  }
  Entity vehicle(std::uint32_t id) {
    for (Entity e : with<camera::VehicleIndex>())
      if (world().get<camera::VehicleIndex>(e)->value == id) return e;
    return {};
  }
};

struct ScriptFile {
  fs::path path;
  explicit ScriptFile(const std::string& text) {
    path = fs::temp_directory_path() / ("vsr_world_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name() +
                                        ".lua");
    std::ofstream(path) << text;
  }
  ~ScriptFile() { fs::remove(path); }
};

}  // namespace

// The world script spawns drones on the ground and commands them at once, before their vehicle
// script has built them: the commands are kept and flown; the take-off keeps the heading.
TEST(VehicleRun, WorldScriptCommandsJustSpawnedDronesThatTakeOffStraight) {
  ScriptFile script(R"(
    local a = sim.map.spawn_uav({robot_id = 1, position = {x = 0, y = 0, z = 0.02}})
    sim.object.velocity_control(a, {z = 1, vxy = 0, vx = 1, vy = 0})
    local b = sim.map.spawn_uav({robot_id = 2, position = {x = 0, y = 5, z = 0.02},
                                 rotation = {yz = 0, zx = 0, xy = 1.0}})
    sim.object.velocity_control(b, {z = 1, vxy = 0, vx = 1, vy = 0})
  )");
  RunSim sim(script.path.string());
  ASSERT_TRUE(sim.simulating()) << (sim.error() ? sim.error()->message : "");
  ASSERT_FALSE(sim.error()) << sim.error()->message;
  struct Case {
    std::uint32_t id;
    double heading;
  };
  for (const Case& c : {Case{1, 0.0}, Case{2, 1.0}}) {
    SCOPED_TRACE(c.id);
    const Entity d = sim.vehicle(c.id);
    ASSERT_TRUE(sim.world().alive(d));
    const auto* ctl = sim.world().get<drone::crazyflie::CrazyflieController>(d);
    ASSERT_TRUE(ctl) << "not set up";
    EXPECT_EQ(ctl->mode, drone::crazyflie::ControllerMode::Velocity);
    EXPECT_EQ(ctl->setpoint.forward, 1.0);
    EXPECT_EQ(ctl->setpoint.altitude, 1.0);
    EXPECT_FALSE(sim.world().has<drone::PendingControl>(d));
  }
  // Take-off and 2 s of flight, one step per frame, the heading read at every step.
  sim.world().trigger(vastrel_sim::time::PhysicsTimeChange::run(1.0f));
  double worst[2] = {0, 0};
  const double start = sim.elapsed();
  sim.frames_until([&] {
    for (const Case& c : {Case{1, 0.0}, Case{2, 1.0}}) {
      const Entity d = sim.vehicle(c.id);
      if (!sim.world().alive(d)) return true;
      worst[c.id - 1] = std::max(worst[c.id - 1], std::abs(sim.yaw(d) - c.heading));
    }
    return sim.elapsed() - start >= 2.0;
  });
  for (const Case& c : {Case{1, 0.0}, Case{2, 1.0}}) {
    SCOPED_TRACE(c.id);
    const Entity d = sim.vehicle(c.id);
    ASSERT_TRUE(sim.world().alive(d)) << "disabled on the way";
    EXPECT_LT(worst[c.id - 1], 0.01) << "yaw off its command";
    // Up and flying along its heading.
    const Vec3 p = sim.at(d);
    EXPECT_GT(p.y, 0.5f);
    const double east = -p.z, north = -p.x - (c.id == 2 ? 5.0 : 0.0);
    EXPECT_GT(east * std::cos(c.heading) + north * std::sin(c.heading), 0.5);
    EXPECT_NEAR(-east * std::sin(c.heading) + north * std::cos(c.heading), 0.0, 0.1);
  }
  EXPECT_FALSE(sim.error()) << sim.error()->message;
}

// A ground vehicle left alone, dropped from 2 m, stays where it came to rest.
TEST(VehicleRun, IdleGroundVehicleStaysPut) {
  ScriptFile script("sim.map.spawn_ugv({robot_id = 1, position = {x = 0, y = 0, z = 2}})");
  RunSim sim(script.path.string());
  ASSERT_TRUE(sim.simulating()) << (sim.error() ? sim.error()->message : "");
  ASSERT_FALSE(sim.error()) << sim.error()->message;
  const Entity ugv = sim.vehicle(1);
  ASSERT_TRUE(sim.world().get<drone::spy_drone::SpyDroneController>(ugv));
  sim.run_for(5.0);
  const Vec3 rest = sim.at(ugv);
  EXPECT_NEAR(rest.y, 0.15f, 0.05f) << "not on its wheels";
  sim.run_for(60.0);
  EXPECT_LT((sim.at(ugv) - rest).length(), 1e-3f)
      << "from " << rest.x << " " << rest.y << " " << rest.z;
  EXPECT_FALSE(sim.error()) << sim.error()->message;
}

// The digit keys drive the followed URDF robot's joints: key 1 the first joint, key 2 the
// second; released, both stop being driven.
TEST(VehicleRun, DigitKeysTurnTheFollowedRobotsJoints) {
  RunSim sim;
  ASSERT_TRUE(sim.simulating()) << (sim.error() ? sim.error()->message : "");
  const records::Json spawned = sim.spawn_diff_drive(4);
  ASSERT_TRUE(spawned.is_string()) << spawned.dump();
  const Entity robot = *records::parse_object_id(spawned.get<std::string>());
  using drone::urdf::UrdfRobotController;
  ASSERT_TRUE(sim.frames_until([&] {
    const auto* c = sim.world().get<UrdfRobotController>(robot);
    return c && c->velocities.size() == 2 && sim.world().has<camera::ActiveVehicle>(robot);
  }));
  // The robot became the followed vehicle on its own; the editor selected it with it.
  sim.frame();
  ASSERT_TRUE(sim.world().contains_resource<editor::OneShotSystems>());
  EXPECT_TRUE(sim.world().has<editor::Selection>(robot));
  auto& input = sim.world().resource<framework::Input>();
  const auto hold = [&](int key, double secs) {
    sim.world().trigger(vastrel_sim::time::PhysicsTimeChange::run(1.0f));
    const double until = sim.elapsed() + secs;
    sim.frames_until([&] {
      if (key >= 0) input.key_down[key] = true;
      return sim.elapsed() >= until;
    });
    if (key >= 0) input.key_down[key] = false;
  };
  const auto speed = [&](std::size_t j) {
    return std::abs(urdf_loader::joint_velocity(sim.world(), robot, j).value_or(-1));
  };
  hold(drone::kDigitKeys[0], 0.5);
  EXPECT_EQ(sim.world().get<UrdfRobotController>(robot)->velocities,
            (std::vector<float>{100.0f, 0.0f}));
  EXPECT_GT(speed(0), 1.0f);
  EXPECT_LT(speed(1), 0.5f);
  hold(drone::kDigitKeys[1], 0.5);
  EXPECT_EQ(sim.world().get<UrdfRobotController>(robot)->velocities,
            (std::vector<float>{0.0f, 100.0f}));
  EXPECT_GT(speed(1), 1.0f);
  EXPECT_FALSE(sim.error()) << sim.error()->message;
}

// A description that cannot be read fails the spawn with the reason, and no robot is left
// behind; a robot still loading refuses actuator values instead of losing them.
TEST(VehicleRun, UrdfRobotsThatCannotLoadAreRefused) {
  RunSim sim;
  ASSERT_TRUE(sim.simulating()) << (sim.error() ? sim.error()->message : "");
  sim.robots_from_fixtures();
  const auto robots = [&] { return sim.with<drone::urdf::UrdfRobotLoading>().size() +
                                   sim.with<drone::urdf::UrdfRobotLoadingMarker>().size() +
                                   sim.with<drone::urdf::UrdfRobotController>().size(); };
  const records::Json missing = sim.eval(
      "return sim.map.spawn_urdf({robot_id = 4, urdf_path = 'urdf/none.urdf', mesh_dir = "
      "'urdf/meshes'})");
  ASSERT_TRUE(missing.is_object() && missing.contains("error")) << missing.dump();
  EXPECT_NE(missing["error"].get<std::string>().find("none.urdf"), std::string::npos)
      << missing.dump();
  sim.frame();
  EXPECT_EQ(robots(), 0u);
  EXPECT_EQ(sim.named("URDF Robot"), Entity{});
  const records::Json early = sim.eval(
      "local r = sim.map.spawn_urdf({robot_id = 5, urdf_path = 'urdf/diff_drive.urdf', mesh_dir "
      "= 'urdf/meshes'})\n"
      "sim.object.actuator_control(r, {1, 1})");
  ASSERT_TRUE(early.is_object() && early.contains("error")) << early.dump();
  EXPECT_NE(early["error"].get<std::string>().find(drone::kStillLoading), std::string::npos)
      << early.dump();
  EXPECT_FALSE(sim.error()) << sim.error()->message;
}

// Until a robot has spawned, actuator values get one answer, "vehicle is still loading"; from
// the first frame its controller exists the values are checked against its own two joints.
TEST(VehicleRun, ARobotRefusesActuatorValuesUntilItsJointsAreKnown) {
  RunSim sim;
  ASSERT_TRUE(sim.simulating()) << (sim.error() ? sim.error()->message : "");
  const records::Json spawned = sim.spawn_diff_drive(6);
  ASSERT_TRUE(spawned.is_string()) << spawned.dump();
  const Entity robot = *records::parse_object_id(spawned.get<std::string>());
  const auto error_of = [&](const std::string& values) {
    const records::Json r = sim.eval("sim.object.actuator_control('" + spawned.get<std::string>() +
                                     "', " + values + ")");
    return r.is_object() && r.contains("error") ? r["error"].get<std::string>() : std::string();
  };
  int loading_frames = 0;
  for (int i = 0; i < 50 && !sim.world().has<drone::urdf::UrdfRobotController>(robot); ++i) {
    for (const char* values : {"{}", "{1, 1}", "{1, 1, 1, 1, 1, 1, 1}"})
      EXPECT_NE(error_of(values).find(drone::kStillLoading), std::string::npos) << values;
    ++loading_frames;
    sim.frame();
  }
  EXPECT_GE(loading_frames, 1);
  ASSERT_TRUE(sim.world().has<drone::urdf::UrdfRobotController>(robot));
  EXPECT_NE(error_of("{}").find("expected 2 actuator values, got 0"), std::string::npos);
  EXPECT_NE(error_of("{1, 2, 3}").find("expected 2 actuator values, got 3"), std::string::npos);
  EXPECT_EQ(error_of("{0.5, -0.5}"), "");
  EXPECT_EQ(sim.world().get<drone::urdf::UrdfRobotController>(robot)->velocities,
            (std::vector<float>{0.5f, -0.5f}));
  EXPECT_FALSE(sim.error()) << sim.error()->message;
}

// Set-up that fails lets the clock go on: a robot whose description cannot be read (spawned by
// a caller that did not check it first) holds the steps while it loads, then is reported and
// removed, and the steps come.
TEST(VehicleRun, ARobotThatCannotLoadIsReportedAndReleasesTheClock) {
  RunSim sim;
  ASSERT_TRUE(sim.simulating()) << (sim.error() ? sim.error()->message : "");
  sim.robots_from_fixtures();
  sim.world().trigger(vastrel_sim::time::PhysicsTimeChange::run(1.0f));
  sim.frame();
  const double start = sim.elapsed();
  framework::Commands cmd(&sim.world());
  auto spawned = cmd.spawn(framework::Transform{});
  drone::spawn_urdf_robot(spawned, 8, "urdf/none.urdf", "urdf/meshes");
  const Entity robot = spawned.id();
  sim.world().apply(cmd);
  // The file is read on a worker: bounded in real time, not in frames, so a busy machine's
  // slower read is not taken for a clock that stands still.
  int held = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline && sim.world().alive(robot); ++held) {
    EXPECT_EQ(sim.elapsed(), start) << "a step while the robot was loading";
    sim.frame();
  }
  EXPECT_FALSE(sim.world().alive(robot));
  EXPECT_TRUE(sim.frames_until([&] { return sim.elapsed() >= start + 0.5; }, 200))
      << "the clock stood still after " << held << " frames";
  const auto failures = sim.world().resource<vastrel_sim::error::ErrorReporter>().object_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].title, "Load Error");
  EXPECT_NE(failures[0].message.find("none.urdf"), std::string::npos) << failures[0].message;
  EXPECT_FALSE(sim.error()) << sim.error()->message;
}

// A robot and a placed roof join the physics world at the simulated time they were spawned,
// however many steps a frame runs: a run of one step per frame and one of 64 steps per frame
// end bit for bit alike. They are spawned 1 s into the fall of a drone whose motors are off and
// which was set up before: it crashes on the roof (its limit is 2 N) instead of falling past
// it, and the robot dropped beside it comes to rest up there.
TEST(VehicleRun, RobotsAndPlacedObjectsJoinAtTheirSpawnTimeWhateverTheStepsPerFrame) {
  struct End {
    Vec3 robot;
    float drone_lowest = 1e9f;  // the lowest height the drone was seen at
    bool drone_gone = false;
    double time = 0;
  };
  const auto run = [](float speed, double until) {
    RunSim sim;
    End end;
    if (!sim.simulating()) return end;
    sim.robots_from_fixtures();
    const records::Json id = sim.eval(R"(
      local uav = sim.map.spawn_uav({robot_id = 1, position = {x = 0, y = 0, z = 30}})
      sim.object.actuator_control(uav, {0, 0, 0, 0})
      return uav)");
    EXPECT_TRUE(id.is_string()) << id.dump();
    if (!id.is_string()) return end;
    const Entity uav = *records::parse_object_id(id.get<std::string>());
    sim.frames_until([&] { return sim.world().has<drone::crazyflie::CrazyflieController>(uav); });
    // Exactly 1 s of falling: `speed` steps a frame.
    sim.world().trigger(vastrel_sim::time::PhysicsTimeChange::run(speed));
    sim.frames_until([&] { return sim.elapsed() >= 1.0; });
    EXPECT_EQ(sim.elapsed(), 1.0);
    const records::Json robot_id = sim.eval(R"(
      sim.map.spawn({mesh = 'buildings/building1.glb', position = {x = 0, y = 0, z = 0}})
      return sim.map.spawn_urdf({robot_id = 2, position = {x = 0, y = 10, z = 21},
                                 urdf_path = 'urdf/diff_drive.urdf', mesh_dir = 'urdf/meshes'}))");
    EXPECT_TRUE(robot_id.is_string()) << robot_id.dump();
    if (!robot_id.is_string()) return end;
    const Entity robot = *records::parse_object_id(robot_id.get<std::string>());
    sim.frames_until(
        [&] {
          if (const auto* t = sim.world().get<framework::Transform>(uav))
            end.drone_lowest = std::min(end.drone_lowest, t->translation.y);
          return sim.elapsed() >= until;
        },
        100000);
    end.time = sim.elapsed();
    end.drone_gone = !sim.world().alive(uav);
    if (sim.world().has<framework::Transform>(robot)) end.robot = sim.at(robot);
    EXPECT_FALSE(sim.error()) << sim.error()->message;
    return end;
  };
  // 64 steps a frame end where they end; one step a frame reaches the same time exactly.
  const End many = run(64.0f, 3.0);
  const End one = run(1.0f, many.time);
  EXPECT_EQ(one.time, many.time);
  EXPECT_EQ(one.robot.x, many.robot.x);
  EXPECT_EQ(one.robot.y, many.robot.y);
  EXPECT_EQ(one.robot.z, many.robot.z);
  // Simulator axes: up is +Y; the roof's top is 19.5 m up.
  for (const End* end : {&one, &many}) {
    EXPECT_TRUE(end->drone_gone);
    EXPECT_GT(end->robot.y, 17.5f);
    EXPECT_LT(end->robot.y, 20.5f);
  }
  EXPECT_GT(one.drone_lowest, 17.5f);
}
