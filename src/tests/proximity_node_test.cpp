// The proximity node: the nearest collider of the selected kinds to the agent's vehicle, with
// its kind, distance, point and name, in a small physics world and through engine graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "../../vastrel-engine/tests/test_support.hpp"
#include "engine/vastrel/agent/agent.hpp"
#include "engine/vastrel/agent/nodes/proximity.hpp"
#include "engine/vastrel/agent/nodes/sensors.hpp"
#include "engine/vastrel/graph/nodes.hpp"
#include "engine_sim.hpp"
#include "framework/world.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "test_quad.hpp"
#include "vehicles/drone/vehicle.hpp"
#include "vehicles/drone/vehicle_body.hpp"

namespace ve = vastrel_engine;
namespace nodes = vastrel::agent::nodes;
using binding_test::edge_json;
using binding_test::graph_json;
using binding_test::node_json;
using framework::Entity;
using framework::Transform;
using framework::Vec3;
using framework::World;

namespace {

// Ground plane at y = 0, a 2 m tower at scene (10, 1, 0), a goal ball at (0, 1, -6), an
// unnamed obstacle and a collider without groups far away, and two drones: ours at
// (0, 1, 0), another at (0, 1, 3).
struct Scene {
  World w;
  Entity ground, tower, goal, other, ours, ungrouped;
  Scene() {
    w.insert_resource(physics::PhysicsContext{});
    w.insert_resource(drone::VehicleBodies{});
    ground = fixed(Transform::from_xyz(0, 0, 0), physics::HalfSpace{}, 2);
    w.insert(ground, vastrel_sim::SpawnedObject::Terrain);
    w.insert(ground, framework::Name{"Ground"});
    tower = fixed(Transform::from_xyz(10, 1, 0), physics::Cuboid{{1, 1, 1}}, 4);
    w.insert(tower, vastrel_sim::SpawnedObject::Obstacle);
    w.insert(tower, framework::Name{"Tower"});
    goal = fixed(Transform::from_xyz(0, 1, -6), physics::Ball{0.5f}, 16);
    w.insert(goal, vastrel_sim::SpawnedObject::Goal);
    w.insert(goal, framework::Name{"Goal"});
    // An obstacle object without a name, whose collider is its child.
    const Entity crate = w.spawn_with(Transform::from_xyz(-30, 1, 0));
    w.insert(crate, vastrel_sim::SpawnedObject::Obstacle);
    const Entity crate_collider = fixed(Transform::from_xyz(-30, 1, 0), physics::Cuboid{}, 4);
    w.set_parent(crate_collider, crate);
    ungrouped =
        w.spawn_with(Transform::from_xyz(0, 1, 40), physics::RigidBody{physics::BodyKind::Fixed},
                     physics::Collider{physics::Cuboid{}});
    ours = drone_at({0, 1, 0});
    other = drone_at({0, 1, 3});
    w.resource<physics::PhysicsContext>().sync_world_to_physics(w);
    drone::sync_vehicle_bodies(w);
  }
  template <class Shape>
  Entity fixed(Transform at, Shape shape, std::uint32_t groups) {
    return w.spawn_with(at, physics::RigidBody{physics::BodyKind::Fixed}, physics::Collider{shape},
                        physics::CollisionGroups{groups, physics::CollisionGroups::kAll});
  }
  Entity drone_at(Vec3 at) {
    framework::Commands cmd(&w);
    auto ec = cmd.spawn();
    drone::spawn_crazyflie_drone(ec, 1);
    ec.insert(Transform::from_xyz(at.x, at.y, at.z));
    w.apply(cmd);
    vsr_test::build_test_quad(w, ec.id());
    return ec.id();
  }
  std::optional<nodes::Nearest> near(Vec3 at, std::uint32_t mask) {
    return nodes::nearest_collider(w, w.resource<physics::PhysicsContext>(), at, mask, ours);
  }
  std::string id(Entity e) { return std::to_string(e.index) + "v" + std::to_string(e.generation); }
};

}  // namespace

