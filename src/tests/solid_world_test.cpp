// A solid world, end to end: the simulator program (headless, its own copy of the assets with a
// URDF robot beside them) driven by the npm `centrifuge` client. Placed buildings stop vehicles,
// the map queries and the bounds operations find every kind of object, and depth and colour
// cameras see what is there.

#include <gtest/gtest.h>


#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/render/gltf.hpp"
#include "websocket_peers.hpp"

namespace {

using nlohmann::json;
using ws_test::Peer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// building1: 12.4346 m east-west, 35.438 m north-south, an 18 m body with a roof up to 19.5 m.
constexpr float kHalfWidth = 12.4346f / 2;
constexpr float kHalfDepth = 35.438f / 2;
constexpr float kRoofTop = 19.5f;

// The simulator, started in a scratch folder holding a copy of the assets and the URDF fixture,
// with `files` (paths relative to that folder) written beside them.
class Sim {
 public:
  static std::expected<std::unique_ptr<Sim>, std::string> start(
      std::vector<std::string> options = {"--no-script"},
      const std::vector<std::pair<std::string, std::string>>& files = {}) {
    char pattern[] = "/tmp/vastrel-solid-world-XXXXXX";
    if (!mkdtemp(pattern)) return std::unexpected("mkdtemp failed");
    auto sim = std::unique_ptr<Sim>(new Sim(pattern));
    std::error_code ec;
    fs::copy(fs::path(VSR_SOURCE_DIR) / "assets", sim->dir_ / "assets",
             fs::copy_options::recursive, ec);
    if (!ec)
      fs::copy(fs::path(VSR_SOURCE_DIR) / "src/tests/fixtures/urdf", sim->dir_ / "assets/urdf",
               fs::copy_options::recursive, ec);
    if (ec) return std::unexpected("copying the assets: " + ec.message());
    for (const auto& [path, text] : files) {
      std::ofstream out(sim->dir_ / path, std::ios::binary);
      out << text;
      if (!out) return std::unexpected("writing " + path);
    }
    auto program = ws_test::Simulator::start(0, std::move(options), sim->dir_);
    if (!program) return std::unexpected(program.error());
    sim->program_ = std::move(*program);
    return sim;
  }
  ~Sim() {
    program_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string url() const { return program_->url(); }
  // Whether a line read so far, or within `wait`, holds `text`.
  bool saw_log(const std::string& text, std::chrono::milliseconds wait) {
    return program_->wait_log(text, wait);
  }

 private:
  explicit Sim(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
  std::unique_ptr<ws_test::Simulator> program_;
};

json vec(float x, float y, float z) { return {{"x", x}, {"y", y}, {"z", z}}; }

class SolidWorld : public ::testing::Test {
 protected:
  void SetUp() override { start_sim({"--no-script"}, {}); }
  void start_sim(std::vector<std::string> options,
                 const std::vector<std::pair<std::string, std::string>>& files) {
    peer_.reset();
    sim_.reset();
    auto started = Sim::start(std::move(options), files);
    ASSERT_TRUE(started) << started.error();
    sim_ = std::move(*started);
    auto p = Peer::start(sim_->url());
    ASSERT_TRUE(p) << p.error();
    peer_ = std::move(*p);
  }

  // The answer's data, failing the test on an error answer.
  json call(const std::string& method, const json& data) {
    json answer = peer_->call(method, data);
    EXPECT_TRUE(answer.contains("data")) << method << " " << data << ": " << answer;
    return answer.value("data", json());
  }
  std::string spawn_building(float east, float north) {
    return call("map.spawn", {{"mesh", "buildings/building1.glb"},
                              {"position", vec(east, north, 0)}})
        .get<std::string>();
  }
  // Calls `method` until it answers data (a placed scene loads in the background).
  // With `stepping`, one physics step between calls: colliders made while the simulation is
  // paused reach the physics world at its next step.
  json eventually(const std::string& method, const json& data, bool stepping = false) {
    json answer;
    for (int i = 0; i < 200; ++i) {
      answer = peer_->call(method, data);
      if (answer.contains("data")) return answer["data"];
      if (stepping)
        step();
      else
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << method << " never answered data: " << answer;
    return {};
  }
  // One physics step, done: the simulated time has moved on.
  void step() {
    const auto before = call("session.state", nullptr)["time_us"].get<std::uint64_t>();
    call("session.step", nullptr);
    for (int i = 0; i < 200; ++i) {
      if (call("session.state", nullptr)["time_us"].get<std::uint64_t>() > before) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no physics step";
  }
  void run(float speed) { call("session.run", {{"speed", speed}}); }
  // Simulated seconds since `start_us`: loops wait on the simulation, not the wall clock, so a
  // loaded machine only makes them slower.
  std::uint64_t sim_time_us() { return call("session.state", nullptr)["time_us"].get<std::uint64_t>(); }
  double sim_seconds_since(std::uint64_t start_us) { return (sim_time_us() - start_us) * 1e-6; }
  json position(const std::string& id) { return peer_->call("object_" + id + ".position", nullptr); }

  // A camera frame as RGB rows (top row first), from the program's PPM encoding.
  struct Frame {
    int w = 0, h = 0;
    std::string rgb;
    std::array<int, 3> at(int x, int y) const {
      const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
      return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
              static_cast<unsigned char>(rgb[i + 2])};
    }
    double depth(int x, int y) const {
      const auto c = at(x, y);
      return (c[0] * 65536.0 + c[1] * 256.0 + c[2]) / 1000.0;
    }
  };
  Frame frame(const std::string& camera) {
    json image = eventually("object_" + camera + ".request_image", nullptr);
    const std::string url = image.value("data", "");
    // Netpbm, under whichever of its type names.
    EXPECT_TRUE(url.starts_with("data:image/x-portable-")) << url.substr(0, 60);
    const auto comma = url.find(";base64,");
    const std::string ppm = decode64(comma == std::string::npos ? "" : url.substr(comma + 8));
    Frame f;
    std::istringstream in(ppm);
    std::string magic;
    int max = 0;
    in >> magic >> f.w >> f.h >> max;
    in.get();
    EXPECT_EQ(magic, "P6");
    f.rgb.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(f.rgb.size(), static_cast<std::size_t>(f.w) * f.h * 3);
    return f;
  }
  static std::string decode64(const std::string& text) {
    static const std::string abc =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int bits = 0, value = 0;
    for (char c : text) {
      const auto i = abc.find(c);
      if (i == std::string::npos) continue;
      value = (value << 6) | static_cast<int>(i);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((value >> bits) & 0xff));
      }
    }
    return out;
  }

  std::unique_ptr<Sim> sim_;
  std::unique_ptr<Peer> peer_;
};

std::multiset<std::string> hits(const json& results) {
  std::multiset<std::string> out;
  for (const auto& r : results) out.insert(r["entity"].get<std::string>() + ":" + r["group"].get<std::string>());
  return out;
}

TEST_F(SolidWorld, QueriesAndBoundsFindEveryKindOfObject) {
  const std::string building = spawn_building(30, 0);
  const std::string drone = call("map.spawn_uav", {{"robot_id", 1}, {"position", vec(0, 0, 0.05f)}});
  const std::string robot =
      call("map.spawn_urdf", {{"robot_id", 2},
                              {"position", vec(0, 6, 0.1f)},
                              {"urdf_path", "urdf/diff_drive.urdf"},
                              {"mesh_dir", "urdf/meshes"}});
  const std::string goal = call("map.spawn_goal", {{"position", vec(0, -6, 0)}});
  // Before its scene has loaded the building has no collider yet.
  json early = peer_->call("object_" + building + ".compute_aabb", nullptr);
  if (!early.contains("data")) {
    EXPECT_EQ(early["message"], "no colliders exist for entity, or it hasn't been loaded yet");
  }

  SCOPED_TRACE("building " + building + ", drone " + drone + ", robot " + robot + ", goal " + goal);
  // The clock is paused: a vehicle and a robot give their box once loaded, before the step at
  // which they join the physics world.
  for (const auto& id : {drone, robot}) eventually("object_" + id + ".compute_aabb", nullptr);
  for (const auto& id : {building, drone, robot, goal})
    eventually("object_" + id + ".compute_aabb", nullptr, true);
  step();

  // Bounds: the building's box is its model's, placed 30 m east.
  const json box = call("object_" + building + ".compute_aabb", nullptr);
  EXPECT_NEAR(box["min"]["x"].get<double>(), 30 - kHalfWidth, 0.1);
  EXPECT_NEAR(box["max"]["x"].get<double>(), 30 + kHalfWidth, 0.1);
  EXPECT_NEAR(box["min"]["y"].get<double>(), -kHalfDepth, 0.1);
  EXPECT_NEAR(box["max"]["y"].get<double>(), kHalfDepth, 0.1);
  EXPECT_NEAR(box["min"]["z"].get<double>(), 0, 0.1);
  EXPECT_NEAR(box["max"]["z"].get<double>(), kRoofTop, 0.1);
  const json ball = call("object_" + building + ".compute_bounding_sphere", nullptr);
  EXPECT_NEAR(ball["center"]["x"].get<double>(), 30, 0.5);
  EXPECT_GE(ball["radius"].get<double>(), kHalfDepth);
  // The drone's box is its 8 cm by 8 cm by 2 cm collider, near where it was placed.
  const json drone_box = call("object_" + drone + ".compute_aabb", nullptr);
  EXPECT_NEAR(drone_box["max"]["x"].get<double>() - drone_box["min"]["x"].get<double>(), 0.08, 0.03);
  EXPECT_NEAR(drone_box["min"]["x"].get<double>(), -0.04, 0.1);
  for (const auto& id : {robot, goal}) {
    const json b = call("object_" + id + ".compute_aabb", nullptr);
    for (const char* axis : {"x", "y", "z"})
      EXPECT_LE(b["min"][axis].get<double>(), b["max"][axis].get<double>()) << id;
    EXPECT_GT(call("object_" + id + ".compute_bounding_sphere", nullptr)["radius"].get<double>(), 0);
  }
  const json robot_box = call("object_" + robot + ".compute_aabb", nullptr);
  EXPECT_NEAR((robot_box["min"]["y"].get<double>() + robot_box["max"]["y"].get<double>()) / 2, 6, 0.5);

  // Queries: each object by its group.
  const auto all = hits(call("map.find_all", json::object()));
  EXPECT_TRUE(all.contains(building + ":obstacle"));
  EXPECT_TRUE(all.contains(drone + ":vehicle"));
  EXPECT_TRUE(all.contains(robot + ":vehicle"));
  EXPECT_TRUE(all.contains(goal + ":goal"));
  const struct {
    std::string method;
    json params;
    std::string expected;
  } cases[] = {
      {"map.find_all", {{"groups", {"obstacle"}}}, building + ":obstacle"},
      {"map.find_all", {{"groups", {"goal"}}}, goal + ":goal"},
      {"map.find_in_aabb", {{"center", vec(30, 0, 5)}, {"half_extents", vec(1, 1, 1)}}, building + ":obstacle"},
      {"map.intersection_with_point", {{"point", vec(30, 0, 5)}}, building + ":obstacle"},
      {"map.intersection_with_sphere", {{"anchor", drone}, {"radius", 0.5}, {"groups", {"vehicle"}}}, drone + ":vehicle"},
      {"map.intersection_with_sphere", {{"center", vec(0, 6, 0.1f)}, {"radius", 0.5}, {"groups", {"vehicle"}}}, robot + ":vehicle"},
      {"map.intersection_with_sphere", {{"anchor", goal}, {"radius", 0.5}, {"groups", {"goal"}}}, goal + ":goal"},
  };
  for (const auto& c : cases) {
    const auto found = hits(call(c.method, c.params));
    EXPECT_FALSE(found.empty()) << c.method << " " << c.params;
    for (const auto& h : found) EXPECT_EQ(h, c.expected) << c.method << " " << c.params;
  }
  // The ray from the drone's height eastwards meets the building's west wall.
  const json ray = call("map.intersection_with_ray", {{"ray_origin", vec(0, 0, 5)},
                                                       {"ray_dir", vec(1, 0, 0)},
                                                       {"groups", {"obstacle", "vehicle", "goal"}}});
  ASSERT_EQ(ray.size(), 1u) << ray;
  EXPECT_EQ(ray[0]["entity"], building);
  EXPECT_NEAR(ray[0]["toi"].get<double>(), 30 - kHalfWidth, 0.1);
  EXPECT_NEAR(ray[0]["normal"]["x"].get<double>(), -1, 1e-3);
  // Nearest: the building from beside it, the robot from the drone.
  const json near_building =
      call("map.find_nearest", {{"point", vec(20, 0, 5)}, {"groups", {"obstacle"}}});
  EXPECT_EQ(near_building["entity"], building);
  EXPECT_NEAR(near_building["point"]["x"].get<double>(), 30 - kHalfWidth, 0.1);
  const json near_drone = call("map.find_nearest", {{"anchor", drone},
                                                    {"exclude", {drone}},
                                                    {"groups", {"vehicle", "goal"}}});
  EXPECT_TRUE(near_drone["entity"] == robot || near_drone["entity"] == goal) << near_drone;
  EXPECT_EQ(call("object_" + building + ".get_object_group", nullptr), "obstacle");
}

TEST_F(SolidWorld, DroneFlownIntoABuildingCrashesAndNeverPassesThrough) {
  const std::string building = spawn_building(12, 0);
  const std::string drone = call("map.spawn_uav", {{"robot_id", 1}, {"position", vec(0, 0, 0.05f)}});
  eventually("object_" + building + ".compute_aabb", nullptr);
  eventually("object_" + drone + ".compute_aabb", nullptr);
  // Up to 2 m, then through the building to a point behind it.
  call("object_" + drone + ".position_control", {{"x", 0}, {"y", 0}, {"z", 2}, {"xy", 0}});
  run(4);
  const std::uint64_t take_off = sim_time_us();
  for (int i = 0; i < 4800 && sim_seconds_since(take_off) < 20; ++i) {
    const json p = position(drone);
    ASSERT_TRUE(p.contains("data")) << "the drone was lost on take-off";
    if (p["data"]["z"].get<float>() > 1.8f) break;
    std::this_thread::sleep_for(25ms);
  }
  // East at 8 m/s: a blow no drone survives, whenever along its climb the command lands.
  call("object_" + drone + ".velocity_control", {{"z", 2}, {"vxy", 0}, {"vx", 8}, {"vy", 0}});
  const float wall = 12 - kHalfWidth;
  float furthest = 0;
  bool gone = false;
  const std::uint64_t east = sim_time_us();
  for (int i = 0; i < 4800 && !gone && sim_seconds_since(east) < 40; ++i) {
    const json p = position(drone);
    if (!p.contains("data")) {
      gone = true;  // removed after its crash
      break;
    }
    furthest = std::max(furthest, p["data"]["x"].get<float>());
    std::this_thread::sleep_for(25ms);
  }
  // Positions are sampled a few tenths of a simulated second apart, at 8 m/s.
  EXPECT_GT(furthest, wall - 1.5f) << "the drone did not reach the building";
  EXPECT_LT(furthest, wall) << "the drone entered the building";
  // The wall's blow (its contact force, or the spin it gives the drone) ends the flight.
  EXPECT_TRUE(gone) << "the drone is still there, at " << furthest << " m east";
  EXPECT_TRUE(sim_->saw_log("drone id=1 disabled, reason: ", 5s));
}

TEST_F(SolidWorld, GroundVehicleStopsAtAWall) {
  const std::string building = spawn_building(6, 0);
  const std::string car = call("map.spawn_ugv", {{"robot_id", 3}, {"position", vec(-2, 0, 0.1f)}});
  eventually("object_" + building + ".compute_aabb", nullptr);
  eventually("object_" + car + ".compute_aabb", nullptr);
  // Full throttle east (its forward), straight.
  json actuators = json::array();
  for (int i = 0; i < 12; ++i) actuators.push_back(i < 4 ? 3.0 : 0.0);
  call("object_" + car + ".actuator_control", actuators);
  run(4);
  const float wall = 6 - kHalfWidth;
  float furthest = -2;
  const std::uint64_t start = sim_time_us();
  for (int i = 0; i < 4800 && sim_seconds_since(start) < 16; ++i) {
    const json p = position(car);
    ASSERT_TRUE(p.contains("data")) << "the vehicle was removed: " << p;
    furthest = std::max(furthest, p["data"]["x"].get<float>());
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_GT(furthest, wall - 1.0f) << "the vehicle did not reach the wall";
  EXPECT_LT(furthest, wall) << "the vehicle entered the building";
}

TEST_F(SolidWorld, CamerasSeeTheBuildingAndTheGround) {
  const std::string building = spawn_building(20, 0);
  const auto camera = [&](float height, float pitch, bool depth) {
    return call("map.spawn_camera", {{"position", vec(0, 0, height)},
                                     {"rotation", {{"yz", 0}, {"zx", pitch}, {"xy", 0}}},
                                     {"size", {{"w", 64}, {"h", 48}}},
                                     {"format", "image/x-portable-pixmap"},
                                     {"depth_camera", depth}})
        .get<std::string>();
  };
  const std::string level = camera(5, 0, true);
  const std::string down = camera(3, 1.5707964f, true);
  const std::string colour = camera(2, 0, false);
  eventually("object_" + building + ".compute_aabb", nullptr);
  step();
  // Along the view axis: the building's west wall straight ahead, the ground below.
  const double wall = 20 - kHalfWidth;
  Frame ahead = frame(level);
  ASSERT_EQ(ahead.w, 64);
  double d = ahead.depth(32, 24);
  for (int i = 0; i < 40 && std::abs(d - wall) > 0.01 * wall; ++i) {
    std::this_thread::sleep_for(100ms);  // its depth copies come with its scene
    ahead = frame(level);
    d = ahead.depth(32, 24);
  }
  EXPECT_NEAR(d, wall, 0.01 * wall);
  const Frame below = frame(down);
  for (const auto& [x, y] : {std::pair{32, 24}, std::pair{5, 5}, std::pair{60, 40}})
    EXPECT_NEAR(below.depth(x, y), 3.0, 0.03) << x << "," << y;
  // The colour camera sees lit ground below the horizon, not the black background.
  const Frame seen = frame(colour);
  const auto ground = seen.at(32, 46);
  EXPECT_GT(ground[0] + ground[1] + ground[2], 60) << ground[0] << " " << ground[1] << " " << ground[2];
}

// Shadows fall only on surfaces: with a tree between the camera and the sun, the sky around the
// tree's crown keeps the colour it has without the tree.
TEST_F(SolidWorld, TreeBetweenCameraAndSunLeavesTheSkyAlone) {
  const std::string colour = call("map.spawn_camera", {{"position", vec(0, 0, 1.5f)},
                                                       {"rotation", {{"yz", 0}, {"zx", -0.35f}, {"xy", 0}}},
                                                       {"size", {{"w", 64}, {"h", 48}}},
                                                       {"format", "image/x-portable-pixmap"},
                                                       {"depth_camera", false}})
                                 .get<std::string>();
  step();
  const Frame empty = frame(colour);
  const std::string tree = call("map.spawn", {{"mesh", "trees/tree_a.glb"}, {"position", vec(25, 0, 0)}})
                               .get<std::string>();
  eventually("object_" + tree + ".compute_aabb", nullptr, true);
  step();
  Frame seen = frame(colour);
  for (int i = 0; i < 20 && seen.rgb == empty.rgb; ++i) {
    std::this_thread::sleep_for(100ms);
    seen = frame(colour);
  }
  // The crown fills the middle columns of the lower rows; the sky above and beside it (the
  // camera looks up, the horizon lies at the bottom edge) keeps its colour.
  int tree_pixels = 0, sky_changed = 0;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      const auto a = empty.at(x, y), b = seen.at(x, y);
      const bool differs =
          std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 6;
      if (std::abs(x - 32) <= 8)
        tree_pixels += differs;
      else if (y < 40)
        sky_changed += differs;
      if (y < 30) {
        EXPECT_GT(b[2], b[0]) << "not sky at " << x << "," << y;
      }
    }
  EXPECT_GT(tree_pixels, 0) << "the tree is not in the picture";
  EXPECT_EQ(sky_changed, 0) << "the tree changed the sky away from itself";
}

// The worlds of the map options, each with one kind of obstacle around the origin: the shipped
// building as a plain map (its two tagged collider nodes), an OSM2World export with one building,
// and a GeoJSON file with one building.
std::string base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? abc[v & 63] : '=';
  }
  return out;
}

