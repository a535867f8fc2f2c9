// Goals through the program: the headless simulator on a free port and a WebSocket client (npm
// `centrifuge`) spawn goals, a drone, ground vehicles and URDF robots on lanes of their own,
// step the clock one step at a time and read the goals' triggers through the map queries;
// camera frames tell a red flag from a green one by its pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/render/image_io.hpp"
#include "platform/utils/base64.hpp"
#include "websocket_peers.hpp"

namespace {

using nlohmann::json;
using ws_test::Peer;
using ws_test::Simulator;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

json vec(double x, double y, double z) { return {{"x", x}, {"y", y}, {"z", z}}; }

// Flag pixels of a frame from a level camera 1.5 m up: the cloth hangs 2 to 2.4 m up, above
// the horizon, where neither the ground's coloured axis lines nor the vehicles can show.
struct FlagPixels {
  int red = 0, green = 0;
};
FlagPixels flag_pixels(const render::Image& image) {
  FlagPixels n;
  for (unsigned y = 0; y < image.height / 2; ++y)
    for (unsigned x = 0; x < image.width; ++x) {
      const auto* p = &image.pixels[(std::size_t(y) * image.width + x) * 4];
      const int r = p[0], g = p[1], b = p[2];
      n.red += r > g + 60 && r > b + 60;
      n.green += g > r + 40 && g > b + 60;
    }
  return n;
}

// The image of a PNG data URL.
std::expected<render::Image, std::string> png_of(const std::string& url) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  if (!url.starts_with(kPrefix)) return std::unexpected("not a PNG data URL: " + url.substr(0, 40));
  const auto png = utils::base64_decode(std::string_view(url).substr(kPrefix.size()));
  if (!png) return std::unexpected(png.error());
  return render::decode_image({reinterpret_cast<const std::uint8_t*>(png->data()), png->size()},
                              "camera frame");
}