TEST(ProximityQuery, NearestOfTheSelectedKinds) {
  Scene s;
  const Vec3 p{0, 1, 0};
  struct Case {
    std::uint32_t mask;
    std::optional<Entity> object;
    float distance;
    Vec3 point;
  };
  const std::vector<Case> cases{
      {nodes::proximity_mask(true, false, false, false), s.ground, 1, {0, 0, 0}},
      {nodes::proximity_mask(false, true, false, false), s.tower, 9, {9, 1, 0}},
      {nodes::proximity_mask(false, false, false, true), s.goal, 5.5f, {0, 1, -5.5f}},
      // The other drone's body (4 cm wide, 1 cm high, rounded by its margin) 3 m behind.
      {nodes::proximity_mask(false, false, true, false), s.other, 2.96f, {0, 1, 2.96f}},
      {nodes::proximity_mask(true, true, true, true), s.ground, 1, {0, 0, 0}},
      {0, std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    const auto hit = s.near(p, c.mask);
    ASSERT_EQ(hit.has_value(), c.object.has_value());
    if (!hit) continue;
    EXPECT_NEAR(hit->distance, c.distance, 0.02f);
    EXPECT_NEAR((hit->point - c.point).length(), 0.0f, 0.02f);
    EXPECT_NE(hit->kinds & c.mask, 0u);
    // A vehicle's hit is the collider entity below it.
    if (c.object == s.other) {
      EXPECT_EQ(s.w.parent(hit->collider), s.other);
    } else {
      EXPECT_EQ(hit->collider, *c.object);
    }
  }
}

TEST(ProximityQuery, InsideOwnVehicleAndNames) {
  Scene s;
  // Inside the tower: its own position at distance 0.
  const auto inside = s.near({10.2f, 1.5f, 0}, nodes::proximity_mask(false, true, false, false));
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->distance, 0.0f);
  EXPECT_EQ(inside->point, (Vec3{10.2f, 1.5f, 0}));
  // Our own drone never counts, even at its own position: the other drone is found.
  const auto vehicle = s.near({0, 1, 0}, nodes::proximity_mask(false, false, true, false));
  ASSERT_TRUE(vehicle);
  EXPECT_EQ(s.w.parent(vehicle->collider), s.other);
  // A collider without groups counts as every kind.
  const auto all = s.near({0, 1, 40.6f}, nodes::proximity_mask(false, false, true, false));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->collider, s.ungrouped);
  EXPECT_EQ(all->kinds, physics::CollisionGroups::kAll);
  // Names: named object, vehicle through its collider, unnamed object, no object.
  EXPECT_EQ(nodes::proximity_name(s.w, s.tower), "Tower (" + s.id(s.tower) + ")");
  EXPECT_EQ(nodes::proximity_name(s.w, vehicle->collider), "Crazyflie (" + s.id(s.other) + ")");
  const auto crate = s.near({-28, 1, 0}, nodes::proximity_mask(false, true, false, false));
  ASSERT_TRUE(crate);
  EXPECT_EQ(nodes::proximity_name(s.w, crate->collider),
            "<unknown> (" + s.id(*s.w.parent(crate->collider)) + ")");
  EXPECT_EQ(nodes::proximity_name(s.w, s.ungrouped), "");
}

// More colliders than the query measures, all within a metre of the point: the nearest, made
// last, is still found, since boxes are measured nearest first.
TEST(ProximityQuery, BoundedAmongManyColliders) {
  Scene s;
  const Vec3 p{49, 1, 10};
  const auto box = [&](Vec3 at) {
    s.fixed(Transform::from_xyz(at.x, at.y, at.z), physics::Cuboid{{0.01f, 0.01f, 0.01f}}, 4);
  };
  const int n = 3 * static_cast<int>(nodes::kProximityCandidates);
  for (int i = 0; i < n; ++i) {
    const float a = static_cast<float>(i) * 0.7f, b = static_cast<float>(i) * 0.3f;
    box(p + Vec3{std::cos(a) * std::cos(b), std::sin(b), std::sin(a) * std::cos(b)} * 0.8f);
  }
  box(p + Vec3{0, 0, 0.31f});
  s.w.resource<physics::PhysicsContext>().sync_world_to_physics(s.w);
  const auto hit = s.near(p, nodes::proximity_mask(false, true, false, false));
  ASSERT_TRUE(hit);
  EXPECT_NEAR(hit->distance, 0.3f, 1e-4f);
}

