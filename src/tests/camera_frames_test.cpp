// Camera frames as a client gets them: the headless program on a free port, a WebSocket client
// (npm `centrifuge`) spawning cameras with `map.spawn_camera` and asking `request_image`, and
// the decoded PNG frames checked pixel by pixel. One program serves every test of the suite.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "camera_pixels.hpp"
#include "platform/render/image_io.hpp"
#include "platform/utils/base64.hpp"
#include "websocket_peers.hpp"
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

// Writes its commands in one WebSocket message, as the npm client never does: the simulator
// takes them in order, in one pass of its loop or split across consecutive ones.
class BatchClient {
 public:
  explicit BatchClient(std::uint16_t port) : ws_(io_) {
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws_).expires_after(10s);
    boost::beast::get_lowest_layer(ws_).connect({boost::asio::ip::make_address("127.0.0.1"), port},
                                                ec);
    if (!ec) ws_.handshake("127.0.0.1", "/", ec);
    ok_ = !ec && !batch({R"({"connect":{}})"}).empty();
  }
  bool ok() const { return ok_; }
  // Sends `commands` (JSON without ids) together and answers their replies in order.
  std::vector<json> batch(const std::vector<std::string>& commands) {
    std::string text;
    const int first = next_id_;
    for (const auto& c : commands) {
      if (!text.empty()) text += '\n';
      text += fmt::format(R"({{"id":{},{})", next_id_++, c.substr(1));
    }
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws_).expires_after(30s);
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    std::vector<json> replies(commands.size());
    std::size_t got = 0;
    while (!ec && got < commands.size()) {
      boost::beast::flat_buffer buffer;
      ws_.read(buffer, ec);
      const std::string in = boost::beast::buffers_to_string(buffer.data());
      for (std::size_t at = 0; !ec && at < in.size();) {
        const std::size_t end = std::min(in.find('\n', at), in.size());
        json record = json::parse(in.substr(at, end - at), nullptr, false);
        at = end + 1;
        const int id = record.is_object() ? record.value("id", 0) : 0;
        if (id < first || id >= first + int(commands.size())) continue;
        replies[std::size_t(id - first)] = std::move(record);
        ++got;
      }
    }
    if (ec) return {};
    return replies;
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  int next_id_ = 1;
  bool ok_ = false;
};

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
  BatchClient client(sim_->port());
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

}  // namespace
