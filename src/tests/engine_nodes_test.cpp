// The simulator's data types in the engine (JSON and debug forms through the engine's own
// callbacks), the map nodes in engine graphs, and the world graph's node set.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "../../vastrel-engine/tests/test_support.hpp"
#include "engine/vastrel/common/types.hpp"
#include "engine/vastrel/graph/nodes.hpp"
#include "engine_sim.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "framework/world.hpp"
#include "platform/utils/base64.hpp"
#include "platform/utils/geo.hpp"

using namespace vastrel::types;
using binding_test::edge_json;
using binding_test::graph_json;
using binding_test::node_json;
namespace ve = vastrel_engine;
namespace tb = exec_graph_toolbox;

namespace {

template <class T>
std::string round_trip_error(std::string_view text) {
  auto r = from_json<T>(text);
  return r ? std::string("<ok>") : r.error();
}

}  // namespace

TEST(SimTypes, JsonForms) {
  EXPECT_EQ(to_json(SimEntity{}), "8589934591");
  EXPECT_EQ(to_json(SimStatus{3, -1.0f}), R"({"agents":3,"speed":-1.0})");
  EXPECT_EQ(to_json(SimStatus{2, 0.1f}), R"({"agents":2,"speed":0.1})");
  EXPECT_EQ(to_json(SimGraphHandle{}), "null");
  EXPECT_EQ(to_json(SimGraphHandle{"a\"b"}), R"("a\"b")");
  EXPECT_EQ(to_json(SimSensors{}),
            R"({"cont":0.0,"pos":[0.0,0.0,0.0],"att":[0.0,0.0,0.0],"lvel":[0.0,0.0,0.0],)"
            R"("avel":[0.0,0.0,0.0],"acc":[0.0,0.0,0.0]})");
  EXPECT_EQ(to_json(CameraImage{}), R"("data:image/tiff;base64,")");
  EXPECT_EQ(to_json(CameraImage{"hello", CameraImageFormat::Png}),
            R"("data:image/png;base64,aGVsbG8=")");
  SimSensors nan;
  nan.cont = std::nanf("");
  const std::string nan_text = to_json(nan);
  EXPECT_EQ(nan_text.substr(0, 12), R"({"cont":null)");
  EXPECT_NE(round_trip_error<SimSensors>(nan_text), "<ok>");
}

// The sensor record is written as text; it reads as the JSON writer writes the same record
// built as a JSON value (shortest float digits, plain or exponent form, null if not finite).
TEST(SimTypes, SensorRecordTextIsTheJsonWritersText) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values{0.1f,     -2.5f,   -0.0f, 1e-7f, 3.4028235e38f, 123456.7f,
                                  1.17e-38f, 1e16f,   9.81f, inf,   -inf,          std::nanf("")};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto at = [&](std::size_t k) { return values[(i + k) % values.size()]; };
    const SimSensors v{at(0),
                       {at(1), at(2), at(3)},
                       {at(4), at(5), at(6)},
                       {at(7), at(8), at(9)},
                       {at(10), at(11), at(0)},
                       {at(2), at(4), at(6)}};
    const auto number = [](float f) {
      return std::isfinite(f) ? tb::Json(std::stod(fmt::format("{}", f)))
                              : tb::Json();
    };
    const auto vec = [&](const Vec3f& a) {
      return tb::Json::array({number(a[0]), number(a[1]), number(a[2])});
    };
    tb::Json j = tb::Json::object();
    j["cont"] = number(v.cont);
    j["pos"] = vec(v.pos);
    j["att"] = vec(v.att);
    j["lvel"] = vec(v.lvel);
    j["avel"] = vec(v.avel);
    j["acc"] = vec(v.acc);
    EXPECT_EQ(to_json(v), tb::write_json(j)) << i;
  }
}

TEST(SimTypes, Readers) {
  EXPECT_EQ(*from_json<SimStatus>("[3,0.5]"), (SimStatus{3, 0.5f}));
  EXPECT_EQ(*from_json<SimStatus>(R"( {"agents":1,"speed":0,"x":[1]})"
                                  "\n"),
            (SimStatus{1, 0.0f}));
  EXPECT_EQ(*from_json<SimGraphHandle>(R"("g1")"), (SimGraphHandle{"g1"}));
  EXPECT_EQ(*from_json<SimEntity>("4294967301"), (SimEntity{4294967301ull}));
  EXPECT_EQ(*from_json<CameraImage>(R"("data:image/tiff;base64,")"), CameraImage{});
  EXPECT_EQ(*from_json<CameraImage>(R"("data:image/jpeg;base64,aGk=")"),
            (CameraImage{"hi", CameraImageFormat::Jpeg}));
  struct Bad {
    std::string text, expected;
  };
  for (const Bad& c : std::vector<Bad>{{R"({"speed":1.0})", "missing field `agents`"},
                                       {R"({"agents":1,"agents":2,"speed":0})", "duplicate field"},
                                       {R"({"agents":1.5,"speed":0})", "invalid type"},
                                       {R"({"agents":1,"speed":0} x)", "trailing"},
                                       {R"({"agents":-1,"speed":0})", "invalid"}}) {
    const std::string e = round_trip_error<SimStatus>(c.text);
    EXPECT_NE(e.find(c.expected), std::string::npos) << c.text << " -> " << e;
  }
  for (const char* t : {R"("data:image/gif;base64,aGk=")", R"("data:image/png;base64")"})
    EXPECT_EQ(round_trip_error<CameraImage>(t), "Invalid image format") << t;
  EXPECT_NE(round_trip_error<CameraImage>(R"("data:image/png;base64,a*==")"), "<ok>");
  // Generation zero and the kind flag are no entities.
  EXPECT_NE(round_trip_error<SimEntity>("5"), "<ok>");
  EXPECT_NE(round_trip_error<SimEntity>("9223372041149743109"), "<ok>");
  EXPECT_NE(round_trip_error<SimSensors>(R"({"cont":0,"pos":[0,0],"att":[0,0,0],)"
                                         R"("lvel":[0,0,0],"avel":[0,0,0],"acc":[0,0,0]})"),
            "<ok>");
}