// A 10 m cube standing on the ground at the origin, as OSM2World writes a building: one object
// node (class, space, name; its way in the extras) under the "OSM2World scene" node.
std::string osm2world_map() {
  const float v[8][3] = {{-5, 0, -5}, {5, 0, -5}, {5, 0, 5}, {-5, 0, 5},
                         {-5, 10, -5}, {5, 10, -5}, {5, 10, 5}, {-5, 10, 5}};
  const std::uint16_t ix[36] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
  std::string bytes(reinterpret_cast<const char*>(v), sizeof v);
  bytes.append(reinterpret_cast<const char*>(ix), sizeof ix);
  const json gltf = {
      {"asset", {{"version", "2.0"}}},
      {"scene", 0},
      {"scenes", {{{"nodes", {0}}}}},
      {"nodes",
       {{{"name", "OSM2World scene"}, {"children", {1}}},
        {{"name", "Building Test Hall"}, {"extras", {{"osmId", "w42"}}}, {"children", {2}}},
        {{"name", "walls"}, {"mesh", 0}}}},
      {"meshes",
       {{{"primitives", {{{"attributes", {{"POSITION", 0}}}, {"indices", 1}}}}}}},
      {"accessors",
       {{{"bufferView", 0}, {"componentType", 5126}, {"count", 8}, {"type", "VEC3"},
         {"min", {-5, 0, -5}}, {"max", {5, 10, 5}}},
        {{"bufferView", 1}, {"componentType", 5123}, {"count", 36}, {"type", "SCALAR"}}}},
      {"bufferViews",
       {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", sizeof v}},
        {{"buffer", 0}, {"byteOffset", sizeof v}, {"byteLength", sizeof ix}}}},
      {"buffers",
       {{{"byteLength", bytes.size()},
         {"uri", "data:application/octet-stream;base64," + base64(bytes)}}}}};
  return gltf.dump();
}