namespace {

struct Seen {
  std::vector<std::string> texts;
};

const std::array<std::string, 4> kFlags{"Ground", "Obstacles", "Vehicles", "Goal"};
const std::vector<binding_test::Pin> kOutputs{
    {"IsGround", "boolean", ""}, {"IsObstacle", "boolean", ""}, {"IsVehicle", "boolean", ""},
    {"IsGoal", "boolean", ""},   {"Distance", "float", ""},     {"Point", "vec3", ""},
    {"Name", "string", ""}};

// Runs start -> proximity(flags) -> sink of its seven outputs, for our drone of a scene.
struct ProximityGraph {
  ve::Registry registry = ve::Registry::init();
  ProximityGraph() {
    vastrel::agent::register_agent_nodes(registry, 0);
    binding_test::register_entry(registry, "test/start", {{"exec", "flow"}, {"on", "boolean"}});
    EXPECT_TRUE(registry.register_node(
        {"test/sink",
         [](ve::NodeTypeDescription& node) -> ve::EngineResult<void> {
           node.add_input(*node.type_id("flow"), "exec", "");
           for (const auto& pin : kOutputs) node.add_input(*node.type_id(pin.type), pin.id, "");
           return {};
         },
         [](ve::BuildContextView&) -> ve::EngineResult<ve::Runner> {
           return ve::Runner([](ve::RunContextView& run) -> ve::EngineResult<void> {
             auto seen = run.resource_set().write<Seen>();
             if (!seen || !seen->has_value())
               return std::unexpected(ve::EngineError::from_message("Seen not found"));
             for (std::size_t i = 0; i < run.inputs_len(); ++i)
               (**seen)->texts.push_back(run.input(i).debug_text());
             return {};
           });
         }}));
  }
  // Flags as JSON constants; an empty one is wired from the entry node instead. Gives the
  // seven output texts (none when the node failed) and the load error or run messages.
  std::pair<std::vector<std::string>, std::string> run(Scene& s,
                                                       const std::array<std::string, 4>& flags) {
    std::vector<binding_test::Pin> inputs{{"flow", "flow", ""}};
    for (std::size_t i = 0; i < 4; ++i) inputs.push_back({kFlags[i], "boolean", flags[i]});
    std::vector<binding_test::Pin> outputs{{"", "flow", ""}};
    outputs.insert(outputs.end(), kOutputs.begin(), kOutputs.end());
    std::vector<binding_test::Pin> sink_inputs{{"exec", "flow", ""}};
    sink_inputs.insert(sink_inputs.end(), kOutputs.begin(), kOutputs.end());
    std::vector<std::string> ops{
        node_json("start", "test/start", {}, {{"exec", "flow", ""}, {"on", "boolean", ""}}),
        node_json("p", "robotics/sensors/proximity/4", inputs, outputs),
        node_json("sink", "test/sink", sink_inputs, {}), edge_json("start", "exec", "p", "flow"),
        edge_json("p", "", "sink", "exec")};
    for (const auto& pin : kOutputs) ops.push_back(edge_json("p", pin.id, "sink", pin.id));
    for (std::size_t i = 0; i < 4; ++i)
      if (flags[i].empty()) ops.push_back(edge_json("start", "on", "p", kFlags[i]));
    binding_test::LoadedGraph graph(graph_json(ops), registry);
    if (!graph.graph) return {{}, graph.load_error};
    graph.resources().insert(Seen{});
    graph.resources().insert(vastrel::agent::AgentEntity{s.ours});
    utils::world_ptr::WorldPtr ptr(s.w);
    graph.resources().insert(vastrel::graph::WorldResource{ptr});
    std::string messages;
    for (auto& m : graph.run({ve::Data::from_boolean(true)})) messages += m + "\n";
    ptr.invalidate();
    auto seen = graph.resources().read<Seen>();
    if (!seen || !seen->has_value()) return {{}, messages};
    return {(**seen)->texts, messages};
  }
};

std::string text(ve::Data d) { return d.debug_text(); }

}  // namespace

