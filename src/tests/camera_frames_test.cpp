// Camera frames as a client gets them: the headless program on a free port, a WebSocket client
// (npm `centrifuge`) spawning cameras with `map.spawn_camera` and asking `request_image`, and
// the decoded PNG frames checked pixel by pixel. One program serves every test of the suite;
// the agents' cameras run on a project of their own under a lock-step client.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "camera_pixels.hpp"
#include "platform/render/image_io.hpp"
#include "platform/utils/base64.hpp"
#include "websocket_peers.hpp"
#include "ws_client.hpp"
#include "world/depth_camera/depth_camera.hpp"

namespace {

using nlohmann::json;
using ws_test::Peer;
using ws_test::Simulator;
using namespace std::chrono_literals;

class CameraFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Simulator::start();
    if (!started) {
      error_ = new std::string(started.error());
      return;
    }
    sim_ = started->release();
    auto peer = Peer::start(sim_->url());
    if (!peer) {
      error_ = new std::string(peer.error());
      return;
    }
    peer_ = peer->release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    delete sim_;
    sim_ = nullptr;
    delete error_;
    error_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(sim_ && peer_) << *error_; }

  // One frame of each camera (PNG unless the definition names a format stb reads), the requests
  // sent together so that they share a render pass; the cameras are despawned afterwards.
  static std::vector<render::Image> frames(const std::vector<json>& cameras) {
    std::vector<std::string> objects, prefixes;
    for (json definition : cameras) {
      if (!definition.contains("format")) definition["format"] = "image/png";
      prefixes.push_back("data:" + definition["format"].get<std::string>() + ";base64,");
      json spawned = peer_->call("map.spawn_camera", definition);
      EXPECT_TRUE(spawned.contains("data")) << spawned;
      if (!spawned.contains("data")) return {};
      objects.push_back("object_" + spawned["data"].get<std::string>());
    }
    const int first = 5000 + int(tags_);
    tags_ += objects.size();
    for (std::size_t i = 0; i < objects.size(); ++i)
      peer_->send({{"op", "rpc"},
                   {"method", objects[i] + ".request_image"},
                   {"data", nullptr},
                   {"tag", first + int(i)}});
    std::vector<render::Image> images;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const std::string& prefix = prefixes[i];
      const int tag = first + int(i);
      auto answer = peer_->wait_for([&](const json& e) { return e.value("tag", 0) == tag; }, 60s);
      EXPECT_TRUE(answer) << "no frame from camera " << i;
      if (!answer) return {};
      EXPECT_EQ((*answer)["event"], "rpc") << *answer;
      const std::string url = (*answer)["data"].value("data", "");
      EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
      auto png =
          utils::base64_decode(std::string_view(url).substr(std::min(prefix.size(), url.size())));
      EXPECT_TRUE(png) << png.error();
      if (!png) return {};
      auto image = render::decode_image(
          {reinterpret_cast<const std::uint8_t*>(png->data()), png->size()}, prefix);
      EXPECT_TRUE(image) << image.error();
      if (!image) return {};
      images.push_back(std::move(*image));
    }
    for (const auto& object : objects) peer_->call(object + ".despawn", nullptr);
    return images;
  }

  static inline Simulator* sim_ = nullptr;
  static inline Peer* peer_ = nullptr;
  static inline std::string* error_ = nullptr;
  static inline std::size_t tags_ = 0;
};

// A camera 2 m up looking level, and one 40 m up: ground up to the horizon, no band of merged
// far grid lines under the sky, nothing black below the horizon.
TEST_F(CameraFrames, HorizonHasNoDarkBand) {
  const auto images = frames({{{"position", {{"x", 0}, {"y", 0}, {"z", 2}}}},
                              {{"position", {{"x", 0}, {"y", 0}, {"z", 40}}}}});
  ASSERT_EQ(images.size(), 2u);
  for (std::size_t i = 0; i < images.size(); ++i) {
    ASSERT_EQ(images[i].width, 768u);
    ASSERT_EQ(images[i].height, 576u);
    EXPECT_LE(camera_pixels::longest_dark_run(images[i], 60), 3) << "frame " << i;
    EXPECT_GT(camera_pixels::darkest_below_horizon(images[i]), 12) << "frame " << i;
  }
}

// Forty poses of a camera rising slowly over the ground: each frame shows the grid.
TEST_F(CameraFrames, EveryPoseOfASlowlyRisingCameraShowsTheGrid) {
  constexpr int kPoses = 40;
  std::vector<json> cameras;
  for (int i = 0; i < kPoses; ++i) {
    const double z = 6.40 + 0.20 * i / (kPoses - 1);
    cameras.push_back({{"position", {{"x", -9}, {"y", 2.5}, {"z", z}}},
                       {"rotation", {{"xy", -0.271}, {"zx", 0.449}}}});
  }
  const auto images = frames(cameras);
  ASSERT_EQ(images.size(), std::size_t(kPoses));
  for (int i = 0; i < kPoses; ++i)
    EXPECT_GT(camera_pixels::grid_pixels(images[std::size_t(i)]), 500)
        << "pose " << i << " (z " << fmt::format("{:.3f}", 6.40 + 0.20 * i / (kPoses - 1))
        << ") lost the grid";
}

