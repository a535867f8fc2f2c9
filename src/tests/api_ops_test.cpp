// The map, query and object operations through the script front end, on a small fixed scene
// whose answers are worked out by hand.

#include <btBulletDynamicsCommon.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "api/modules/map/map.hpp"
#include "api/modules/object.hpp"
#include "api/modules/session.hpp"
#include "api_script_fixture.hpp"
#include "frontends/lua/lua_plugin.hpp"
#include "log_capture.hpp"
#include "platform/broad_phase/broad_phase.hpp"
#include "platform/error/error.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/commands.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "world/worldgen/road_network/network.hpp"

using namespace api;
using namespace records;
using namespace lua;
using namespace std::chrono_literals;
using framework::Entity;
using framework::Transform;
using vastrel_sim::SpawnedObject;

namespace {

// Scene, in map terms (x east, y north, z up):
//   ground  terrain   the half-space below z = 0
//   box     obstacle  cube of half size 1 centred at (10, 0, 1)
//   ball    goal      ball of radius 1 centred at (0, 10, 1)
//   car     vehicle   a fixed body: cube of half size 0.5 at (-10, 0, 1), with a child ball of
//                     radius 0.5 one metre east of it, (-9, 0, 1)
//   stray   -         a cube of half size 1 at (0, -10, 1) that belongs to no object
struct Scene {
  framework::App app;
  std::shared_ptr<LuaVm> vm;
  Entity ground, box, ball, car, car_wheel, stray;

