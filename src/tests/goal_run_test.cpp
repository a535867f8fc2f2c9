// Goals through the program: the headless simulator on a free port and a WebSocket client (npm
// `centrifuge`) spawn goals, a drone and ground vehicles on lanes of their own, step the clock
// one step at a time and read the goals' triggers through the map queries; camera frames tell
// a red flag from a green one by its pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
  void SetUp() override {
    auto started = Simulator::start();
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

  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<Peer> peer_;
  int tags_ = 0;
};

// How deep a vehicle's box reaches into a default trigger (radius 1 about a vertical axis
// through the goal); negative while it is outside, by that distance.
double depth_in_trigger(const json& box, double gx, double gy) {
  const auto lo = [&](const char* a) { return box["min"][a].get<double>(); };
  const auto hi = [&](const char* a) { return box["max"][a].get<double>(); };
  const double dx = std::max({lo("x") - gx, 0.0, gx - hi("x")});
  const double dy = std::max({lo("y") - gy, 0.0, gy - hi("y")});
  return 1.0 - std::hypot(dx, dy);
}

// A drone flown into an active goal and a ground vehicle driven through one each reach it
// within a step of entering: the trigger is gone and the flag is green. The ground vehicle
// drives on as its twin on a free lane does; an inactive goal stays green, without a trigger,
// whatever passes through it; the ground in the lower half of every trigger reaches nothing.
TEST_F(GoalRun, EveryVehicleReachesAnActiveGoalWithinAStepAndDrivesOnThroughIt) {
  struct Lane {
    const char* name;
    bool drone;
    double north;
    bool goal;         // a goal 2 m east of the start
    bool goal_active;  // as spawned
  };
  const Lane lanes[] = {
      {"drone into an active goal", true, 0, true, true},
      {"ground vehicle through an active goal", false, 10, true, true},
      {"ground vehicle through an inactive goal", false, -10, true, false},
      {"ground vehicle on a free lane", false, 20, false, false},
  };
  constexpr std::size_t kTwin = 3;
  std::vector<std::string> goals, cameras, vehicles;
  for (const Lane& lane : lanes) {
    SCOPED_TRACE(lane.name);
    if (lane.goal) {
      goals.push_back(id("map.spawn_goal",
                         {{"position", vec(2, lane.north, 0)}, {"active", lane.goal_active}}));
      cameras.push_back(id("map.spawn_camera", {{"position", vec(-4, lane.north, 1.5)},
                                                {"size", {{"w", 160}, {"h", 120}}},
                                                {"format", "image/png"}}));
    }
    vehicles.push_back(lane.drone ? id("map.spawn_uav", {{"robot_id", 1},
                                                         {"position", vec(0, lane.north, 0.5)}})
                                  : id("map.spawn_ugv", {{"robot_id", 2 + int(&lane - lanes)},
                                                         {"position", vec(0, lane.north, 0.1)}}));
  }
  ASSERT_EQ(goals.size(), 3u);
  ASSERT_EQ(vehicles.size(), 4u);

  // Until the flags have loaded and every vehicle has a collider; then the ground has
  // touched the armed triggers for a few steps.
  Snapshot s;
  for (int i = 0; i < 400; ++i) {
    s = snapshot(vehicles);
    const bool boxes = std::all_of(s.boxes.begin(), s.boxes.end(),
                                   [](const json& b) { return b.is_object(); });
    if (boxes && s.armed_goal(goals[0]) && s.armed_goal(goals[1])) break;
    step();
  }
  for (int i = 0; i < 5; ++i) step();
  s = snapshot(vehicles);
  EXPECT_TRUE(s.armed_goal(goals[0]) && s.armed_goal(goals[1])) << "the ground reached a goal";
  EXPECT_FALSE(s.armed_goal(goals[2])) << "an inactive goal has a trigger";
  {
    const auto before = frames(cameras);
    ASSERT_EQ(before.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(lanes[i].name);
      const auto n = flag_pixels(before[i]);
      EXPECT_GT(lanes[i].goal_active ? n.red : n.green, 40);
      EXPECT_LT(lanes[i].goal_active ? n.green : n.red, 5);
    }
  }

  call("object_" + vehicles[0] + ".position_control", {{"x", 2}, {"y", 0}, {"z", 1}, {"xy", 0}});
  for (std::size_t v = 1; v < vehicles.size(); ++v)
    call("object_" + vehicles[v] + ".actuator_control",
         {0.1, 0.1, 0.1, 0.1, 0, 0, 0, 0, 0, 0, 0, 0});

  // Step by step until each of the two vehicles heading for an active goal is 2 cm into its
  // trigger, and one step more; the trigger must be there until its vehicle touches it.
  int entered[2] = {-1, -1};
  for (int i = 0; i < 400 && (entered[0] < 0 || entered[1] < 0); ++i) {
    step();
    s = snapshot(vehicles);
    for (std::size_t k = 0; k < 2; ++k) {
      if (entered[k] >= 0 || !s.boxes[k].is_object()) continue;
      const double depth = depth_in_trigger(s.boxes[k], 2, lanes[k].north);
      if (depth < 0) {
        EXPECT_TRUE(s.armed_goal(goals[k])) << lanes[k].name << ": reached early";
      }
      if (depth >= 0.02) entered[k] = i;
    }
  }
  ASSERT_GE(entered[0], 0) << "the drone never entered its goal";
  ASSERT_GE(entered[1], 0) << "the ground vehicle never entered its goal";
  // The later of the two has just entered: one more step for it, and no step after that (the
  // trigger of a goal reached goes in the frames after the step, without another one).
  step();
  for (int i = 0; i < 250; ++i) {
    s = snapshot(vehicles);
    if (!s.armed_goal(goals[0]) && !s.armed_goal(goals[1])) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(s.armed_goal(goals[0])) << "the drone did not reach its goal within a step";
  EXPECT_FALSE(s.armed_goal(goals[1])) << "the ground vehicle did not reach its goal within a step";

  // On: the ground vehicles drive through the goals as their twin drives on the free lane.
  call("session.run", {{"speed", 4}});
  const auto start = time_us();
  while (time_us() < start + 1'500'000) std::this_thread::sleep_for(20ms);
  call("session.pause", nullptr);
  const json twin = call("object_" + vehicles[kTwin] + ".position", nullptr);
  EXPECT_GT(twin.value("x", 0.0), 3.5) << twin;
  for (std::size_t v = 1; v < kTwin; ++v) {
    const json p = call("object_" + vehicles[v] + ".position", nullptr);
    EXPECT_NEAR(p.value("x", 0.0), twin.value("x", 0.0), 1e-3) << lanes[v].name;
  }
  // Reached goals are green, and so is the inactive one, which its vehicle did not reach.
  const auto after = frames(cameras);
  ASSERT_EQ(after.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(lanes[i].name);
    const auto n = flag_pixels(after[i]);
    EXPECT_GT(n.green, 40);
    EXPECT_LT(n.red, 5);
  }
  s = snapshot(vehicles);
  EXPECT_TRUE(s.armed.empty()) << s.armed.front();
}

}  // namespace