// A depth camera 2 m up looking level, in lossless formats: above the horizon no surface is seen,
// and that reads as the no-surface code (white), never as a distance; below it the ground's
// distance along the view axis in millimetres.
TEST_F(CameraFrames, DepthFramesTellTheSkyFromTheGround) {
  std::vector<json> cameras;
  for (const char* format : {"image/png", "image/bmp", "image/x-targa"})
    cameras.push_back({{"position", {{"x", 0}, {"y", 0}, {"z", 2}}},
                       {"size", {{"w", 160}, {"h", 120}}},
                       {"depth_camera", true},
                       {"format", format}});
  const auto images = frames(cameras);
  ASSERT_EQ(images.size(), cameras.size());
  const double tan_half = std::tan(std::numbers::pi / 8);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& image = images[i];
    ASSERT_EQ(image.width, 160u);
    const std::string what = cameras[i]["format"];
    for (unsigned y : {0u, 20u, 50u})
      for (unsigned x : {0u, 80u, 159u}) {
        const auto p = &image.pixels[(std::size_t(y) * image.width + x) * 4];
        EXPECT_EQ((p[0] << 16 | p[1] << 8 | p[2]), 0xffffff) << what << " sky at " << x << "," << y;
        EXPECT_TRUE(std::isinf(depth_camera::decode_depth(p[0], p[1], p[2]))) << what;
      }
    for (unsigned y : {119u, 100u, 80u}) {
      const double below = (y + 0.5 - 60.0) / 60.0 * tan_half;
      const auto p = &image.pixels[(std::size_t(y) * image.width + 80) * 4];
      EXPECT_NEAR(depth_camera::decode_depth(p[0], p[1], p[2]), 2.0 / below, 0.006 + 0.002 / below)
          << what << " ground at row " << y;
      EXPECT_EQ(p[3], 255) << what;
    }
  }
}

// A request with the clock running is answered in the pass that renders its frame: asked
// between two readings of the clock sent with it, the frame's time lies between them, at speed
// 1 and at a speed that fills every pass with physics steps as with the clock paused. A frame
// held over to the next pass would carry that pass's later time.
TEST_F(CameraFrames, RequestsWithTheClockRunningAreAnsweredInThePassThatRendered) {
  const json before = peer_->call("session.state", nullptr);
  ASSERT_TRUE(before.contains("data")) << before;
  json spawned =
      peer_->call("map.spawn_camera", {{"size", {{"w", 16}, {"h", 16}}}, {"depth_camera", true}});
  ASSERT_TRUE(spawned.contains("data")) << spawned;
  const std::string object = "object_" + spawned["data"].get<std::string>();
  vsr_test::ApiClient client(sim_->port());
  ASSERT_TRUE(client.ok());
  const std::string state = R"({"rpc":{"method":"session.state","data":null}})";
  const std::string image = R"({"rpc":{"method":")" + object + R"(.request_image","data":null}})";
  for (const char* clock : {R"({"speed":1})", R"({"speed":1000000})", ""}) {
    SCOPED_TRACE(clock);
    const json changed = *clock ? peer_->call("session.run", json::parse(clock))
                                : peer_->call("session.pause", nullptr);
    ASSERT_TRUE(changed.contains("data")) << changed;
    for (int round = 0; round < 4; ++round) {
      const auto replies = client.batch({state, image, state});
      ASSERT_EQ(replies.size(), 3u) << "no replies";
      for (const auto& r : replies) ASSERT_TRUE(r.contains("rpc")) << r.dump().substr(0, 200);
      const auto t0 = replies[0]["rpc"]["data"]["time_us"].get<std::uint64_t>();
      const auto frame = replies[1]["rpc"]["data"]["time_us"].get<std::uint64_t>();
      const auto t1 = replies[2]["rpc"]["data"]["time_us"].get<std::uint64_t>();
      EXPECT_LE(t0, frame);
      EXPECT_LE(frame, t1) << "the frame was answered a pass later than it rendered";
      if (!*clock) {
        EXPECT_EQ(t0, t1);
      }
    }
  }
  const float speed = before["data"]["speed"].get<float>();
  if (speed > 0) peer_->call("session.run", {{"speed", speed}});
  peer_->call(object + ".despawn", nullptr);
}