  explicit Scene(bool custom_broad_phase = false) {
    app.add_plugin(framework::default_plugins({.primary_window = std::nullopt}));
    app.init_state(vastrel_sim::AppState::Login);
    app.init_state(vastrel_sim::MapState::NotLoaded);
    app.add_plugin(vastrel_sim::time::time_plugin(10ms));
    app.add_plugin(physics::physics_plugin());
    auto& w = app.world();
    w.insert_resource(vastrel_sim::error::ErrorReporter{});
    auto created = create_script_state();
    if (!created) ADD_FAILURE() << created.error();
    vm = *created;
    w.insert_resource(LuaResource{vm});
    if (custom_broad_phase) {
      w.resource<physics::PhysicsContext>().replace_broadphase(
          std::make_unique<broad_phase::CustomBroadPhase>());
    }
    app.update();
    const auto at = [](float e, float n, float u) {
      Transform t;
      t.translation = world_from_enu({e, n, u});
      return t;
    };
    const auto groups = [](std::uint32_t bit) {
      return physics::CollisionGroups{bit, physics::CollisionGroups::kAll};
    };
    ground = w.spawn_with(Transform{}, physics::RigidBody{physics::BodyKind::Fixed},
                          physics::Collider{physics::HalfSpace{{0, 1, 0}}}, groups(2),
                          SpawnedObject::Terrain);
    box = w.spawn_with(at(10, 0, 1), physics::Collider{physics::Cuboid{{1, 1, 1}}}, groups(4),
                       SpawnedObject::Obstacle);
    ball = w.spawn_with(at(0, 10, 1), physics::Collider{physics::Ball{1}}, groups(16),
                        SpawnedObject::Goal);
    car = w.spawn_with(at(-10, 0, 1), physics::RigidBody{physics::BodyKind::Fixed},
                       physics::Collider{physics::Cuboid{{0.5f, 0.5f, 0.5f}}}, groups(8),
                       SpawnedObject::Vehicle);
    car_wheel = w.spawn_with(at(1, 0, 0), physics::Collider{physics::Ball{0.5f}}, groups(8));
    w.set_parent(car_wheel, car);
    stray = w.spawn_with(at(0, -10, 1), physics::Collider{physics::Cuboid{{1, 1, 1}}}, groups(4));
    sync();
  }
  framework::World& world() { return app.world(); }
  void sync() {
    auto& pc = world().resource<physics::PhysicsContext>();
    pc.sync_world_to_physics(world());
    pc.sync_removals(world());
    pc.dynamics_world().updateAabbs();
  }
  static std::string id(Entity e) { return serialize_object_id(e); }
  // The result as JSON, or {"error": text}.
  Json eval(const std::string& code) {
    Json args = {{"ground", id(ground)},
                 {"box", id(box)},
                 {"ball", id(ball)},
                 {"car", id(car)},
                 {"stray", id(stray)}};
    auto r = eval_script(*vm, world(), EvalParams{code, args});
    return r ? *r : Json{{"error", r.error()}};
  }
  std::string error(const std::string& code) {
    const Json r = eval(code);
    return r.is_object() && r.contains("error") ? r["error"].get<std::string>() : "<ok>";
  }
  std::string name(const Json& entity) const {
    for (auto [n, e] : {std::pair{"ground", ground},
                        {"box", box},
                        {"ball", ball},
                        {"car", car},
                        {"stray", stray}})
      if (entity == id(e)) return n;
    return "?" + entity.dump();
  }
  // Hits of a list query as "name:group", in the order given.
  std::vector<std::string> hits(const std::string& code) {
    const Json r = eval(code);
    std::vector<std::string> out;
    if (!r.is_array()) {
      out.push_back(r.dump());
      return out;
    }
    for (const auto& h : r) out.push_back(name(h["entity"]) + ":" + h["group"].get<std::string>());
    return out;
  }
  std::multiset<std::string> hit_set(const std::string& code) {
    auto h = hits(code);
    return {h.begin(), h.end()};
  }
};

void expect_vec(const Json& v, float x, float y, float z, const std::string& what) {
  ASSERT_TRUE(v.is_object()) << what << ": " << v.dump();
  EXPECT_NEAR(v["x"].get<double>(), x, 1e-4) << what;
  EXPECT_NEAR(v["y"].get<double>(), y, 1e-4) << what;
  EXPECT_NEAR(v["z"].get<double>(), z, 1e-4) << what;
}

using Set = std::multiset<std::string>;

// Every query runs on Bullet's broad phase and on the simulator's own.
class MapQueries : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(BroadPhases, MapQueries, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Custom" : "Bullet"; });

TEST_P(MapQueries, GroupsBoxesPointsAndBalls) {
  Scene s(GetParam());
  // find_all: one result per collider of every object; the stray collider is skipped.
  EXPECT_EQ(s.error("return sim.map.find_all()"),
            "deserialize error: invalid type: nil, expected table");
  {
    test::LogCapture log("vastrel_sim::api::modules::map::query");
    EXPECT_EQ(s.hit_set("return sim.map.find_all({})"),
              (Set{"ground:terrain", "box:obstacle", "ball:goal", "car:vehicle", "car:vehicle"}));
    EXPECT_EQ(log.count("error|vastrel_sim::api::modules::map::query|entity " + Scene::id(s.stray) +
                        " does not have SpawnedObject"),
              1);
  }
  EXPECT_EQ(s.hits("return sim.map.find_all({groups = {'goal'}})"),
            (std::vector<std::string>{"ball:goal"}));
  EXPECT_EQ(s.hits("return sim.map.find_all({groups = {}})"), std::vector<std::string>{});
  const struct {
    std::string code;
    Set expected;
  } cases[] = {
      // Boxes test bounding boxes; a negative half size counts as 0.
      {"return sim.map.find_in_aabb({center = {x = -10, y = 0, z = 1}, groups = {'vehicle'}})",
       {"car:vehicle"}},
      {"return sim.map.find_in_aabb({center = {x = -9.5, z = 1}, half_extents = {x = -1}, "
       "groups = {'vehicle'}})",
       {"car:vehicle", "car:vehicle"}},
      {"return sim.map.find_in_aabb({center = {x = 11.5, z = 1}, half_extents = {x = 0.4}})",
       {"ground:terrain"}},
      {"return sim.map.find_in_aabb({center = {x = 11.5, z = 1}, half_extents = {x = 0.5}})",
       {"ground:terrain", "box:obstacle"}},
      // Points test the exact shape.
      {"return sim.map.intersection_with_point({point = {x = 10, y = 0.9, z = 1.5}})",
       {"box:obstacle"}},
      {"return sim.map.intersection_with_point({point = {x = 10, z = -1}})", {"ground:terrain"}},
      {"return sim.map.intersection_with_point({point = {x = 0.75, y = 10.75, z = 1}})", {}},
      // Balls: touching counts.
      {"return sim.map.intersection_with_sphere({center = {x = 12.5, z = 1}, radius = 1.4, "
       "groups = {'obstacle'}})",
       {}},
      {"return sim.map.intersection_with_sphere({center = {x = 12.5, z = 1}, radius = 1.5, "
       "groups = {'obstacle'}})",
       {"box:obstacle"}},
      {"return sim.map.intersection_with_sphere({center = {x = 1.5, y = 11.5, z = 1.5}, radius "
       "= 1.2})",
       {"ball:goal"}},
      {"return sim.map.intersection_with_sphere({center = {x = -9, z = 1}, radius = 2, groups = "
       "{'vehicle'}, exclude = {ARGS.car}})",
       {}},
      // Positions are relative to the anchor.
      {"return sim.map.intersection_with_point({point = {x = 0, z = 0.5}, anchor = ARGS.box})",
       {"box:obstacle"}},
  };
  for (const auto& c : cases) EXPECT_EQ(s.hit_set(c.code), c.expected) << c.code;
}

TEST_P(MapQueries, RaysAndLimits) {
  Scene s(GetParam());
  const Json down = s.eval(
      "return sim.map.intersection_with_ray({ray_origin = {x = 10, z = 5}, "
      "ray_dir = {z = -1}})");
  ASSERT_EQ(down.size(), 2u) << down.dump();
  std::map<std::string, float> tois;
  for (const auto& h : down) {
    tois[s.name(h["entity"])] = h["toi"].get<float>();
    expect_vec(h["normal"], 0, 0, 1, "normal");
  }
  EXPECT_NEAR(tois["box"], 3, 1e-4);
  EXPECT_NEAR(tois["ground"], 5, 1e-4);
  // A limit stops after that many hits; a limit of 0 asks for none.
  for (const auto& [limit, count] : {std::pair{"1", 1u}, {"0", 0u}, {"2", 2u}}) {
    EXPECT_EQ(s.eval(std::string("return sim.map.intersection_with_ray({ray_origin = {x = 10, z = "
                                 "5}, ray_dir = {z = -1}, limit = ") +
                     limit + "})")
                  .size(),
              count)
        << limit;
  }
  EXPECT_EQ(s.hits("return sim.map.intersection_with_point({point = {x = 10, z = 1}, limit = 0})"),
            std::vector<std::string>{});
  EXPECT_EQ(
      s.hits("return sim.map.intersection_with_sphere({center = {x = 10, z = 1}, limit = 0})"),
      std::vector<std::string>{});
  // The direction's length is the unit of toi; the car is hit on the wheel and the body.
  const Json west = s.eval(
      "return sim.map.intersection_with_ray({ray_origin = {z = 1}, ray_dir "
      "= {x = -2}, groups = {'vehicle'}})");
  ASSERT_EQ(west.size(), 2u) << west.dump();
  std::vector<float> t{west[0]["toi"].get<float>(), west[1]["toi"].get<float>()};
  std::sort(t.begin(), t.end());
  EXPECT_NEAR(t[0], 4.25, 1e-4);
  EXPECT_NEAR(t[1], 4.75, 1e-4);
  expect_vec(west[0]["normal"], 1, 0, 0, "west normal");
  // max_toi bounds the search.
  EXPECT_EQ(s.hits("return sim.map.intersection_with_ray({ray_origin = {z = 1}, ray_dir = {x = "
                   "1}, max_toi = 8.9, groups = {'obstacle'}})"),
            std::vector<std::string>{});
  // From inside: solid hits at once, hollow where the ray leaves.
  const Json solid = s.eval(
      "return sim.map.intersection_with_ray({ray_origin = {x = 10, z = 1}, "
      "ray_dir = {x = 1}, solid = true, groups = {'obstacle'}})");
  ASSERT_EQ(solid.size(), 1u);
  EXPECT_EQ(solid[0]["toi"].get<float>(), 0.0f);
  const Json hollow = s.eval(
      "return sim.map.intersection_with_ray({ray_origin = {x = 10, z = "
      "1}, ray_dir = {x = 1}, groups = {'obstacle'}})");
  ASSERT_EQ(hollow.size(), 1u);
  EXPECT_NEAR(hollow[0]["toi"].get<float>(), 1, 1e-4);
  expect_vec(hollow[0]["normal"], 1, 0, 0, "exit normal");
}

TEST_P(MapQueries, NearestAndAnchors) {
  Scene s(GetParam());
  Json r = s.eval(
      "return sim.map.find_nearest({point = {x = 13, y = 0.5, z = 1}, groups = "
      "{'obstacle'}})");
  EXPECT_EQ(s.name(r["entity"]), "box");
  expect_vec(r["point"], 11, 0.5, 1, "outside");
  EXPECT_FALSE(r["is_inside"].get<bool>());
  r = s.eval("return sim.map.find_nearest({point = {x = 10, z = 1.5}, solid = true})");
  EXPECT_EQ(s.name(r["entity"]), "box");
  expect_vec(r["point"], 10, 0, 1.5, "solid");
  EXPECT_TRUE(r["is_inside"].get<bool>());
  r = s.eval("return sim.map.find_nearest({point = {x = 10, z = 1.5}, groups = {'obstacle'}})");
  expect_vec(r["point"], 10, 0, 2, "hollow");
  EXPECT_TRUE(r["is_inside"].get<bool>());
  // Nearest across groups: the wheel is nearer than the body.
  r = s.eval(
      "return sim.map.find_nearest({point = {x = -7, z = 1}, groups = {'vehicle', "
      "'goal'}})");
  EXPECT_EQ(s.name(r["entity"]), "car");
  expect_vec(r["point"], -8.5, 0, 1, "wheel");
  // The anchor offsets the query; the answer is in the map frame.
  r = s.eval(
      "return sim.map.find_nearest({point = {x = 3, y = 0.5}, anchor = ARGS.box, "
      "groups = {'obstacle'}})");
  expect_vec(r["point"], 11, 0.5, 1, "anchored");
  EXPECT_EQ(s.eval("return sim.map.find_nearest({groups = {}})"), Json());
  EXPECT_EQ(s.eval("return sim.map.find_nearest({groups = {'obstacle'}, exclude = {ARGS.box}})"),
            Json());
  s.world().despawn(s.box);
  EXPECT_EQ(s.error("return sim.map.find_nearest({anchor = ARGS.box})"),
            "anchor object is not valid");
  EXPECT_EQ(s.error("return sim.map.intersection_with_ray({anchor = ARGS.box})"),
            "anchor object is not valid");
  EXPECT_EQ(s.error("return sim.map.find_all({groups = {'tree'}})"),
            "deserialize error: unknown variant `tree`, expected one of `terrain`, `obstacle`, "
            "`vehicle`, `goal`");
}

TEST(ObjectOps, PoseGroupsBoundsAndRemoval) {
  Scene s;
  const struct {
    std::string code;
    std::string error;
  } errors[] = {
      {"return sim.object.gps_position('999v1')", "map center not set"},
      {"return sim.object.position('999v1')", "entity not found"},
      {"return sim.object.attitude_control(ARGS.box, {z = 1, vxy = 0, zx = 0, yz = 0})",
       "entity doesn't support attitude control"},
      {"return sim.object.velocity_control(ARGS.box, {z = 1, vxy = 0, vx = 0, vy = 0})",
       "entity doesn't support velocity control"},
      {"return sim.object.position_control(ARGS.box, {z = 1, xy = 0, x = 0, y = 0})",
       "entity doesn't support position control"},
      {"return sim.object.actuator_control(ARGS.box, {1, 2, 3, 4})",
       "entity doesn't support actuator control"},
      {"return sim.object.get_object_group(ARGS.stray)", "entity not found"},
      {"return sim.object.request_image(ARGS.box)",
       "async functions not supported in this backend"},
      {"return sim.object.request_image(ARGS.box, {})",
       "deserialize error: invalid type: map, expected unit"},
      {"return sim.object.compute_aabb(ARGS.stray .. 'x')",
       "deserialize error: invalid value: string \"" + Scene::id(s.stray) + "x\", expected Entity"},
  };
  for (const auto& c : errors) EXPECT_EQ(s.error(c.code), c.error) << c.code;

  Json r = s.eval(
      "sim.object.set_position(ARGS.ball, {x = 1, y = 2, z = 3}) "
      "return sim.object.position(ARGS.ball)");
  expect_vec(r, 1, 2, 3, "position");
  r = s.eval(
      "sim.object.set_rotation_angles(ARGS.ball, {xy = math.pi / 2}) "
      "local q = sim.object.rotation_quat(ARGS.ball) "
      "return {q[1], q[2], q[3], q[4], sim.object.rotation_angles(ARGS.ball).xy}");
  ASSERT_EQ(r.size(), 5u) << r.dump();
  EXPECT_NEAR(r[2].get<double>(), 0.70710677, 1e-6);
  EXPECT_NEAR(r[3].get<double>(), 0.70710677, 1e-6);
  EXPECT_NEAR(r[4].get<double>(), M_PI / 2, 1e-6);
  expect_vec(s.eval("return sim.object.position(ARGS.ball)"), 1, 2, 3, "rotation kept position");
  expect_vec(s.eval("return sim.object.linear_velocity(ARGS.box)"), 0, 0, 0, "velocity");
  EXPECT_EQ(s.eval("return sim.object.get_object_group(ARGS.ball)"), "goal");
  EXPECT_EQ(s.eval("return sim.object.get_robot_id(ARGS.car)"), Json());

  // The car's box covers its body and the wheel below it.
  r = s.eval("return sim.object.compute_aabb(ARGS.car)");
  expect_vec(r["min"], -10.5, -0.5, 0.5, "min");
  expect_vec(r["max"], -8.5, 0.5, 1.5, "max");
  r = s.eval("return sim.object.compute_bounding_sphere(ARGS.box)");
  expect_vec(r["center"], 10, 0, 1, "centre");
  EXPECT_NEAR(r["radius"].get<double>(), std::sqrt(3.0), 1e-4);
  EXPECT_EQ(s.error("return sim.object.compute_aabb(ARGS.ball)"), "<ok>");
  const Entity bare = s.world().spawn_with(Transform{}, SpawnedObject::Obstacle);
  EXPECT_EQ(s.error("return sim.object.compute_aabb('" + Scene::id(bare) + "')"),
            "no colliders exist for entity, or it hasn't been loaded yet");

  EXPECT_EQ(s.eval("return sim.object.despawn(ARGS.car)"), Json());
  EXPECT_FALSE(s.world().alive(s.car_wheel));
  EXPECT_EQ(s.error("return sim.object.despawn(ARGS.car)"), "entity not found");
  s.sync();
  EXPECT_EQ(s.hits("return sim.map.find_all({groups = {'vehicle'}})"), std::vector<std::string>{});
}

TEST(ObjectOps, BoundingSphereMerge) {
  Scene s;
  auto& w = s.world();
  const auto groups = physics::CollisionGroups{4, physics::CollisionGroups::kAll};
  // Two balls of radius 1 four metres apart: one ball of radius 3 midway.
  const Entity pair = w.spawn_with(Transform{}, SpawnedObject::Obstacle);
  for (float east : {20.0f, 24.0f}) {
    Transform t;
    t.translation = world_from_enu({east, 0, 5});
    const Entity b = w.spawn_with(t, physics::Collider{physics::Ball{1}}, groups);
    w.set_parent(b, pair);
  }
  s.sync();
  const Json r = s.eval("return sim.object.compute_bounding_sphere('" + Scene::id(pair) + "')");
  expect_vec(r["center"], 22, 0, 5, "merged centre");
  EXPECT_NEAR(r["radius"].get<double>(), 3, 1e-4);
}

TEST(MapOps, ConversionsSpawnsAndRoads) {
  Scene s;
  EXPECT_EQ(s.error("return sim.map.enu_to_gps({})"), "map center not set");
  EXPECT_EQ(s.error("return sim.map.enu_to_gps()"),
            "deserialize error: invalid type: nil, expected table");
  Json r = s.eval(
      "sim.map.set_zero({lat = 50, lon = 14, alt = 200}) "
      "local g = sim.map.enu_to_gps({z = 10}) "
      "local e = sim.map.gps_to_enu({lat = 50, lon = 14, alt = 210}) "
      "return {g.lat, g.lon, g.alt, e.x, e.y, e.z}");
  ASSERT_EQ(r.size(), 6u) << r.dump();
  EXPECT_NEAR(r[0].get<double>(), 50, 1e-5);
  EXPECT_NEAR(r[1].get<double>(), 14, 1e-5);
  EXPECT_NEAR(r[2].get<double>(), 210, 1e-3);
  EXPECT_NEAR(r[3].get<double>(), 0, 1e-3);
  EXPECT_NEAR(r[5].get<double>(), 10, 1e-3);
  EXPECT_EQ(s.error("return sim.object.gps_position(ARGS.box)"), "<ok>");

  EXPECT_EQ(s.error("return sim.map.spawn_uav({robot_id = 3})"), "<ok>");
  // Camera sensors render into images of their own: without a renderer there are none.
  EXPECT_EQ(s.error("return sim.map.spawn_camera({})"), "no renderer for camera sensors");
  EXPECT_EQ(s.error("return sim.map.spawn_camera({format = 'image/none'})"),
            "deserialize error: invalid image format: image/none");
  EXPECT_EQ(s.error("return sim.map.spawn_uav({})"), "deserialize error: missing field `robot_id`");

  // A goal turns by its yaw alone and takes the default size.
  r = s.eval(
      "local g = sim.map.spawn_goal({position = {x = 1}, rotation = {xy = 1, zx = 0.5}}) "
      "local a = sim.object.rotation_angles(g) "
      "return {sim.object.get_object_group(g), a.xy, a.zx, g}");
  ASSERT_EQ(r.size(), 4u) << r.dump();
  EXPECT_EQ(r[0], "goal");
  EXPECT_NEAR(r[1].get<double>(), 1, 1e-5);
  EXPECT_NEAR(r[2].get<double>(), 0, 1e-5);
  const auto goal = parse_object_id(r[3].get<std::string>());
  ASSERT_TRUE(goal);
  EXPECT_EQ(s.world().get<framework::Name>(*goal)->value, "Goal");

  // Static objects: scale 1 unless positive.
  for (auto [scale, expected] : {std::pair{"0", 1.0f}, {"-2", 1.0f}, {"2.5", 2.5f}}) {
    r = s.eval(std::string("return sim.map.spawn({mesh = 'models/bench.glb', scale = ") + scale +
               "})");
    ASSERT_TRUE(r.is_string()) << r.dump();
    const auto e = parse_object_id(r.get<std::string>());
    ASSERT_TRUE(e);
    EXPECT_EQ(s.world().get<Transform>(*e)->scale.x, expected) << scale;
    EXPECT_EQ(*s.world().get<SpawnedObject>(*e), SpawnedObject::Obstacle);
  }

  const std::string road =
      "return sim.map.spawn_road({src = {x = 0, y = 0}, dst = {x = 100, y = 0}, highway = true})";
  EXPECT_EQ(s.error(road), "Road network not initialized");
  s.world().insert_resource(worldgen::road_network::RoadNetwork{});
  EXPECT_EQ(s.error(road), "<ok>");
  EXPECT_EQ(s.error(road),
            "Road junction between nodes NodeIndex(0) and NodeIndex(1) already exists");
  EXPECT_EQ(s.error("return sim.map.spawn_road({src = {x = 100, y = 0}, dst = {x = 0, y = 0}})"),
            "Road junction between nodes NodeIndex(1) and NodeIndex(0) already exists");
  EXPECT_NE(s.error("return sim.map.spawn_road({src = {x = 5, y = 0}, dst = {x = 50, y = 50}})")
                .find("is too close to existing junction"),
            std::string::npos);
}

TEST(ObjectOps, VehiclesReachedThroughTheirOperations) {
  Scene s;
  Json r = s.eval(
      "local q = sim.map.spawn_uav({robot_id = 7, position = {x = 1, y = 2, z = 3}}) "
      "return {q, sim.object.get_robot_id(q), sim.object.get_object_group(q), "
      "sim.object.position(q)}");
  ASSERT_EQ(r.size(), 4u) << r.dump();
  const auto quad = parse_object_id(r[0].get<std::string>());
  ASSERT_TRUE(quad);
  EXPECT_EQ(r[1], 7);
  EXPECT_EQ(r[2], "vehicle");
  expect_vec(r[3], 1, 2, 3, "spawned at");
  EXPECT_TRUE(s.world().has<drone::crazyflie::CrazyflieDroneLoading>(*quad));
  const std::string q = "'" + Scene::id(*quad) + "'";
  // World x points south: 2 m/s along it reads as y = -2 in the map frame.
  s.world().insert(*quad, drone::acceleration::Acceleration{framework::Vec3{2, 0, 0}, std::nullopt,
                                                            std::nullopt});
  expect_vec(s.eval("return sim.object.linear_velocity(" + q + ")"), 0, -2, 0, "velocity");
  // A quadrotor still being set up keeps the command for its controller.
  EXPECT_EQ(s.error("sim.object.attitude_control(" + q + ", {z = 1, vxy = 2, zx = 3, yz = 4})"),
            "<ok>");
  ASSERT_TRUE(s.world().has<drone::PendingControl>(*quad));
  EXPECT_EQ(s.world().get<drone::PendingControl>(*quad)->commands.size(), 1u);
  EXPECT_EQ(s.error("sim.object.attitude_control(ARGS.box, {z = 1, vxy = 2, zx = 3, yz = 4})"),
            "entity doesn't support attitude control");
  EXPECT_EQ(s.error("sim.object.velocity_control(ARGS.box, {z = 1, vxy = 0, vx = 0, vy = 0})"),
            "entity doesn't support velocity control");
  EXPECT_EQ(s.error("sim.object.actuator_control(" + q + ", {1, 2, 3})"),
            "expected 4 actuator values, got 3");
  EXPECT_EQ(s.error("sim.object.actuator_control(" + q + ", {1, 2, 3, 4})"), "<ok>");
  EXPECT_EQ(s.error("sim.object.actuator_control(ARGS.box, {1, 2, 3, 4})"),
            "entity doesn't support actuator control");
  EXPECT_EQ(s.eval("return sim.object.get_robot_id(ARGS.box)"), Json());
  EXPECT_EQ(s.error("sim.object.despawn(" + q + ")"), "<ok>");
  EXPECT_FALSE(s.world().alive(*quad));
  EXPECT_EQ(s.error("sim.object.despawn(ARGS.ball)"), "<ok>");
  EXPECT_FALSE(s.world().alive(s.ball));
}

// Convex hulls and triangle meshes, beside the closed-form shapes of the scene: a hull of the
// cube of half size 1 centred at (30, 0, 1), and a horizontal square of side 2 at height 5
// centred at (0, 30, 5).
TEST_P(MapQueries, HullsAndMeshes) {
  Scene s(GetParam());
  auto& w = s.world();
  std::vector<framework::Vec3> corners;
  for (float x : {-1.0f, 1.0f})
    for (float y : {-1.0f, 1.0f})
      for (float z : {-1.0f, 1.0f}) corners.push_back({x, y, z});
  auto hull = physics::convex_hull(corners);
  ASSERT_TRUE(hull);
  Transform t;
  t.translation = world_from_enu({30, 0, 1});
  const Entity h = w.spawn_with(t, physics::Collider{*hull},
                                physics::CollisionGroups{4, physics::CollisionGroups::kAll},
                                SpawnedObject::Obstacle);
  // World x is south, z is west: the square spans east -1..1 and north 29..31.
  auto mesh =
      physics::trimesh({{-29, 5, -1}, {-31, 5, -1}, {-31, 5, 1}, {-29, 5, 1}}, {0, 1, 2, 0, 2, 3});
  ASSERT_TRUE(mesh);
  const Entity m = w.spawn_with(Transform{}, physics::Collider{*mesh},
                                physics::CollisionGroups{4, physics::CollisionGroups::kAll},
                                SpawnedObject::Obstacle);
  s.sync();
  const std::string hid = Scene::id(h), mid = Scene::id(m);
  const auto ids = [&](const std::string& code) {
    std::multiset<std::string> out;
    for (const auto& r : s.eval(code)) out.insert(r["entity"].get<std::string>());
    return out;
  };
  const std::string obstacles = "groups = {'obstacle'}";
  EXPECT_EQ(ids("return sim.map.intersection_with_point({point = {x = 30.5, z = 1.5}, " +
                obstacles + "})"),
            (Set{hid}));
  EXPECT_EQ(
      ids("return sim.map.intersection_with_point({point = {x = 31.5, z = 1}, " + obstacles + "})"),
      Set{});
  EXPECT_EQ(
      ids("return sim.map.intersection_with_point({point = {y = 30, z = 5}, " + obstacles + "})"),
      Set{});
  EXPECT_EQ(ids("return sim.map.intersection_with_sphere({center = {x = 32, z = 1}, radius = "
                "1.01, " +
                obstacles + "})"),
            (Set{hid}));
  EXPECT_EQ(ids("return sim.map.intersection_with_sphere({center = {x = 32, z = 1}, radius = "
                "0.9, " +
                obstacles + "})"),
            Set{});
  EXPECT_EQ(ids("return sim.map.intersection_with_sphere({center = {y = 30, z = 6}, radius = "
                "1.01, " +
                obstacles + "})"),
            (Set{mid}));
  EXPECT_EQ(ids("return sim.map.intersection_with_sphere({center = {y = 30, z = 6}, radius = "
                "0.9, " +
                obstacles + "})"),
            Set{});

  Json r = s.eval(
      "return sim.map.intersection_with_ray({ray_origin = {x = 35, z = 1}, ray_dir "
      "= {x = -1}, max_toi = 10, " +
      obstacles + "})");
  ASSERT_EQ(r.size(), 1u) << r.dump();
  EXPECT_NEAR(r[0]["toi"].get<float>(), 4, 1e-3);
  expect_vec(r[0]["normal"], 1, 0, 0, "hull normal");
  // From inside, a hollow hull is hit where the ray leaves it.
  r = s.eval(
      "return sim.map.intersection_with_ray({ray_origin = {x = 30.5, z = 1}, ray_dir = "
      "{y = 0.5}, " +
      obstacles + "})");
  ASSERT_EQ(r.size(), 1u) << r.dump();
  EXPECT_NEAR(r[0]["toi"].get<float>(), 2, 1e-3);
  expect_vec(r[0]["normal"], 0, 1, 0, "hull exit normal");
  r = s.eval(
      "return sim.map.intersection_with_ray({ray_origin = {y = 30, z = 10}, ray_dir = {z "
      "= -2}, " +
      obstacles + "})");
  ASSERT_EQ(r.size(), 1u) << r.dump();
  EXPECT_EQ(r[0]["entity"], mid);
  EXPECT_NEAR(r[0]["toi"].get<float>(), 2.5, 1e-3);
  EXPECT_NEAR(std::abs(r[0]["normal"]["z"].get<float>()), 1, 1e-4);

  r = s.eval("return sim.map.find_nearest({point = {x = 33, y = 0.5, z = 1}, " + obstacles + "})");
  EXPECT_EQ(r["entity"], hid);
  expect_vec(r["point"], 31, 0.5, 1, "hull projection");
  EXPECT_FALSE(r["is_inside"].get<bool>());
  r = s.eval("return sim.map.find_nearest({point = {x = 30.8, z = 1}, " + obstacles + "})");
  expect_vec(r["point"], 31, 0, 1, "hull from inside");
  EXPECT_TRUE(r["is_inside"].get<bool>());
  r = s.eval("return sim.map.find_nearest({point = {x = 0.5, y = 30, z = 7}, " + obstacles + "})");
  EXPECT_EQ(r["entity"], mid);
  expect_vec(r["point"], 0.5, 30, 5, "mesh projection");
  EXPECT_FALSE(r["is_inside"].get<bool>());
}

TEST(MapQueryRecords, JsonParameters) {
  // The positional form, null fields, ignored keys, and the readers' messages.
  auto p = from_json_data<RaycastParams>(
      R"([{"x": 1}, {"z": -1}, null, true, ["goal", "vehicle"], ["3v1"], 0])");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->ray_origin.x, 1);
  EXPECT_EQ(p->ray_dir.z, -1);
  EXPECT_FALSE(p->max_toi);
  EXPECT_TRUE(p->solid);
  ASSERT_TRUE(p->groups);
  EXPECT_EQ(p->groups->size(), 2u);
  EXPECT_EQ(p->exclude, (std::vector<ObjectId>{Entity{3, 1}}));
  EXPECT_EQ(p->limit, 0u);
  EXPECT_FALSE(p->anchor);
  auto n =
      from_json_data<FindNearestParams>(R"({"groups": null, "other": [1, 2], "anchor": "2v1"})");
  ASSERT_TRUE(n) << n.error();
  EXPECT_FALSE(n->groups);
  EXPECT_EQ(n->anchor, (Entity{2, 1}));
  using script_fixture::json_error;
  EXPECT_EQ(json_error<FindAllParams>(R"({"groups": ["tree"]})"),
            "unknown variant `tree`, expected one of `terrain`, `obstacle`, `vehicle`, `goal`");
  EXPECT_NE(
      json_error<FindAllParams>(R"({"groups": [], "groups": []})").find("duplicate field `groups`"),
      std::string::npos);
  EXPECT_NE(json_error<SphereIntersectionParams>("3").find("struct SphereIntersectionParams"),
            std::string::npos);
}

TEST(SessionOps, ClockModesAndState) {
  Scene s;
  using vastrel_sim::time::PhysicsTime;
  const auto state = [&] {
    const Json r = s.eval("local t = sim.session.state() return {t.time_us, t.speed}");
    return r.dump();
  };
  s.eval("sim.session.run({speed = 2})");
  EXPECT_EQ(state(), "[0,2]");
  s.eval("sim.session.pause()");
  EXPECT_EQ(state(), "[0,0]");
  s.eval("sim.session.run()");
  EXPECT_EQ(state(), "[0,1]");
  s.eval("sim.session.step()");
  EXPECT_EQ(state(), "[0,0]");
  for (const char* bad : {"0/0", "math.huge", "-math.huge", "-0.5"})
    EXPECT_NE(s.error(std::string("sim.session.run({speed = ") + bad + "})").find("invalid speed"),
              std::string::npos)
        << bad;
  s.world().resource<PhysicsTime>().advance_by(std::chrono::milliseconds(1500));
  EXPECT_EQ(state(), "[1500000,0]");
  int restarts = 0;
  s.world().add_observer<vastrel_sim::time::SimulationRestart>(
      "count", [&](framework::Sys&, const vastrel_sim::time::SimulationRestart&) { ++restarts; });
  s.eval("sim.session.restart()");
  EXPECT_EQ(restarts, 1);
  framework::World bare;
  EXPECT_EQ(modules::session::state(bare).error(), "internal error");
}

// Takes the names a module registers, in order (asynchronous ones marked with '*').
struct NameList {
  std::vector<std::string> names;
  modules::Registration add(std::string_view n) {
    names.emplace_back(n);
    return {};
  }
  template <class F>
  modules::Registration register_object_function(std::string_view n, F) {
    return add(n);
  }
  template <class F>
  modules::Registration register_watched_object_value(std::string_view n, F) {
    return add(n);
  }
  template <class F>
  modules::Registration register_async_object_function(std::string_view n, F) {
    return add(std::string(n) + "*");
  }
  template <class F>
  modules::Registration register_async_function(std::string_view n, F) {
    return add(std::string(n) + "*");
  }
  template <class F>
  modules::Registration register_function(std::string_view n, F) {
    return add(n);
  }
};

TEST(ObjectOps, NamespaceOrderAndCameraRequests) {
  NameList names;
  // The registration order is the order remote clients and scripts see.
  ASSERT_TRUE(modules::object::init(names));
  EXPECT_EQ(fmt::format("{}", fmt::join(names.names, " ")),
            "position set_position gps_position set_gps_position rotation_angles "
            "set_rotation_angles rotation_quat set_rotation_quat linear_velocity angular_velocity "
            "acceleration attitude_control velocity_control position_control actuator_control "
            "request_image* get_object_group get_robot_id compute_aabb compute_bounding_sphere "
            "despawn");
  NameList map;
  ASSERT_TRUE(modules::map::init(map));
  EXPECT_EQ(fmt::format("{}", fmt::join(map.names, " ")),
            "gps_to_enu enu_to_gps set_zero find_all find_nearest find_in_aabb "
            "intersection_with_point intersection_with_sphere intersection_with_ray spawn_uav "
            "spawn_ugv spawn_urdf* spawn spawn_road spawn_goal spawn_camera");
  Scene s;
  auto& w = s.world();
  EXPECT_EQ(modules::object::request_image(w, Entity{999, 1}, {}).error(), "entity not found");
  EXPECT_EQ(modules::object::request_image(w, s.box, {}).error(), "unable to get camera");
}

TEST(ScriptEval, RemoteBody) {
  framework::World bare;
  EXPECT_EQ(lua::eval(bare, EvalParams{"1 + 2", std::nullopt}).error(),
            "lua interpreter not available");
  Scene s;
  EXPECT_EQ(lua::eval(s.world(), EvalParams{"1 + 2", std::nullopt}), Json(3));
  EXPECT_EQ(lua::eval(s.world(), EvalParams{"local a = 2 return a * 3", std::nullopt}),
            Json(6));
  EXPECT_EQ(lua::eval(s.world(), EvalParams{"ARGS.n + 1", Json{{"n", 5}}}), Json(6));
  EXPECT_EQ(lua::eval(s.world(), EvalParams{"local a = 1", std::nullopt}), Json());
  const Json st = *lua::eval(s.world(), EvalParams{"sim.session.state()", std::nullopt});
  EXPECT_TRUE(st.contains("time_us") && st.contains("speed") && st.contains("fps")) << st.dump();
  EXPECT_EQ(lua::eval(s.world(), EvalParams{"return +", std::nullopt}).error(),
            "eval:1: unexpected symbol near '+'");
}

}  // namespace