TEST(SimTypes, DebugForms) {
  EXPECT_EQ(debug(SimEntity{}, false), "SimEntity(PLACEHOLDER)");
  EXPECT_EQ(debug(SimEntity{4294967301ull}, false), "SimEntity(5v1#4294967301)");
  EXPECT_EQ(debug(SimStatus{2, 1.0f}, false), "SimStatus { agents: 2, speed: 1.0 }");
  EXPECT_EQ(debug(SimStatus{2, 1.0f}, true), "SimStatus {\n    agents: 2,\n    speed: 1.0,\n}");
  EXPECT_EQ(debug(SimGraphHandle{}, false), "SimGraphHandle(None)");
  EXPECT_EQ(debug(SimGraphHandle{"a\nb"}, false), R"(SimGraphHandle(Some("a\nb")))");
  EXPECT_EQ(debug(SimGraphHandle{"g"}, true),
            "SimGraphHandle(\n    Some(\n        \"g\",\n    ),\n)");
  EXPECT_EQ(debug(CameraImage{}, true), "<Tiff, 0 bytes>");
  const std::string sensors = debug(SimSensors{}, false);
  EXPECT_EQ(sensors.substr(0, 52), "SimSensors { cont: 0.0, pos: Vec3(0.0, 0.0, 0.0), at");
  EXPECT_NE(debug(SimSensors{}, true).find("    pos: Vec3(\n        0.0,\n"), std::string::npos);
}