class GoalRun : public ::testing::Test {
 protected:
  // The program in a scratch folder holding a copy of the assets with a URDF robot beside them.
  void SetUp() override {
    char pattern[] = "/tmp/vastrel-goal-run-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    std::error_code ec;
    fs::copy(fs::path(VSR_SOURCE_DIR) / "assets", dir_ / "assets", fs::copy_options::recursive, ec);
    if (!ec)
      fs::copy(fs::path(VSR_SOURCE_DIR) / "src/tests/fixtures/urdf", dir_ / "assets/urdf",
               fs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << "copying the assets: " << ec.message();
    auto started = Simulator::start(0, {"--no-script"}, dir_);
    ASSERT_TRUE(started) << started.error();
    sim_ = std::move(*started);
    auto peer = Peer::start(sim_->url());
    ASSERT_TRUE(peer) << peer.error();
    peer_ = std::move(*peer);
  }

  json call(const std::string& method, const json& data) {
    json answer = peer_->call(method, data, false, 60s);
    EXPECT_TRUE(answer.contains("data")) << method << " " << data << ": " << answer;
    return answer.value("data", json());
  }
  std::string id(const std::string& method, const json& data) {
    const json v = call(method, data);
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  std::uint64_t time_us() { return call("session.state", nullptr).value("time_us", 0ull); }
  // One physics step, taken: the simulated time has moved on.
  void step() {
    const auto before = time_us();
    call("session.step", nullptr);
    for (int i = 0; i < 500 && time_us() == before; ++i) std::this_thread::sleep_for(2ms);
  }

  // The goals whose trigger the physics world holds, and each vehicle's box, in one evaluation.
  struct Snapshot {
    std::vector<std::string> armed;
    std::vector<json> boxes;  // null while a vehicle has no collider yet
    bool armed_goal(const std::string& g) const {
      return std::find(armed.begin(), armed.end(), g) != armed.end();
    }
  };
  Snapshot snapshot(const std::vector<std::string>& vehicles) {
    static const std::string code = R"(
      local armed, boxes = {}, {}
      for _, h in ipairs(sim.map.find_all({groups = {"goal"}})) do armed[#armed + 1] = h.entity end
      for i, v in ipairs(ARGS) do
        local ok, b = pcall(sim.object.compute_aabb, v)
        boxes[i] = ok and b or "none"
      end
      return {armed = armed, boxes = boxes})";
    const json out = call("script.eval", {{"code", code}, {"args", vehicles}});
    Snapshot s;
    if (out.contains("armed") && out["armed"].is_array())
      for (const auto& g : out["armed"]) s.armed.push_back(g.get<std::string>());
    if (out.contains("boxes") && out["boxes"].is_array())
      for (const auto& b : out["boxes"]) s.boxes.push_back(b.is_object() ? b : json());
    s.boxes.resize(vehicles.size());
    return s;
  }

  // One frame of each camera, requested together.
  std::vector<render::Image> frames(const std::vector<std::string>& cameras) {
    const int first = 9000 + tags_;
    tags_ += int(cameras.size());
    for (std::size_t i = 0; i < cameras.size(); ++i)
      peer_->send({{"op", "rpc"},
                   {"method", "object_" + cameras[i] + ".request_image"},
                   {"data", nullptr},
                   {"tag", first + int(i)}});
    std::vector<render::Image> images;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      const int tag = first + int(i);
      auto answer = peer_->wait_for([&](const json& e) { return e.value("tag", 0) == tag; }, 60s);
      EXPECT_TRUE(answer && (*answer)["event"] == "rpc") << "no frame from camera " << i;
      if (!answer || (*answer)["event"] != "rpc") return {};
      auto image = png_of((*answer)["data"].value("data", ""));
      EXPECT_TRUE(image) << image.error();
      if (!image) return {};
      images.push_back(std::move(*image));
    }
    return images;
  }

  void TearDown() override {
    peer_.reset();
    sim_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<Peer> peer_;
  int tags_ = 0;
};

// How deep a box reaches into a default trigger (a capsule of radius 1 about the segment from
// 2 m below to 2 m above the goal); negative while it is outside, by that distance.
double depth_in_trigger(const json& box, double gx, double gy) {
  const auto lo = [&](const char* a) { return box["min"][a].get<double>(); };
  const auto hi = [&](const char* a) { return box["max"][a].get<double>(); };
  const double dx = std::max({lo("x") - gx, 0.0, gx - hi("x")});
  const double dy = std::max({lo("y") - gy, 0.0, gy - hi("y")});
  const double dz = std::max({lo("z") - 2, 0.0, -2 - hi("z")});
  return 1.0 - std::sqrt(dx * dx + dy * dy + dz * dz);
}

// A drone flown into an active goal, a ground vehicle driven through one and a URDF robot
// dropped into one each reach it within a step of entering: the trigger is gone and the flag
// is green. Each moves on as its twin on a free lane does; an inactive goal stays green, without
// a trigger, whatever passes through it; the ground in the lower half of every trigger reaches
// nothing.
TEST_F(GoalRun, EveryKindOfVehicleReachesAnActiveGoalWithinAStepAndMovesOnThroughIt) {
  enum class Kind { Drone, Ground, Robot };
  struct Lane {
    const char* name;
    Kind kind;
    double north;
    int goal;     // 1 an active goal 2 m east of a vehicle's start, -1 an inactive one, 0 none
    int twin;     // the lane that moves the same way with nothing in its way; -1 none
  };
  const Lane lanes[] = {
      {"drone into an active goal", Kind::Drone, 0, 1, -1},
      {"ground vehicle through an active goal", Kind::Ground, 10, 1, 3},
      {"ground vehicle through an inactive goal", Kind::Ground, -10, -1, 3},
      {"ground vehicle on a free lane", Kind::Ground, 20, 0, -1},
      {"robot dropped into an active goal", Kind::Robot, 30, 1, 5},
      {"robot dropped on a free lane", Kind::Robot, 40, 0, -1},
  };
  constexpr std::size_t kLanes = std::size(lanes);
  std::vector<std::string> goals(kLanes), cameras, vehicles;
  std::vector<std::size_t> seen;  // the lanes with a camera, in the cameras' order
  for (std::size_t i = 0; i < kLanes; ++i) {
    const Lane& lane = lanes[i];
    const int robot_id = 1 + int(i);
    if (lane.goal != 0)
      goals[i] = id("map.spawn_goal",
                    {{"position", vec(2, lane.north, 0)}, {"active", lane.goal > 0}});
    if (lane.goal != 0 && lane.kind != Kind::Robot) {
      cameras.push_back(id("map.spawn_camera", {{"position", vec(-4, lane.north, 1.5)},
                                                {"size", {{"w", 160}, {"h", 120}}},
                                                {"format", "image/png"}}));
      seen.push_back(i);
    }
    switch (lane.kind) {
      case Kind::Drone:
        vehicles.push_back(id("map.spawn_uav", {{"robot_id", robot_id},
                                                {"position", vec(0, lane.north, 0.5)}}));
        break;
      case Kind::Ground:
        vehicles.push_back(id("map.spawn_ugv", {{"robot_id", robot_id},
                                                {"position", vec(0, lane.north, 0.1)}}));
        break;
      case Kind::Robot:
        vehicles.push_back(id("map.spawn_urdf", {{"robot_id", robot_id},
                                                 {"position", vec(2, lane.north, 6)},
                                                 {"urdf_path", "urdf/diff_drive.urdf"},
                                                 {"mesh_dir", "urdf/meshes"}}));
        break;
    }
  }
  ASSERT_EQ(vehicles.size(), kLanes);
  // An active goal off every lane, seen by a camera of its own: the flags share one mesh, and
  // the others turning green never colours this one.
  const std::string spare = id("map.spawn_goal", {{"position", vec(2, -60, 0)}});
  cameras.push_back(id("map.spawn_camera", {{"position", vec(-4, -60, 1.5)},
                                            {"size", {{"w", 160}, {"h", 120}}},
                                            {"format", "image/png"}}));
  const auto armed = [&](const Snapshot& s, std::size_t lane) {
    return s.armed_goal(goals[lane]);
  };

  // Until every vehicle has a collider, without a step (the robots would fall meanwhile); then
  // until the flags have loaded and their triggers have joined the physics world at a step, a
  // few steps in which the ground touches the triggers.
  Snapshot s;
  for (int i = 0; i < 500; ++i) {
    s = snapshot(vehicles);
    if (std::all_of(s.boxes.begin(), s.boxes.end(), [](const json& b) { return b.is_object(); }))
      break;
    std::this_thread::sleep_for(20ms);
  }
  call("object_" + vehicles[0] + ".position_control", {{"x", 2}, {"y", 0}, {"z", 1}, {"xy", 0}});
  for (std::size_t v = 1; v <= 3; ++v)
    call("object_" + vehicles[v] + ".actuator_control",
         {0.1, 0.1, 0.1, 0.1, 0, 0, 0, 0, 0, 0, 0, 0});
  for (int i = 0; i < 20 && !(armed(s, 0) && armed(s, 1) && armed(s, 4) && s.armed_goal(spare));
       ++i) {
    step();
    s = snapshot(vehicles);
  }
  for (int i = 0; i < 3; ++i) step();
  s = snapshot(vehicles);
  for (std::size_t i = 0; i < kLanes; ++i) {
    if (lanes[i].goal != 0) {
      EXPECT_EQ(armed(s, i), lanes[i].goal > 0) << lanes[i].name << ": trigger at the start";
    }
  }
  {
    const auto before = frames(cameras);
    ASSERT_EQ(before.size(), seen.size() + 1);
    const auto spare_pixels = flag_pixels(before.back());
    EXPECT_GT(spare_pixels.red, 40) << "the spare goal";
    EXPECT_LT(spare_pixels.green, 5) << "the spare goal";
    for (std::size_t c = 0; c < seen.size(); ++c) {
      SCOPED_TRACE(lanes[seen[c]].name);
      const auto n = flag_pixels(before[c]);
      const bool active = lanes[seen[c]].goal > 0;
      EXPECT_GT(active ? n.red : n.green, 40);
      EXPECT_LT(active ? n.green : n.red, 5);
    }
  }

  // Step by step until each vehicle heading for an active goal is 2 cm into its trigger, then
  // one step more, and then, with the clock still, its trigger must go (it goes in the frames
  // after that step). Until its vehicle touches it, the trigger stays.
  std::vector<int> entered(kLanes, -1);
  const auto waiting = [&] {
    for (std::size_t i = 0; i < kLanes; ++i)
      if (lanes[i].goal > 0 && entered[i] < 0) return true;
    return false;
  };
  for (int i = 0; i < 400 && waiting(); ++i) {
    step();
    s = snapshot(vehicles);
    std::vector<std::size_t> fresh;
    for (std::size_t k = 0; k < kLanes; ++k) {
      if (lanes[k].goal <= 0 || entered[k] >= 0 || !s.boxes[k].is_object()) continue;
      const double depth = depth_in_trigger(s.boxes[k], 2, lanes[k].north);
      if (depth < 0) {
        EXPECT_TRUE(armed(s, k)) << lanes[k].name << ": reached from outside, step " << i;
      }
      if (depth >= 0.02) {
        entered[k] = i;
        fresh.push_back(k);
      }
    }
    if (fresh.empty()) continue;
    step();
    for (int p = 0; p < 250; ++p) {
      s = snapshot(vehicles);
      if (std::none_of(fresh.begin(), fresh.end(), [&](std::size_t k) { return armed(s, k); }))
        break;
      std::this_thread::sleep_for(20ms);
    }
    for (const std::size_t k : fresh)
      EXPECT_FALSE(armed(s, k)) << lanes[k].name << ": not reached within a step of entering";
  }
  for (std::size_t i = 0; i < kLanes; ++i) {
    if (lanes[i].goal > 0) {
      EXPECT_GE(entered[i], 0) << lanes[i].name << ": never entered";
    }
  }

  // On: each moves on through its goal as its twin does on its free lane.
  call("session.run", {{"speed", 4}});
  const auto start = time_us();
  while (time_us() < start + 1'500'000) std::this_thread::sleep_for(20ms);
  call("session.pause", nullptr);
  std::vector<json> at;
  for (const auto& v : vehicles) at.push_back(call("object_" + v + ".position", nullptr));
  EXPECT_GT(at[3].value("x", 0.0), 3.5) << "the free lane's ground vehicle: " << at[3];
  for (std::size_t i = 0; i < kLanes; ++i) {
    if (lanes[i].twin < 0) continue;
    for (const char* axis : {"x", "z"})
      EXPECT_NEAR(at[i].value(axis, 0.0), at[std::size_t(lanes[i].twin)].value(axis, 0.0), 1e-3)
          << lanes[i].name << ", " << axis;
  }
  // Reached goals are green, and so is the inactive one, which its vehicle did not reach; the
  // spare one, reached by nothing, is still red and armed.
  const auto after = frames(cameras);
  ASSERT_EQ(after.size(), seen.size() + 1);
  const auto spare_after = flag_pixels(after.back());
  EXPECT_GT(spare_after.red, 40) << "the spare goal";
  EXPECT_LT(spare_after.green, 5) << "the spare goal";
  for (std::size_t c = 0; c < seen.size(); ++c) {
    SCOPED_TRACE(lanes[seen[c]].name);
    const auto n = flag_pixels(after[c]);
    EXPECT_GT(n.green, 40);
    EXPECT_LT(n.red, 5);
  }
  s = snapshot(vehicles);
  EXPECT_EQ(s.armed, std::vector<std::string>{spare});
}

}  // namespace
