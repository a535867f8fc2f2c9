// Vehicles in a running headless simulator, driven through its world script and script calls:
// a drone commanded right after its spawn takes off along its command without turning, an idle
// ground vehicle stays where it settled, the digit keys turn a followed URDF robot's joints, and
// a URDF robot whose description cannot be read is refused at the call.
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
#include "platform/objects/vehicle_index.hpp"
#include "platform/records/object_id.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "vehicles/drone/commands.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/plugin.hpp"
#include "vehicles/drone/spy_drone.hpp"
#include "vehicles/drone/urdf.hpp"
#include "world/urdf/urdf_loader.hpp"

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
  sim.world().resource<urdf_loader::UrdfLoaderSettings>().asset_root =
      fs::path(VSR_TEST_DIR) / "fixtures";
  const records::Json spawned = sim.eval(
      "return sim.map.spawn_urdf({robot_id = 4, position = {x = 0, y = 0, z = 0.07}, urdf_path = "
      "'urdf/diff_drive.urdf', mesh_dir = 'urdf/meshes'})");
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
  sim.world().resource<urdf_loader::UrdfLoaderSettings>().asset_root =
      fs::path(VSR_TEST_DIR) / "fixtures";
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