// The data URL of a frame reply.
std::string frame_data(const json& reply) {
  return reply.contains("rpc") ? reply["rpc"]["data"].value("data", "") : "";
}

// Paused with a goal's flag in view, the world holds still: requests of one camera sent together
// (in one pass or split across two) and requests sent one after another all get one picture with
// one time. The flag's wave used to follow the wall clock, so a second render at the same
// simulated time showed it elsewhere.
TEST_F(CameraFrames, PausedRequestsOfOneCameraGetOnePicture) {
  const json before = peer_->call("session.state", nullptr);
  ASSERT_TRUE(before.contains("data")) << before;
  ASSERT_TRUE(peer_->call("session.pause", nullptr).contains("data"));
  json spawned = peer_->call("map.spawn_camera", {{"position", {{"x", 0}, {"y", 0}, {"z", 1}}},
                                                  {"size", {{"w", 128}, {"h", 96}}},
                                                  {"format", "image/png"}});
  ASSERT_TRUE(spawned.contains("data")) << spawned;
  const std::string object = "object_" + spawned["data"].get<std::string>();
  vsr_test::ApiClient client(sim_->port());
  ASSERT_TRUE(client.ok());
  const std::string image = R"({"rpc":{"method":")" + object + R"(.request_image","data":null}})";
  const auto one = [&] {
    const auto r = client.batch({image});
    return r.size() == 1 ? frame_data(r[0]) : std::string();
  };
  const std::string empty = one();
  ASSERT_FALSE(empty.empty());
  const json goal = peer_->call("map.spawn_goal", {{"position", {{"x", 4}, {"y", 0}, {"z", 0}}}});
  ASSERT_TRUE(goal.contains("data")) << goal;
  // The flag's model loads in the background: wait until it shows.
  std::string shown;
  for (int i = 0; i < 200 && (shown.empty() || shown == empty); ++i) {
    std::this_thread::sleep_for(20ms);
    shown = one();
  }
  ASSERT_NE(shown, empty) << "the flag never came into view";
  for (int round = 0; round < 12; ++round) {
    const auto pair = client.batch({image, image});
    ASSERT_EQ(pair.size(), 2u) << "no replies";
    for (const auto& r : pair) ASSERT_TRUE(r.contains("rpc")) << r.dump().substr(0, 200);
    EXPECT_EQ(pair[0]["rpc"]["data"]["time_us"], pair[1]["rpc"]["data"]["time_us"]);
    EXPECT_EQ(frame_data(pair[0]), frame_data(pair[1])) << "round " << round;
    EXPECT_EQ(frame_data(pair[0]), shown) << "round " << round << ": the paused world moved";
  }
  peer_->call("object_" + goal["data"].get<std::string>() + ".despawn", nullptr);
  peer_->call(object + ".despawn", nullptr);
  const float speed = before["data"]["speed"].get<float>();
  if (speed > 0) peer_->call("session.run", {{"speed", speed}});
}

// Frames of the largest size in slow lossless formats are encoded beside the main thread: while
// one encodes, calls another client sends after asking are answered first.
TEST_F(CameraFrames, LargeFrameEncodingsHoldNoOtherClient) {
  for (const char* format : {"image/avif", "image/x-exr"}) {
    SCOPED_TRACE(format);
    json spawned = peer_->call("map.spawn_camera", {{"position", {{"x", 0}, {"y", 0}, {"z", 2}}},
                                                    {"size", {{"w", 4096}, {"h", 4096}}},
                                                    {"format", format}});
    ASSERT_TRUE(spawned.contains("data")) << spawned;
    const std::string object = "object_" + spawned["data"].get<std::string>();
    vsr_test::ApiClient asking(sim_->port()), other(sim_->port());
    ASSERT_TRUE(asking.ok() && other.ok());
    const int id =
        asking.send({R"({"rpc":{"method":")" + object + R"(.request_image","data":null}})"});
    // The frame is rendered before the other client's calls are taken, or among them.
    constexpr int kCalls = 12;
    int answered_first = 0;
    for (int i = 0; i < kCalls; ++i) {
      const auto r = other.batch({R"({"rpc":{"method":"session.state","data":null}})"});
      ASSERT_EQ(r.size(), 1u);
      ASSERT_TRUE(r[0].contains("rpc")) << r[0];
      if (!asking.reply_arrived()) ++answered_first;
    }
    // With the encoding on the main thread, at most the calls taken in the passes before the
    // frame's encoding began come first.
    EXPECT_GE(answered_first, kCalls - 2) << "the frame's encoding held the other client";
    const auto frame = asking.replies(id, 1);
    ASSERT_EQ(frame.size(), 1u) << "no frame";
    EXPECT_TRUE(frame[0].contains("rpc") || frame[0].contains("error")) << frame[0].dump().substr(0, 200);
    peer_->call(object + ".despawn", nullptr);
  }
}

