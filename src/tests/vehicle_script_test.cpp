// Vehicle scripts: the uav script builds a quadrotor that hovers; bad scripts and bad numbers
// are reported as script errors without a crash and leave their vehicle out, and builder calls
// check their arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "frontends/lua/lua_plugin.hpp"
#include "frontends/lua/physics.hpp"
#include "platform/error/error.hpp"
#include "platform/physics/physics.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/limits.hpp"
#include "vehicles/drone/vehicle.hpp"
#include "vehicles/drone/vehicle_body.hpp"
#include "vehicles/drone/vehicle_setup.hpp"

namespace fs = std::filesystem;
namespace lp = lua::physics;
using drone::crazyflie::CrazyflieDroneLoading;
using framework::Entity;
using framework::Transform;
using framework::World;

namespace {

const fs::path kAssets = fs::path(VSR_TEST_DIR) / ".." / ".." / "assets";

struct ScriptWorld {
  World w;
  fs::path dir;
  ScriptWorld() {
    w.insert_resource(physics::PhysicsContext{});
    w.insert_resource(drone::VehicleBodies{});
    w.insert_resource(vastrel_sim::error::ErrorReporter{});
    auto vm = lua::create_script_state();
    EXPECT_TRUE(vm);
    w.insert_resource(lua::LuaResource{*vm});
    w.insert_resource(lp::VehicleAssets{std::make_shared<render::AssetServer>(kAssets)});
    dir = fs::temp_directory_path() /
          ("vehicle_script_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  ~ScriptWorld() { fs::remove_all(dir); }
  std::string script(const std::string& name, const std::string& text) {
    const fs::path p = dir / (name + ".lua");
    std::ofstream(p) << text;
    return p.string();
  }
  Entity quad(float height) {
    framework::Commands cmd(&w);
    auto ec = cmd.spawn();
    drone::spawn_crazyflie_drone(ec, 4);
    ec.insert(Transform::from_xyz(0, height, 0));
    w.apply(cmd);
    return ec.id();
  }
  // Loads `path` as model "uav" and sets the quadrotor up.
  void set_up(const std::string& path) {
    lp::load_vehicle_script(w, path, "uav");
    drone::initialize_scene<CrazyflieDroneLoading>(w, "uav");
    w.resource<lp::VehicleAssets>().server->wait_all();
    drone::initialize_physics<CrazyflieDroneLoading>(w, "uav");
  }
  // A vehicle script's failure concerns its vehicle only: listed apart, never the world's
  // error.
  std::optional<vastrel_sim::error::ReportedError> error() {
    const auto& reporter = w.resource<vastrel_sim::error::ErrorReporter>();
    EXPECT_FALSE(reporter.get());
    auto failures = reporter.object_failures();
    reporter.clear_object_failures();
    if (failures.empty()) return std::nullopt;
    return failures.front();
  }
};

constexpr const char* kBall = R"(
return {
  model = "models/uav.gltf",
  on_load = function(builder, nodes)
    builder:add_collider({ shape = { type = "ball", radius = %RADIUS% } })
    %MORE%
  end,
})";

std::string with(std::string text, const std::string& radius, const std::string& more = "") {
  text.replace(text.find("%RADIUS%"), 8, radius);
  text.replace(text.find("%MORE%"), 6, more);
  return text;
}

}  // namespace

TEST(VehicleScripts, UavScriptBuildsAHoveringQuadrotor) {
  ScriptWorld s;
  const Entity v = s.quad(1.0f);
  s.set_up((kAssets / "scripts" / "drones" / "uav.lua").string());
  ASSERT_FALSE(s.error());
  EXPECT_FALSE(s.w.has<CrazyflieDroneLoading>(v));
  const auto* ctl = s.w.get<drone::crazyflie::CrazyflieController>(v);
  ASSERT_NE(ctl, nullptr);
  ASSERT_EQ(ctl->rotors.size(), 4u);
  EXPECT_EQ(s.w.get<framework::Name>(ctl->rotors[0])->value, "rotor_fl");
  EXPECT_EQ(s.w.parent(ctl->rotors[0]), s.w.parent(ctl->rotors[3]));
  ASSERT_TRUE(s.w.has<drone::DroneProperties>(v));
  EXPECT_EQ(s.w.get<drone::DroneProperties>(v)->max_force, 2.0f);
  EXPECT_TRUE(s.w.has<drone::acceleration::Acceleration>(v));
  EXPECT_TRUE(s.w.has<drone::events::MaxForceReached>(v));
  EXPECT_NEAR(s.w.resource<drone::VehicleBodies>().mass(v), 0.027f, 1e-6f);
  // A second quadrotor finds the loader: the script runs once, on_load once per vehicle.
  const Entity other = s.quad(1.0f);
  drone::initialize_scene<CrazyflieDroneLoading>(s.w, "uav");
  drone::initialize_physics<CrazyflieDroneLoading>(s.w, "uav");
  EXPECT_EQ(s.w.get<drone::crazyflie::CrazyflieController>(other)->rotors.size(), 4u);
  s.w.despawn_recursive(other);

  s.w.spawn_with(Transform::from_xyz(0, -1, 0), physics::Collider{physics::Cuboid{{100, 1, 100}}});
  for (int i = 0; i < 64 * 5; ++i) {
    s.w.increment_change_tick();
    auto& ctx = s.w.resource<physics::PhysicsContext>();
    ctx.sync_world_to_physics(s.w);
    drone::sync_vehicle_bodies(s.w);
    ctx.step(1.0f / 64);
    drone::write_back_vehicle_bodies(s.w);
    drone::acceleration::update_accelerometer(s.w, 1.0f / 64);
    drone::crazyflie::update_propellers(s.w, 1.0 / 64);
    drone::crazyflie::update_controller(s.w, 1.0 / 64);
  }
  EXPECT_NEAR(s.w.get<Transform>(v)->translation.y, 1.0f, 0.05f);
}

TEST(VehicleScripts, FailuresAreScriptErrors) {
  struct Case {
    std::string text;
    std::string needle;
    bool loads;  // the chunk itself is fine
  };
  const std::vector<Case> cases = {
      {"return {", "expected", false},
      {"return 5", "invalid type", false},
      {"return { model = 'models/uav.gltf' }", "missing field `on_load`", false},
      {"return { on_load = function() end }", "missing field `model`", false},
      {"return { model = 'm', on_load = function() end, limits = { max_force = 'x' } }", "f32",
       false},
      {with(kBall, "0/0"), "`radius`", true},
      {with(kBall, "-1"), "`radius`", true},
      {with(kBall, "0.1",
            "builder.entity = 5; builder:add_collider({shape = {type='ball', radius=1}})"),
       "The given id is not a valid entity.", true},
      {with(kBall, "0.1",
            "builder:add_wheel(nodes.rotor_fl, { chassis_connection_cs = {}, "
            "direction_cs = {z = -1}, axle_cs = {y = 1}, "
            "suspension_rest_length = 0.1 })"),
       "missing field `radius`", true},
      {with(kBall, "0.1",
            "builder:add_propeller(7, { chassis_connection_cs = {}, "
            "direction_cs = 'cw', axle_cs = {z = 1}, thrust_constant = 1, "
            "torque_constant = 1, max_velocity = 1, max_torque = 1 })"),
       "invalid entity", true},
      {with(kBall, "0.1",
            "builder:add_propeller(nodes.rotor_fl, { chassis_connection_cs = {}, "
            "direction_cs = 'cw', axle_cs = {z = 1}, thrust_constant = 1, "
            "torque_constant = 1, max_velocity = 1/0, max_torque = 1 })"),
       "`max_velocity`", true},
      {with(kBall, "0.1", "error('boom')"), "boom", true},
  };
  for (const auto& c : cases) {
    ScriptWorld s;
    const Entity v = s.quad(1.0f);
    s.set_up(s.script("uav", c.text));
    const auto e = s.error();
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->title, "Script Error");
    EXPECT_EQ(e->message.rfind("Failed to execute script:\n\nError:\n", 0), 0u);
    EXPECT_NE(e->message.find(c.needle), std::string::npos) << e->message;
    // Failures inside on_load, the builder's included, name the script file and line.
    if (c.loads) {
      EXPECT_TRUE(std::regex_search(e->message, std::regex("uav\\.lua:[0-9]+: "))) << e->message;
    }
    EXPECT_EQ(s.w.resource<lp::DroneLoaders>().loaders.contains("uav"), c.loads);
    // A vehicle whose script failed is left out, with everything built below it.
    EXPECT_FALSE(s.w.alive(v)) << c.text;
  }
}