TEST(SimTypes, Base64) {
  using utils::base64_decode;
  using utils::base64_encode;
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba",
                                                       "foobar", std::string("\0\xff", 2)}) {
    EXPECT_EQ(*base64_decode(base64_encode(s)), s);
    EXPECT_EQ(base64_encode(s).size(), utils::base64_size(s.size()));
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  for (const char* bad : {"Zg", "Zg=a", "Z===", "Zh==", "Zm9v!mFy"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  // A data URL is appended after what the buffer holds, at the length data_url_size gives.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "hello"}) {
    std::string out = "{";
    utils::append_data_url(out, "image/png", s);
    EXPECT_EQ(out, "{data:image/png;base64," + base64_encode(s));
    EXPECT_EQ(out.size(), 1 + utils::data_url_size("image/png", s.size()));
  }
}

// The engine calls back into the types: defaults, JSON constants in graph files, debug texts.
TEST(SimTypes, RegisteredTypesServeTheEngine) {
  const auto registry = ve::Registry::init();
  const auto status = register_sim_status_type(registry);
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(register_sim_sensors_type(registry));
  ASSERT_TRUE(register_image_type(registry));
  EXPECT_EQ(registry.type_id("sim_status"), *status);
  // A second registration of the same name is refused.
  EXPECT_FALSE(register_sim_status_type(registry));
  auto seed = registry.data_seed(*status);
  ASSERT_TRUE(seed);
  const ve::Data value = ve::Data::from_opaque(SimStatus{2, 1.0f}, *seed);
  EXPECT_EQ(value.debug_text(), "SimStatus { agents: 2, speed: 1.0 }");
  ASSERT_NE(value.ref().get_opaque<SimStatus>(*seed), nullptr);
  EXPECT_EQ(value.ref().get_opaque<SimStatus>(*seed)->agents, 2u);
}

namespace {

struct Seen {
  std::vector<ve::Vector3> values;
  int runs = 0;
};

ve::EngineResult<void> describe_sink(ve::NodeTypeDescription& node) {
  node.add_input(*node.type_id("flow"), "exec", "");
  node.add_input(*node.type_id("vec3"), "value", "");
  return {};
}

ve::Builder sink_builder() {
  return [](ve::BuildContextView&) -> ve::EngineResult<ve::Runner> {
    return ve::Runner([](ve::RunContextView& run) -> ve::EngineResult<void> {
      auto seen = run.resource_set().write<Seen>();
      if (!seen || !seen->has_value())
        return std::unexpected(ve::EngineError::from_message("Seen not found"));
      ++(**seen)->runs;
      if (auto v = run.input(0).get_vec3()) (**seen)->values.push_back(*v);
      return {};
    });
  };
}

struct MapNodes : ::testing::Test {
  ve::Registry registry = ve::Registry::init();
  framework::World world;
  utils::MapCenter center{47.3977, 8.5456, 488.0};

  void SetUp() override {
    vastrel::graph::register_simulator_nodes(registry);
    binding_test::register_entry(registry, "test/start", {{"exec", "flow"}, {"x", "vec3"}});
    ASSERT_TRUE(registry.register_node({"test/sink", describe_sink, sink_builder()}));
    world.insert_resource(center);
  }

  // Runs start(x) -> node -> sink, with or without the world; gives the value seen and the
  // run's messages.
  std::pair<std::optional<ve::Vector3>, std::vector<std::string>> run(
      const std::string& node_type, const std::string& in, const std::string& out, ve::Vector3 x,
      bool with_world = true, const std::string& type = "vec3", const std::string& constant = "") {
    std::vector<std::string> ops{
        node_json("start", "test/start", {}, {{"exec", "flow", ""}, {"x", "vec3", ""}}),
        node_json("n", node_type, {{in, type, constant}}, {{out, type, ""}}),
        node_json("sink", "test/sink", {{"exec", "flow", ""}, {"value", "vec3", ""}}, {}),
        edge_json("start", "exec", "sink", "exec"), edge_json("n", out, "sink", "value")};
    if (constant.empty()) ops.push_back(edge_json("start", "x", "n", in));
    binding_test::LoadedGraph graph(graph_json(ops), registry);
    EXPECT_NE(graph.graph, nullptr) << graph.load_error;
    if (!graph.graph) return {};
    graph.resources().insert(Seen{});
    utils::world_ptr::WorldPtr ptr(world);
    if (with_world) graph.resources().insert(vastrel::graph::WorldResource{ptr});
    auto messages = graph.run({ve::Data::from_vec3(x)});
    ptr.invalidate();
    auto seen = graph.resources().read<Seen>();
    std::optional<ve::Vector3> value;
    if (seen && seen->has_value() && !(**seen)->values.empty()) value = (**seen)->values.back();
    if (seen && seen->has_value())
      messages.push_back("sink runs: " + std::to_string((**seen)->runs));
    return {value, messages};
  }
};

}  // namespace

TEST_F(MapNodes, ConvertAsTheShellDoes) {
  {
    auto [v, m] = run("map/ltp_to_gps", "LTP", "GPS", {0, 0, 0});
    ASSERT_TRUE(v) << ::testing::PrintToString(m);
    EXPECT_NEAR(v->x, center.lat, 1e-9);
    EXPECT_NEAR(v->y, center.lon, 1e-9);
    EXPECT_EQ(v->z, center.alt);
  }
  {
    auto [v, m] = run("map/ltp_to_gps", "LTP", "GPS", {120.0, -45.0, 7.5});
    ASSERT_TRUE(v);
    const auto expected = center.enu_to_gps(120.0, -45.0, 7.5);
    EXPECT_DOUBLE_EQ(v->x, expected.lat);
    EXPECT_DOUBLE_EQ(v->y, expected.lon);
    EXPECT_EQ(v->z, center.alt + 7.5);
    // And back.
    auto [w, m2] = run("map/gps_to_ltp", "GPS", "LTP", *v);
    ASSERT_TRUE(w);
    EXPECT_NEAR(w->x, 120.0, 1e-6);
    EXPECT_NEAR(w->y, -45.0, 1e-6);
    EXPECT_EQ(w->z, 7.5);
  }
  {
    auto [v, m] = run("map/gps_to_ltp", "GPS", "LTP", {center.lat, center.lon, center.alt + 10});
    ASSERT_TRUE(v);
    EXPECT_NEAR(v->x, 0.0, 1e-6);
    EXPECT_NEAR(v->y, 0.0, 1e-6);
    EXPECT_EQ(v->z, 10.0);
  }
}

TEST_F(MapNodes, FailWithoutTheWorldOrItsCentre) {
  auto [v, m] = run("map/ltp_to_gps", "LTP", "GPS", {1, 2, 3}, false);
  EXPECT_FALSE(v);
  std::string all;
  for (auto& s : m) all += s + "\n";
  EXPECT_NE(all.find("WorldResource not found"), std::string::npos) << all;
  world.remove_resource<utils::MapCenter>();
  auto [v2, m2] = run("map/gps_to_ltp", "GPS", "LTP", {1, 2, 3});
  all.clear();
  for (auto& s : m2) all += s + "\n";
  EXPECT_FALSE(v2);
  EXPECT_NE(all.find("MapCenter not found"), std::string::npos) << all;
}

TEST_F(MapNodes, SelectionNodesHandOnTheirConstant) {
  auto [v, m] = run("map/position", "_", "position", {0, 0, 0}, true, "vec3", "[1.5,-2.0,3.0]");
  ASSERT_TRUE(v) << ::testing::PrintToString(m);
  EXPECT_EQ(*v, (ve::Vector3{1.5, -2.0, 3.0}));
}

TEST(SpawnConversions, EnuAndRotorToScene) {
  const auto t = vastrel::graph::spawn_translation({10, 0, 2});
  EXPECT_EQ(t.x, -0.0f);
  EXPECT_EQ(t.y, 2.0f);
  EXPECT_EQ(t.z, -10.0f);
  const auto id = vastrel::graph::spawn_rotation({1, 0, 0, 0});
  EXPECT_EQ(id, (framework::Quat{-0.0f, -0.0f, 0.0f, 1.0f}));
  // A quarter turn to the left: the nose (scene -z... east is -z) turns to north (-x).
  const double h = std::sin(std::numbers::pi / 4);
  const auto q = vastrel::graph::spawn_rotation({std::cos(std::numbers::pi / 4), -h, 0, 0});
  const framework::Vec3 east{0, 0, -1};
  const auto r = q.rotate(east);
  EXPECT_NEAR(r.x, -1.0f, 1e-6);
  EXPECT_NEAR(r.z, 0.0f, 1e-6);
}

#include <nlohmann/json.hpp>

// The registry dump lists the world graph's node set in the "simulator" registry.
TEST(DumpMeta, ListsTheSimulatorNodeSet) {
  const auto meta = engine_sim::registry_meta();
  ASSERT_FALSE(meta.is_null());
  std::map<std::string, nlohmann::json> nodes, types;
  for (const auto& n : meta.at("nodes")) nodes[n.at("type").get<std::string>()] = n;
  for (const auto& t : meta.at("types")) types[t.at("type").get<std::string>()] = t;
  for (const char* id : {"map/gps_to_ltp", "map/ltp_to_gps", "map/position", "map/trajectory",
                         "map/area", "world/entity/spawn_drone", "world/entity/spawn_tank"})
    EXPECT_TRUE(nodes.contains(id)) << id;
  for (const char* id : {"entity", "agent"}) EXPECT_TRUE(types.contains(id)) << id;
  const auto& spawn = nodes["world/entity/spawn_drone"];
  EXPECT_EQ(spawn.value("label", ""), "Spawn Drone");
  std::vector<std::string> inputs;
  for (const auto& pin : spawn.at("inputs")) inputs.push_back(pin.value("label", ""));
  EXPECT_EQ(inputs, (std::vector<std::string>{"flow", "Position", "Rotation", "RobotId", "Graph"}));
  EXPECT_EQ(nodes["map/gps_to_ltp"].value("label", ""), "GPS to LTP");
  // The vehicle agents' set: the "image" type and the twelve macro interfaces.
  EXPECT_TRUE(types.contains("image"));
  for (const char* id :
       {"robotics/follower/LOS_follower", "robotics/filters/kalman", "robotics/obstacleavoidance",
        "robotics/px4/uorbwrite", "robotics/follower/spatial_LOS_follower"})
    EXPECT_TRUE(nodes.contains(id)) << id;
  const auto& orbit = nodes["robotics/orbitfollower"];
  EXPECT_EQ(orbit.value("label", ""), "OrbitFollower");
  ASSERT_TRUE(orbit.contains("outputs"));
  EXPECT_EQ(orbit.at("outputs").size(), 4u);
}

namespace {

struct Tag {
  std::uint32_t robot_id = 0;
};

}  // namespace

// The spawn node through the vehicle seam, with a stand-in vehicle: the entity it returns
// carries the converted transform, and a named graph asks for an agent.
TEST_F(MapNodes, SpawnNodeQueuesThroughTheVehicleSeam) {
  world.insert_resource(vastrel::graph::VehicleSpawners{
      [](framework::Commands& c, std::uint32_t id) { return c.spawn(Tag{id}).id(); }, nullptr});
  auto spawn = [&](const std::string& type, const std::string& robot, const std::string& graph) {
    std::vector<std::string> ops{
        node_json("start", "test/start", {}, {{"exec", "flow", ""}, {"x", "vec3", ""}}),
        node_json("s", type,
                  {{"flow", "flow", ""},
                   {"Position", "vec3", ""},
                   {"Rotation", "rotor3", "[1.0,0.0,0.0,0.0]"},
                   {"RobotId", "integer", robot},
                   {"Graph", "agent", graph}},
                  {{"flow", "flow", ""}, {"Entity", "entity", ""}}),
        edge_json("start", "exec", "s", "flow"), edge_json("start", "x", "s", "Position")};
    binding_test::LoadedGraph g(graph_json(ops), registry);
    EXPECT_NE(g.graph, nullptr) << g.load_error;
    if (!g.graph) return std::vector<std::string>{"not loaded"};
    utils::world_ptr::WorldPtr ptr(world);
    g.resources().insert(vastrel::graph::WorldResource{ptr});
    auto messages = g.run({ve::Data::from_vec3({10, 0, 2})});
    ptr.invalidate();
    return messages;
  };
  auto joined = [](const std::vector<std::string>& m) {
    std::string all;
    for (auto& s : m) all += s + "\n";
    return all;
  };
  EXPECT_TRUE(spawn("world/entity/spawn_drone", "7", "\"g1\"").empty());
  EXPECT_NE(joined(spawn("world/entity/spawn_drone", "-1", "null")).find("invalid robot id"),
            std::string::npos);
  EXPECT_NE(joined(spawn("world/entity/spawn_tank", "1", "null")).find("not available"),
            std::string::npos);
  int tagged = 0;
  for (std::uint32_t i = 0; i < world.slot_count(); ++i) {
    const auto e = world.entity_at(i);
    if (!e || !world.has<Tag>(*e)) continue;
    ++tagged;
    const auto* t = world.get<framework::Transform>(*e);
    const auto* init = world.get<vastrel::graph::InitializeGraph>(*e);
    ASSERT_TRUE(t && init);
    EXPECT_EQ(world.get<Tag>(*e)->robot_id, 7u);
    EXPECT_EQ(t->translation.y, 2.0f);
    EXPECT_EQ(t->translation.z, -10.0f);
    EXPECT_EQ(init->graph, "g1");
    EXPECT_EQ(init->robot_id, 7u);
    EXPECT_EQ(init->kind, 0);
  }
  EXPECT_EQ(tagged, 1);
}

// ---- The vehicle agents' sensor nodes --------------------------------------------------------

#include "engine/vastrel/agent/agent.hpp"
#include "engine/vastrel/agent/nodes/sensors.hpp"
#include "vehicles/drone/acceleration.hpp"

namespace {

namespace sn = vastrel::agent::nodes;
using framework::Quat;
using framework::Vec3;

void expect_near(Vec3 got, Vec3 want, const std::string& what) {
  EXPECT_NEAR(got.x, want.x, 1e-5f) << what;
  EXPECT_NEAR(got.y, want.y, 1e-5f) << what;
  EXPECT_NEAR(got.z, want.z, 1e-5f) << what;
}

const Quat kLeft90 = Quat::from_axis_angle({0, 1, 0}, std::numbers::pi_v<float> / 2);

}  // namespace

TEST(SensorReadings, FramesAndAngles) {
  const Quat right90 = Quat::from_axis_angle({0, 1, 0}, -std::numbers::pi_v<float> / 2);
  const Quat turned = Quat::from_axis_angle({0, 1, 0}, std::numbers::pi_v<float>);
  expect_near(sn::gps_local_reading({3, 2, -5}), {5, -3, 2}, "coords");
  expect_near(sn::gps_speed_reading({1, 0, 0}), {0, -1, 0}, "speed");
  struct Compass {
    Quat q;
    Vec3 want;
  };
  for (const Compass& c : {Compass{{}, {0, 1, 0}}, Compass{kLeft90, {-1, 0, 0}},
                           Compass{right90, {1, 0, 0}}, Compass{turned, {0, -1, 0}}})
    expect_near(sn::compass_reading(c.q), c.want, "compass");
  // Turning left at 0.5 rad/s about the vertical: a rate about up.
  const auto gyro = sn::gyro_reading({}, {0, 0.5f, 0});
  expect_near({gyro.yz, gyro.zx, gyro.xy}, {0, 0, 0.5f}, "gyro");
  // The same rate seen by a vehicle turned left: still about its own up axis.
  const auto gyro_turned = sn::gyro_reading(kLeft90, {0, 0.5f, 0});
  expect_near({gyro_turned.yz, gyro_turned.zx, gyro_turned.xy}, {0, 0, 0.5f}, "gyro turned");
  // The accelerometer in the vehicle's own axes: a forward push of a vehicle turned left.
  expect_near(sn::accel_reading(kLeft90, kLeft90.rotate({0, 0, -2})), {2, 0, 0}, "accel");
  expect_near(sn::accel_reading({}, {0, 9.81f, 0}), {0, 0, 9.81f}, "accel up");
  const auto level = sn::imu_reading({});
  expect_near({level.yz, level.zx, level.xy}, {0, 0, 0}, "imu level");
  const auto yawed = sn::imu_reading(kLeft90);
  expect_near({yawed.yz, yawed.zx, yawed.xy}, {std::numbers::pi_v<float> / 2, 0, 0}, "imu yaw");
  // Nose up by 0.3 rad: a turn about the right axis.
  const auto pitched = sn::imu_reading(Quat::from_axis_angle({1, 0, 0}, 0.3f));
  EXPECT_NEAR(std::abs(pitched.zx), 0.3f, 1e-5f);
  EXPECT_NEAR(pitched.yz, 0.0f, 1e-5f);
  EXPECT_NEAR(pitched.xy, 0.0f, 1e-5f);
  // The engine's bivector keeps yz and xy and turns zx into -xz.
  EXPECT_EQ(sn::to_engine({1, 2, 3}), (ve::Bivector3{.xy = 3, .xz = -2, .yz = 1}));
}

namespace {

// Records the debug text of what reaches its value pin.
struct SeenText {
  std::vector<std::string> texts;
};

struct SensorNodes : ::testing::Test {
  ve::Registry registry = ve::Registry::init();
  framework::World world;
  framework::Entity vehicle;

  void SetUp() override {
    vastrel::agent::register_agent_nodes(registry, 0);
    binding_test::register_entry(registry, "test/start", {{"exec", "flow"}});
    for (const char* type : {"vec3", "bivec3"}) {
      ASSERT_TRUE(registry.register_node(
          {std::string("test/sink_") + type,
           [type](ve::NodeTypeDescription& node) -> ve::EngineResult<void> {
             node.add_input(*node.type_id("flow"), "exec", "");
             node.add_input(*node.type_id(type), "value", "");
             return {};
           },
           [](ve::BuildContextView&) -> ve::EngineResult<ve::Runner> {
             return ve::Runner([](ve::RunContextView& run) -> ve::EngineResult<void> {
               auto seen = run.resource_set().write<SeenText>();
               if (!seen || !seen->has_value())
                 return std::unexpected(ve::EngineError::from_message("SeenText not found"));
               if (run.input(0).has_value()) (**seen)->texts.push_back(run.input(0).debug_text());
               return {};
             });
           }}));
    }
    vehicle = world.spawn();
  }

  // Runs start -> sink fed by `node`; gives the text seen (none when the sensor failed) and
  // the run's messages.
  std::pair<std::optional<std::string>, std::string> run(const std::string& node,
                                                         const std::string& type,
                                                         const std::string& out,
                                                         bool with_agent = true) {
    binding_test::LoadedGraph graph(
        graph_json({node_json("start", "test/start", {}, {{"exec", "flow", ""}}),
                    node_json("n", node, {}, {{out, type, ""}}),
                    node_json("sink", "test/sink_" + type,
                              {{"exec", "flow", ""}, {"value", type, ""}}, {}),
                    edge_json("start", "exec", "sink", "exec"),
                    edge_json("n", out, "sink", "value")}),
        registry);
    EXPECT_NE(graph.graph, nullptr) << graph.load_error;
    if (!graph.graph) return {};
    graph.resources().insert(SeenText{});
    if (with_agent) graph.resources().insert(vastrel::agent::AgentEntity{vehicle});
    utils::world_ptr::WorldPtr ptr(world);
    graph.resources().insert(vastrel::graph::WorldResource{ptr});
    std::string messages;
    for (auto& m : graph.run()) messages += m + "\n";
    ptr.invalidate();
    auto seen = graph.resources().read<SeenText>();
    if (!seen || !seen->has_value() || (**seen)->texts.empty()) return {std::nullopt, messages};
    return {(**seen)->texts.back(), messages};
  }
  static std::string text(Vec3 v) { return ve::Data::from_vec3({v.x, v.y, v.z}).debug_text(); }
  static std::string text(sn::Bivec b) {
    return ve::Data::from_bivec3(sn::to_engine(b)).debug_text();
  }
};

}  // namespace

// Every sensor's output is the reading of the agent's vehicle state.
TEST_F(SensorNodes, OutputsAgreeWithTheVehicle) {
  const framework::Transform at{{3, 2, -5}, kLeft90, {1, 1, 1}};
  const drone::acceleration::Acceleration acc{Vec3{1, 0, 0.5f}, Vec3{0, 0.5f, 0},
                                              Vec3{0.2f, 9.81f, -1}};
  world.insert(vehicle, at);
  world.insert(vehicle, acc);
  struct Case {
    std::string node, type, out, want;
  };
  for (const Case& c : std::vector<Case>{
           {"robotics/sensors/accel", "vec3", "Accel",
            text(sn::accel_reading(at.rotation, *acc.acceleration))},
           {"robotics/sensors/compass", "vec3", "Compass", text(sn::compass_reading(at.rotation))},
           {"robotics/sensors/gps_local", "vec3", "Coords",
            text(sn::gps_local_reading(at.translation))},
           {"robotics/sensors/gps_speed", "vec3", "Speed", text(Vec3{-0.5f, -1, 0})},
           {"robotics/sensors/gyro", "bivec3", "AngVel",
            text(sn::gyro_reading(at.rotation, *acc.angular_velocity))},
           {"robotics/sensors/imu", "bivec3", "Attitude", text(sn::imu_reading(at.rotation))},
       }) {
    auto [seen, messages] = run(c.node, c.type, c.out);
    ASSERT_TRUE(seen) << c.node << "\n" << messages;
    EXPECT_EQ(*seen, c.want) << c.node;
  }
}

// A vehicle not yet measured: the accelerometer's readers fail with their texts, the rest work.
TEST_F(SensorNodes, MissingStateFailsWithItsText) {
  struct Case {
    std::string node, type, out, error;
  };
  const std::vector<Case> cases{
      {"robotics/sensors/accel", "vec3", "Accel", "acceleration not available"},
      {"robotics/sensors/gps_speed", "vec3", "Speed", "velocity not available"},
      {"robotics/sensors/gyro", "bivec3", "AngVel", "angular velocity not available"},
      {"robotics/sensors/compass", "vec3", "Compass", ""},
      {"robotics/sensors/gps_local", "vec3", "Coords", ""},
      {"robotics/sensors/imu", "bivec3", "Attitude", ""},
  };
  auto [none, no_agent] = run("robotics/sensors/compass", "vec3", "Compass", false);
  EXPECT_FALSE(none);
  EXPECT_NE(no_agent.find("AgentEntity not found"), std::string::npos) << no_agent;
  // No transform, no accelerometer.
  for (const Case& c : cases) {
    auto [seen, messages] = run(c.node, c.type, c.out);
    EXPECT_FALSE(seen) << c.node;
    const std::string want =
        c.node == "robotics/sensors/gps_speed" ? "Acceleration not found" : "Transform not found";
    EXPECT_NE(messages.find(want), std::string::npos) << c.node << "\n" << messages;
  }
  world.insert(vehicle, framework::Transform{});
  world.insert(vehicle, drone::acceleration::Acceleration{});
  for (const Case& c : cases) {
    auto [seen, messages] = run(c.node, c.type, c.out);
    EXPECT_EQ(seen.has_value(), c.error.empty()) << c.node << "\n" << messages;
    if (!c.error.empty()) {
      EXPECT_NE(messages.find(c.error), std::string::npos) << c.node << "\n" << messages;
    }
  }
}

// The registry dump carries the sensor nodes with their pins.
TEST(DumpMeta, ListsTheSensorNodes) {
  const auto meta = engine_sim::registry_meta();
  ASSERT_FALSE(meta.is_null());
  std::map<std::string, nlohmann::json> nodes;
  for (const auto& n : meta.at("nodes")) nodes[n.at("type").get<std::string>()] = n;
  struct Case {
    std::string id, label, output;
  };
  for (const Case& c : std::vector<Case>{{"robotics/sensors/accel", "Accelerometer", "Accel"},
                                         {"robotics/sensors/compass", "Compass", "Compass"},
                                         {"robotics/sensors/gps_local", "GPS Local", "Coords"},
                                         {"robotics/sensors/gps_speed", "GPS Speed", "Speed"},
                                         {"robotics/sensors/gyro", "Gyroscope", "AngVel"},
                                         {"robotics/sensors/imu", "Inertial Unit", "Attitude"}}) {
    ASSERT_TRUE(nodes.contains(c.id)) << c.id;
    const auto& node = nodes[c.id];
    EXPECT_EQ(node.value("label", ""), c.label);
    EXPECT_FALSE(node.contains("inputs") && !node.at("inputs").empty()) << c.id;
    ASSERT_EQ(node.at("outputs").size(), 1u) << c.id;
    EXPECT_EQ(node.at("outputs")[0].value("label", ""), c.output);
  }
}

// ---- The vehicle agents' control nodes -------------------------------------------------------

#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/spy_drone.hpp"

namespace {

using drone::crazyflie::ControllerMode;
using drone::crazyflie::CrazyflieController;
using drone::spy_drone::SpyDroneController;

struct ControlNodes : ::testing::Test {
  ve::Registry registry = ve::Registry::init();
  framework::World world;
  framework::Entity vehicle;

  void SetUp() override {
    vastrel::agent::register_agent_nodes(registry, 2);
    binding_test::register_entry(registry, "test/start", {{"exec", "flow"}});
    vehicle = world.spawn();
  }

  // Runs start -> each node in turn, inputs as constants; gives the run's messages.
  std::string run(
      const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>&
          chain) {
    std::vector<std::string> ops{node_json("start", "test/start", {}, {{"exec", "flow", ""}})};
    std::string from = "start", pin = "exec";
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const std::string id = "n" + std::to_string(i);
      std::vector<binding_test::Pin> inputs{{"flow", "flow", ""}};
      for (const auto& [name, value] : chain[i].second) inputs.push_back({name, "float", value});
      ops.push_back(node_json(id, chain[i].first, inputs, {{"flow", "flow", ""}}));
      ops.push_back(edge_json(from, pin, id, "flow"));
      from = id, pin = "flow";
    }
    binding_test::LoadedGraph graph(graph_json(ops), registry);
    EXPECT_NE(graph.graph, nullptr) << graph.load_error;
    if (!graph.graph) return "not loaded";
    graph.resources().insert(vastrel::agent::AgentEntity{vehicle});
    utils::world_ptr::WorldPtr ptr(world);
    graph.resources().insert(vastrel::graph::WorldResource{ptr});
    std::string messages;
    for (auto& m : graph.run()) messages += m + "\n";
    ptr.invalidate();
    return messages;
  }
  CrazyflieController& drone() { return *world.get_mut<CrazyflieController>(vehicle); }
};

const std::vector<std::pair<std::string, std::string>> kAttitude{
    {"Altitude", "2.0"}, {"YawRate", "0.0"}, {"Pitch", "0.1"}, {"Roll", "0.0"}};
const std::vector<std::pair<std::string, std::string>> kVelocity{
    {"Altitude", "3.0"}, {"YawRate", "0.25"}, {"VLong", "1.5"}, {"VLat", "-0.5"}};
const std::vector<std::pair<std::string, std::string>> kPosition{
    {"Altitude", "4.0"}, {"Yaw", "0.5"}, {"East", "10.0"}, {"North", "-2.0"}};

}  // namespace