TEST(ProximityNode, OutputsForAHitAndForNothing) {
  Scene s;
  ProximityGraph g;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The tower, 9 m north of the drone: its nearest point in the local frame.
  const Vec3 local = nodes::gps_local_reading({9, 1, 0});
  struct Case {
    std::array<std::string, 4> flags;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {{"false", "true", "false", "false"},
            {text(ve::Data::from_boolean(false)), text(ve::Data::from_boolean(true)),
             text(ve::Data::from_boolean(false)), text(ve::Data::from_boolean(false)),
             text(ve::Data::from_float(9.0)),
             text(ve::Data::from_vec3({local.x, local.y, local.z})),
             text(ve::Data::from_string("Tower (" + s.id(s.tower) + ")"))}},
           {{"false", "false", "false", "false"},
            {text(ve::Data::from_boolean(false)), text(ve::Data::from_boolean(false)),
             text(ve::Data::from_boolean(false)), text(ve::Data::from_boolean(false)),
             text(ve::Data::from_float(std::numeric_limits<double>::infinity())),
             text(ve::Data::from_vec3({nan, nan, nan})), text(ve::Data::from_string(""))}},
       }) {
    auto [seen, messages] = g.run(s, c.flags);
    EXPECT_EQ(seen, c.want) << messages;
  }
}

TEST(ProximityNode, KindsMustBeConstantsAndStateMustExist) {
  Scene s;
  ProximityGraph g;
  // "Ground" wired from another node: the build fails naming the pin.
  auto [none, load_error] = g.run(s, {"", "true", "false", "false"});
  EXPECT_TRUE(none.empty());
  EXPECT_NE(load_error.find("input `Ground` needs a boolean constant"), std::string::npos)
      << load_error;
  // No transform on the vehicle, then no physics context: the run fails with its text.
  s.w.remove<Transform>(s.ours);
  auto [seen, no_transform] = g.run(s, {"true", "true", "true", "true"});
  EXPECT_TRUE(seen.empty());
  EXPECT_NE(no_transform.find("Transform not found"), std::string::npos) << no_transform;
  s.w.insert(s.ours, Transform::from_xyz(0, 1, 0));
  s.w.remove_resource<drone::VehicleBodies>();
  s.w.remove_resource<physics::PhysicsContext>();
  auto [seen2, no_physics] = g.run(s, {"true", "true", "true", "true"});
  EXPECT_TRUE(seen2.empty());
  EXPECT_NE(no_physics.find("the physics context is not available"), std::string::npos)
      << no_physics;
}

// The registry dump lists the node with its pins in order, the output flow pin unnamed.
TEST(DumpMeta, ListsTheProximityNode) {
  const auto meta = engine_sim::registry_meta();
  ASSERT_FALSE(meta.is_null());
  const nlohmann::json* node = nullptr;
  for (const auto& n : meta.at("nodes"))
    if (n.at("type") == "robotics/sensors/proximity/4") node = &n;
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->value("label", ""), "Proximity");
  std::vector<std::string> inputs, outputs;
  for (const auto& pin : node->at("inputs")) inputs.push_back(pin.value("label", ""));
  for (const auto& pin : node->at("outputs")) outputs.push_back(pin.value("label", ""));
  EXPECT_EQ(inputs, (std::vector<std::string>{"flow", "Ground", "Obstacles", "Vehicles", "Goal"}));
  EXPECT_EQ(outputs, (std::vector<std::string>{"", "IsGround", "IsObstacle", "IsVehicle", "IsGoal",
                                               "Distance", "Point", "Name"}));
}