// A model that cannot be loaded leaves its vehicle out too, reported as a load error.
TEST(VehicleScripts, AMissingModelLeavesTheVehicleOut) {
  for (const std::string model : {"models/no_such_model.gltf", "../outside.gltf"}) {
    ScriptWorld s;
    const Entity v = s.quad(1.0f);
    s.set_up(s.script("uav", "return { model = '" + model + "', on_load = function() end }"));
    drone::initialize_scene<CrazyflieDroneLoading>(s.w, "uav");
    drone::initialize_physics<CrazyflieDroneLoading>(s.w, "uav");
    const auto e = s.error();
    ASSERT_TRUE(e) << model;
    EXPECT_EQ(e->title, "Load Error") << model;
    EXPECT_NE(e->message.find("vehicle model of uav could not be loaded"), std::string::npos)
        << e->message;
    EXPECT_FALSE(s.w.alive(v)) << model;
  }
}

TEST(VehicleScripts, NoInterpreterAndReload) {
  ScriptWorld s;
  s.w.remove_resource<lua::LuaResource>();
  lp::load_vehicle_script(s.w, s.script("uav", with(kBall, "0.1")), "uav");
  EXPECT_NE(s.error()->message.find("lua interpreter not available"), std::string::npos);
  EXPECT_FALSE(s.w.resource<lp::DroneLoaders>().loaders.contains("uav"));
  // A loader without a model only logs; the vehicle is still set up.
  const Entity v = s.quad(1);
  lp::run_vehicle_on_load(s.w, "ugv", v, {});
  EXPECT_TRUE(s.w.has<drone::acceleration::Acceleration>(v));
  EXPECT_FALSE(s.error());
}