TEST_F(ControlNodes, DroneSetPointsAndModes) {
  CrazyflieController c;
  c.setpoint.east = 7, c.setpoint.north = 8;
  world.insert(vehicle, c);
  auto m = run({{"robotics/controls/attitude", kAttitude}});
  EXPECT_EQ(drone().mode, ControllerMode::Attitude) << m;
  EXPECT_EQ(drone().setpoint.altitude, 2.0);
  EXPECT_EQ(drone().setpoint.pitch, 0.1);
  EXPECT_EQ(drone().setpoint.roll, 0.0);
  EXPECT_EQ(drone().setpoint.east, 7.0);  // not written: kept
  EXPECT_EQ(drone().setpoint.north, 8.0);
  // Velocity then position in one run: position mode, the velocity targets stay stored.
  m = run({{"robotics/controls/velocity", kVelocity}, {"robotics/controls/position", kPosition}});
  EXPECT_EQ(drone().mode, ControllerMode::Position) << m;
  EXPECT_EQ(drone().setpoint.forward, 1.5);
  EXPECT_EQ(drone().setpoint.lateral, -0.5);
  EXPECT_EQ(drone().setpoint.yaw_rate, 0.25);
  EXPECT_EQ(drone().setpoint.altitude, 4.0);
  EXPECT_EQ(drone().setpoint.yaw, 0.5);
  EXPECT_EQ(drone().setpoint.east, 10.0);
  EXPECT_EQ(drone().setpoint.north, -2.0);
  // A crashed drone stays disabled, its targets still overwritten.
  drone().mode = ControllerMode::Disabled;
  run({{"robotics/controls/attitude", kAttitude}});
  EXPECT_EQ(drone().mode, ControllerMode::Disabled);
  EXPECT_EQ(drone().setpoint.altitude, 2.0);
}