// One building of about 11 m by 11 m and 10 m high; its bounds' centre is the world's origin.
std::string geojson_world() {
  const double a = 0.00005;
  const json doc = {
      {"type", "FeatureCollection"},
      {"features",
       {{{"type", "Feature"},
         {"properties", {{"building", "yes"}, {"height", 10}}},
         {"geometry",
          {{"type", "Polygon"},
           {"coordinates", {{{-a, -a}, {a, -a}, {a, a}, {-a, a}, {-a, -a}}}}}}}}}};
  return doc.dump();
}

class MapWorld : public SolidWorld {
 protected:
  void SetUp() override {}

  // The obstacles of the world, once they are in the physics world.
  std::set<std::string> obstacles() {
    for (int i = 0; i < 200; ++i) {
      std::set<std::string> out;
      for (const auto& r : call("map.find_all", {{"groups", {"obstacle"}}}))
        out.insert(r["entity"].get<std::string>());
      if (!out.empty()) return out;
      step();
    }
    ADD_FAILURE() << "no obstacle in the world";
    return {};
  }

  // Every query and bounds operation finds one of `ids` at the origin.
  void expect_found(const std::set<std::string>& ids) {
    const json near = call("map.find_nearest", {{"point", vec(-40, 0, 3)}, {"groups", {"obstacle"}}});
    ASSERT_TRUE(near.is_object()) << near;
    EXPECT_TRUE(ids.contains(near["entity"])) << near;
    EXPECT_EQ(near["group"], "obstacle");
    EXPECT_NEAR(near["point"]["y"].get<double>(), 0, 0.5) << near;
    const json ball = call("map.intersection_with_sphere",
                           {{"center", vec(-6, 0, 3)}, {"radius", 2}, {"groups", {"obstacle"}}});
    EXPECT_FALSE(ball.empty());
    for (const auto& h : ball) EXPECT_TRUE(ids.contains(h["entity"])) << h;
    const json ray = call("map.intersection_with_ray", {{"ray_origin", vec(-50, 0, 3)},
                                                        {"ray_dir", vec(1, 0, 0)},
                                                        {"groups", {"obstacle"}}});
    ASSERT_FALSE(ray.empty());
    for (const auto& h : ray) {
      EXPECT_TRUE(ids.contains(h["entity"])) << h;
      EXPECT_NEAR(h["toi"].get<double>(), 44, 1.5) << h;
    }
    const std::string id = near["entity"];
    const json box = call("object_" + id + ".compute_aabb", nullptr);
    EXPECT_LT(box["min"]["x"].get<double>(), -4) << box;
    EXPECT_GT(box["max"]["x"].get<double>(), 4) << box;
    EXPECT_NEAR(box["min"]["z"].get<double>(), 0, 0.1) << box;
    EXPECT_GT(call("object_" + id + ".compute_bounding_sphere", nullptr)["radius"].get<double>(), 5);
    EXPECT_EQ(call("object_" + id + ".get_object_group", nullptr), "obstacle");
    // The ground is reported as terrain, once.
    const json ground = call("map.find_all", {{"groups", {"terrain"}}});
    EXPECT_EQ(ground.size(), 1u) << ground;
  }
};