// An agent's camera node at 2 Hz on a drone that the project's world graph spawns: each frame
// moves the drone's target east to the clock's time, so the drone's flight shows when its frames
// came. Under a lock-step client committing one step, 64 steps or 320 steps (all 5 s) at a time,
// the frames come at the same simulated times and the flight is the same bit for bit; a commit
// that renders once per pass would give the agent one frame in 5 s.
TEST(AgentCameraFrames, ComeAtTheirDueTimesWhateverTheStride) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("vastrel_agent_camera_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  fs::copy_file(fs::path(VSR_SOURCE_DIR) / "examples/fly-to-waypoint/world.json",
                folder / "world.json", fs::copy_options::overwrite_existing);
  const auto pin = [](const char* id, const char* type, json value = nullptr) {
    json p{{"id", id}, {"label", id}, {"valueType", type}};
    if (!value.is_null()) p["value"] = value;
    return p;
  };
  const auto node = [](const char* id, const char* type, json inputs, json outputs) {
    return json{{"NodeAdd",
                 {{"id", id}, {"type", type}, {"position", {0.0, 0.0}}, {"inputs", inputs},
                  {"outputs", outputs}}}};
  };
  const auto edge = [](const char* from, const char* out, const char* to, const char* in) {
    return json{{"ConnectionAdd",
                 {{"source", from}, {"sourceHandle", out}, {"target", to}, {"targetHandle", in}}}};
  };
  const json drone{
      {"vastrelVersion", "0.6.0"},
      {"operations",
       {node("cam", "robotics/sensors/camera",
             {pin("Hz", "float", 2.0), pin("Width", "integer", 256), pin("Height", "integer", 256),
              pin("Format", "string", "bmp")},
             {pin("flow", "flow"), pin("Frame", "image")}),
        node("clock", "robotics/sensors/clock", json::array(), {pin("Time", "f64")}),
        node("fly", "robotics/controls/position",
             {pin("flow", "flow"), pin("Altitude", "f64", 1.5), pin("Yaw", "f64", 0.0),
              pin("East", "f64"), pin("North", "f64", 0.0)},
             {pin("flow", "flow")}),
        edge("cam", "flow", "fly", "flow"), edge("clock", "Time", "fly", "East")}}};
  std::ofstream(folder / "drone.json") << drone.dump();

  auto sim = Simulator::start(0, {"--no-script", (folder / "world.json").string()});
  ASSERT_TRUE(sim) << sim.error();
  constexpr std::uint64_t kStepUs = 15625, kEndUs = 5'000'000;
  // The drone's position at every whole second a run reached.
  using Flight = std::map<std::uint64_t, json>;
  const auto fly = [&](std::uint64_t stride, bool restart) {
    Flight flight;
    auto peer = Peer::start((*sim)->url());
    EXPECT_TRUE(peer) << peer.error();
    if (!peer) return flight;
    Peer& p = **peer;
    if (restart) {
      EXPECT_TRUE(p.call("session.restart", nullptr).contains("data"));
    }
    p.subscribe("sync");
    const auto told = [&] {
      auto t = p.publication("sync", 30s);
      EXPECT_TRUE(t && t->is_number_unsigned()) << "no lock-step time";
      return t && t->is_number_unsigned() ? t->get<std::uint64_t>() : kEndUs;
    };
    std::uint64_t now = told();
    EXPECT_EQ(now, 0u);
    EXPECT_TRUE(p.call("session.run", {{"speed", 1000}}).contains("data"));
    std::string vehicle;
    while (now < kEndUs) {
      p.publish("sync", now + stride);
      now = told();
      if (vehicle.empty())
        for (const json& hit :
             p.call("map.find_all", {{"groups", {"vehicle"}}}).value("data", json::array()))
          vehicle = hit["entity"].get<std::string>();
      if (now % 1'000'000 != 0 || vehicle.empty()) continue;
      flight[now] = p.call("object_" + vehicle + ".position", nullptr).value("data", json());
    }
    return flight;
  };
  const Flight base = fly(kStepUs, false);
  ASSERT_TRUE(base.contains(kEndUs)) << "the project's drone never appeared";
  // Frames kept coming: the target went east with them.
  EXPECT_GT(base.at(kEndUs).value("x", 0.0), 1.0) << base.at(kEndUs);
  for (const std::uint64_t steps : {64, 320}) {
    const Flight run = fly(steps * kStepUs, true);
    ASSERT_TRUE(run.contains(kEndUs)) << "stride " << steps;
    for (const auto& [t, position] : run)
      EXPECT_EQ(position, base.at(t)) << "stride " << steps << " at " << t << " us";
  }
  fs::remove_all(folder);
}

}  // namespace