TEST_F(ControlNodes, TankTakesValuesUnlessHalted) {
  world.insert(vehicle, SpyDroneController{});
  const std::vector<std::pair<std::string, std::string>> in{
      {"left", "3.0"}, {"right", "-3.0"}, {"stop", "0.5"}};
  auto m = run({{"robotics/controllers/custom/scout", in}});
  const auto* tank =
      std::get_if<drone::spy_drone::Tank>(&world.get<SpyDroneController>(vehicle)->mode);
  ASSERT_TRUE(tank) << m;
  EXPECT_EQ(tank->left, 3.0f);
  EXPECT_EQ(tank->right, -3.0f);
  EXPECT_EQ(tank->stop, 0.5f);
  world.get_mut<SpyDroneController>(vehicle)->mode = drone::spy_drone::Halted{};
  run({{"robotics/controllers/custom/scout", in}});
  EXPECT_TRUE(std::holds_alternative<drone::spy_drone::Halted>(
      world.get<SpyDroneController>(vehicle)->mode));
}

TEST_F(ControlNodes, WrongVehicleOrMissingAgentFails) {
  world.insert(vehicle, CrazyflieController{});
  const std::string m = run({{"robotics/controllers/custom/scout",
                              {{"left", "1.0"}, {"right", "1.0"}, {"stop", "0.0"}}}});
  EXPECT_NE(m.find("SpyDroneController not found"), std::string::npos) << m;
  world.remove<CrazyflieController>(vehicle);
  world.insert(vehicle, SpyDroneController{});
  const std::string d = run({{"robotics/controls/position", kPosition}});
  EXPECT_NE(d.find("CrazyflieController not found"), std::string::npos) << d;
  EXPECT_TRUE(std::holds_alternative<drone::spy_drone::Keyboard>(
      world.get<SpyDroneController>(vehicle)->mode));
}