TEST_F(MapWorld, MapObstaclesAreFoundByEveryQueryAndComeBackAfterARestart) {
  const struct {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> files;
    std::size_t objects;
  } worlds[] = {
      {"plain map", {"--no-script", "--map", "assets/buildings/building1.glb"}, {}, 2},
      {"OSM2World map",
       {"--no-script", "--map", "assets/test-osm2world.gltf"},
       {{"assets/test-osm2world.gltf", osm2world_map()}},
       1},
      {"GeoJSON world",
       {"--no-script", "--osm", "test-world.geojson"},
       {{"test-world.geojson", geojson_world()}},
       1},
  };
  for (const auto& world : worlds) {
    SCOPED_TRACE(world.name);
    start_sim(world.options, world.files);
    const auto before = obstacles();
    EXPECT_EQ(before.size(), world.objects);
    expect_found(before);
    // A placed goal belongs to this run only.
    call("map.spawn_goal", {{"position", vec(30, 30, 0)}});
    for (int i = 0; i < 50 && call("map.find_all", {{"groups", {"goal"}}}).empty(); ++i) step();
    ASSERT_EQ(call("map.find_all", {{"groups", {"goal"}}}).size(), 1u);

    call("session.restart", nullptr);
    std::set<std::string> after;
    for (int i = 0; i < 100; ++i) {
      after = obstacles();
      // The old objects are gone once the restart has run; the map's come back in their place.
      bool fresh = !after.empty();
      for (const auto& id : after) fresh = fresh && !before.contains(id);
      if (fresh) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(after.size(), world.objects) << "the map is lost or doubled by the restart";
    for (const auto& id : after) EXPECT_FALSE(before.contains(id)) << id;
    expect_found(after);
    EXPECT_TRUE(call("map.find_all", {{"groups", {"goal"}}}).empty());
  }
}

// The shipped quadrotor is about 10 cm across with its parts at their real sizes: the sizes are in
// the meshes, so the spinning rotors, whose transforms the simulator sets, keep them.
TEST(ShippedModels, QuadrotorPartsKeepTheirSizeInTheirMeshes) {
  auto scene = render::load_gltf(fs::path(VSR_SOURCE_DIR) / "assets", "models/uav.gltf");
  ASSERT_TRUE(scene) << scene.error();
  float lo = 1e9f, hi = -1e9f;
  for (const auto& node : scene->nodes) {
    if (!node.mesh) continue;
    for (int c = 0; c < 3; ++c) {
      const float scale = std::hypot(node.local.at(0, c), node.local.at(1, c), node.local.at(2, c));
      EXPECT_NEAR(scale, 1.0f, 1e-6) << node.name;
    }
    for (const auto& prim : scene->meshes[*node.mesh].primitives)
      for (const auto& p : prim.mesh.positions) {
        lo = std::min(lo, p.x + node.local.at(0, 3));
        hi = std::max(hi, p.x + node.local.at(0, 3));
      }
    if (node.name.starts_with("rotor_")) {
      for (const auto& prim : scene->meshes[*node.mesh].primitives)
        for (const auto& p : prim.mesh.positions) EXPECT_LE(std::abs(p.x), 0.03f) << node.name;
    }
  }
  EXPECT_NEAR(hi - lo, 0.11, 0.02) << "the model is not about 10 cm across";
}

}  // namespace