// A tick lends its world pointer to its own slot (every copy of it) on its own thread while it
// runs, without a lock; a nested tick hands the outer one back when it ends.
TEST(WorldSlot, ATickLendsItsPointerToItsSlotOnItsThread) {
  using vastrel::graph::WorldResource;
  framework::World world;
  const utils::world_ptr::WorldPtr outer(world), inner(world);
  const WorldResource a{outer}, b{inner}, empty{};
  const WorldResource a_copy = a;
  EXPECT_EQ(a.ticking(), nullptr);
  {
    const WorldResource::Tick tick(a, outer);
    EXPECT_EQ(a.ticking(), &outer);
    EXPECT_EQ(a_copy.ticking(), &outer);
    EXPECT_EQ(b.ticking(), nullptr);
    EXPECT_FALSE(empty.get());
    {
      const WorldResource::Tick nested(b, inner);
      EXPECT_EQ(b.ticking(), &inner);
      EXPECT_EQ(a.ticking(), nullptr);
    }
    EXPECT_EQ(a.ticking(), &outer);
    EXPECT_EQ(b.ticking(), nullptr);
    const utils::world_ptr::WorldPtr* elsewhere = &outer;
    std::optional<utils::world_ptr::WorldPtr> got;
    std::thread([&] {
      elsewhere = a.ticking();
      got = a.get();
    }).join();
    EXPECT_EQ(elsewhere, nullptr);
    EXPECT_TRUE(got);  // from the slot, under its lock
  }
  EXPECT_EQ(a.ticking(), nullptr);
  EXPECT_TRUE(a.get());
  outer.invalidate();
  inner.invalidate();
}

// Each vehicle kind gets its own controls.
TEST(ControlNodeSets, ByVehicleKind) {
  struct Case {
    std::uint8_t kind;
    bool drone, tank;
  };
  for (const Case& c : {Case{0, true, false}, Case{1, false, true}, Case{2, true, true}}) {
    ve::Registry registry = ve::Registry::init();
    vastrel::agent::register_agent_nodes(registry, c.kind);
    binding_test::register_entry(registry, "test/start", {{"exec", "flow"}});
    for (const auto& [id, want, names] :
         {std::tuple{"robotics/controls/attitude", c.drone,
                     std::vector<std::string>{"Altitude", "YawRate", "Pitch", "Roll"}},
          std::tuple{"robotics/controllers/custom/scout", c.tank,
                     std::vector<std::string>{"left", "right", "stop"}}}) {
      std::vector<binding_test::Pin> inputs{{"flow", "flow", ""}};
      for (const auto& name : names) inputs.push_back({name, "float", "0.0"});
      binding_test::LoadedGraph graph(
          graph_json({node_json("n", id, inputs, {{"flow", "flow", ""}})}), registry);
      EXPECT_EQ(graph.graph != nullptr, want) << int(c.kind) << " " << id << graph.load_error;
    }
  }
}
