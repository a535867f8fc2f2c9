// The WebSocket API end to end: the simulator program driven by the npm `centrifuge` client.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "platform/render/image_io.hpp"
#include "vehicles/drone/export.hpp"
#include "websocket_peers.hpp"

namespace {

using nlohmann::json;
using ws_test::Peer;
using ws_test::Simulator;
using namespace std::chrono_literals;

class WebSocketApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Simulator::start();
    if (!started) {
      start_error_ = new std::string(started.error());
      return;
    }
    sim_ = started->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(sim_, nullptr) << *start_error_; }
  std::unique_ptr<Peer> peer() {
    auto p = Peer::start(sim_->url());
    if (!p) {
      ADD_FAILURE() << p.error();
      return nullptr;
    }
    return std::move(*p);
  }
  static json ok(json data) { return {{"data", std::move(data)}}; }
  static json error(int code, std::string message) {
    return {{"code", code}, {"message", std::move(message)}};
  }
  // Spawns a goal at `x` metres east and answers its identifier.
  static std::string spawn_goal(Peer& p, float x) {
    json answer = p.call("map.spawn_goal", {{"position", {{"x", x}}}});
    EXPECT_TRUE(answer.contains("data")) << answer;
    return answer.value("data", json("")).get<std::string>();
  }
  static std::uint64_t time_us(Peer& p) {
    return p.call("session.state", nullptr)["data"]["time_us"].get<std::uint64_t>();
  }

  static Simulator* sim_;
  static std::string* start_error_;
};

Simulator* WebSocketApi::sim_ = nullptr;
std::string* WebSocketApi::start_error_ = nullptr;

TEST_F(WebSocketApi, CallsOfEveryNamespace) {
  auto p = peer();
  ASSERT_TRUE(p);
  const std::string goal = spawn_goal(*p, 3);
  ASSERT_TRUE(std::regex_match(goal, std::regex("[0-9]+v[0-9]+"))) << goal;
  const std::string object = "object_" + goal + ".";

  struct Case {
    std::string method;
    json data;
    json expected;
    bool without_data = false;
  };
  const std::vector<Case> cases = {
      {"log.info", "hello from a client", ok(nullptr)},
      {"log.info", nullptr, error(107, "x"), true},
      {"log.warn", 5, error(107, "x")},
      {"map.set_zero", {{"lat", 50}, {"lon", 4}, {"alt", 10}}, ok(nullptr)},
      {"map.gps_to_enu",
       {{"lat", 50}, {"lon", 4}, {"alt", 10}},
       ok({{"x", 0}, {"y", 0}, {"z", 0}})},
      {"map.gps_to_enu", nullptr, error(107, "x"), true},
      {"map.find_all", {{"groups", json::array()}}, ok(json::array())},
      {"map.find_all", {{"groups", {"nothing"}}}, error(107, "x")},
      {"map.spawn_uav", {{"robot_id", 1.5}}, error(107, "x")},
      {object + "position", nullptr, ok({{"x", 3}, {"y", 0}, {"z", 0}})},
      {object + "position", json::object(), error(107, "x")},
      {object + "set_position", {1, 2}, ok(nullptr)},
      {object + "position", nullptr, ok({{"x", 1}, {"y", 2}, {"z", 0}})},
      {object + "get_object_group", nullptr, ok("goal")},
      {object + "get_robot_id", nullptr, ok(nullptr)},
      {object + "set_rotation_quat", {0, 0, 0}, error(107, "x")},
      {object + "actuator_control",
       {1, 2, 3},
       error(100, "entity doesn't support actuator control")},
      {object + "position_control", {{"z", 1}}, error(107, "x")},
      {object + "request_image", nullptr, error(100, "unable to get camera")},
      {object + "request_image", 1, error(107, "x")},
      {"object_12v0.position", nullptr, error(107, "invalid entity id")},
      {"object_abc.despawn", nullptr, error(107, "invalid entity id")},
      {"object_12v0.set_position", "bad", error(107, "x")},
      {"object_999999v1.position", nullptr, error(100, "entity not found")},
      {"object.despawn", nullptr, error(104, "method not found")},
      {"map.nothing", nullptr, error(104, "method not found")},
      {"script.eval", {{"code", "return 1 + 2"}}, ok(3)},
      {"script.eval", {{"code", "return ARGS.a"}, {"args", {{"a", "b"}}}}, ok("b")},
      {"script.eval", {{"code", "return sim.object.position('" + goal + "').x"}}, ok(1)},
      {"script.eval", json::object(), error(107, "x")},
      {"session.pause", nullptr, ok(nullptr), true},
      {"session.pause", json::object(), error(107, "x")},
      {"session.run", {2}, error(107, "data did not match any variant of untagged enum RunParams")},
      {"session.exit",
       {{"code", 256}},
       error(107,
             "data did not match any variant of untagged enum ExitParams: code must be a whole "
             "number from 0 to 255")},
      {"session.step", nullptr, ok(nullptr)},
      {object + "despawn", nullptr, ok(nullptr)},
      {object + "position", nullptr, error(100, "entity not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.data.dump());
    json answer = p->call(c.method, c.data, c.without_data);
    if (c.expected.contains("code") && c.expected["message"] == "x") {
      // The reader's own wording: only the code is fixed.
      EXPECT_EQ(answer.value("code", 0), c.expected["code"]) << answer;
    } else if (c.expected.contains("code")) {
      EXPECT_EQ(answer, c.expected);
    } else {
      EXPECT_EQ(answer, c.expected);
    }
  }
  json state = p->call("session.state", nullptr);
  ASSERT_TRUE(state.contains("data")) << state;
  EXPECT_EQ(state["data"]["speed"], 0);  // paused or stepping
  auto failed = p->call("script.eval", {{"code", "error('boom')"}});
  EXPECT_EQ(failed.value("code", 0), 100);
  EXPECT_NE(failed.value("message", "").find("boom"), std::string::npos) << failed;

  // A "_once" method logs its first text only.
  p->call("log.error_once", "first once");
  p->call("log.error_once", "second once");
  EXPECT_TRUE(sim_->wait_log("first once"));
  EXPECT_EQ(sim_->count_log("second once"), 0u);
}

TEST_F(WebSocketApi, ValueChannelsPublishPerStepAndEnd) {
  auto p = peer();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->call("session.pause", nullptr), ok(nullptr));
  const std::string goal = spawn_goal(*p, 5);
  p->subscribe("session.state");
  auto first = p->publication("session.state");
  ASSERT_TRUE(first) << "no first publication";
  EXPECT_TRUE(first->contains("time_us"));
  EXPECT_EQ((*first)["speed"], 0);
  // Paused: no further publication.
  EXPECT_FALSE(p->publication("session.state", 500ms));

  const std::string channel = "object_" + goal + ".position";
  p->subscribe(channel);
  auto position = p->publication(channel);
  ASSERT_TRUE(position);
  EXPECT_EQ(*position, (json{{"x", 5}, {"y", 0}, {"z", 0}}));
  p->subscribe("object_" + goal + ".rotation_quat");
  auto quat = p->publication("object_" + goal + ".rotation_quat");
  ASSERT_TRUE(quat);
  EXPECT_TRUE(quat->is_array());

  // One step, one publication on every channel.
  ASSERT_EQ(p->call("session.step", nullptr), ok(nullptr));
  EXPECT_TRUE(p->publication(channel));
  auto stepped = p->publication("session.state");
  ASSERT_TRUE(stepped);
  EXPECT_GT((*stepped)["time_us"].get<std::uint64_t>(), (*first)["time_us"].get<std::uint64_t>());

  // Refusals.
  // Refusals end the npm client's subscription with the server's code and message.
  const auto refusal = [&](const std::string& refused_channel) {
    p->subscribe(refused_channel);
    auto e = p->wait_for([&](const json& e) {
      return e.value("event", "") == "unsubscribed" && e.value("channel", "") == refused_channel;
    });
    return e ? json{{"code", (*e)["code"]}, {"message", (*e)["reason"]}} : json();
  };
  EXPECT_EQ(refusal("object_12v0.position"), error(107, "invalid entity id"));
  EXPECT_EQ(refusal("object_999999v1.position"), error(100, "entity not found"));
  EXPECT_EQ(refusal("object_999999v1.gps_position")["code"], 100);
  EXPECT_EQ(refusal("nothing.here"), error(102, "unknown channel"));

  // The object goes: its channel ends at the next step with "channel closed".
  ASSERT_EQ(p->call("object_" + goal + ".despawn", nullptr), ok(nullptr));
  ASSERT_EQ(p->call("session.step", nullptr), ok(nullptr));
  auto ended = p->wait_for([&](const json& e) {
    return e.value("event", "") == "subscribing" && e.value("channel", "") == channel;
  });
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["code"], 2500);
  EXPECT_EQ((*ended)["reason"], "channel closed");
}

TEST_F(WebSocketApi, LockStepWithOneAndTwoClients) {
  auto a = peer();
  auto b = peer();
  ASSERT_TRUE(a && b);
  a->subscribe("sync");
  auto start = a->publication("sync");
  ASSERT_TRUE(start);
  const std::uint64_t t0 = start->get<std::uint64_t>();
  ASSERT_EQ(a->call("session.run", {{"speed", 4}}), ok(nullptr));
  // Held: the simulation does not move without a commit.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(time_us(*a), t0);

  a->publish("sync", t0 + 100000);
  auto reached = a->publication("sync");
  ASSERT_TRUE(reached);
  const std::uint64_t t1 = reached->get<std::uint64_t>();
  EXPECT_GE(t1, t0 + 100000);
  EXPECT_LT(t1, t0 + 100000 + 15625);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(time_us(*a), t1);
  // A commit that is no commit (a string, a fraction) stores 0: still held.
  a->publish("sync", "soon");
  a->publish("sync", 1.5);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(time_us(*a), t1);

  // Two subscribers: the lower commit decides, and only its owner is told.
  b->subscribe("sync");
  ASSERT_TRUE(b->publication("sync"));
  a->publish("sync", t1 + 100000);
  b->publish("sync", t1 + 200000);
  auto a_reached = a->publication("sync");
  ASSERT_TRUE(a_reached);
  EXPECT_GE(a_reached->get<std::uint64_t>(), t1 + 100000);
  EXPECT_FALSE(b->publication("sync", 300ms));
  a->publish("sync", t1 + 300000);
  auto b_reached = b->publication("sync");
  ASSERT_TRUE(b_reached);
  EXPECT_GE(b_reached->get<std::uint64_t>(), t1 + 200000);
  EXPECT_LT(b_reached->get<std::uint64_t>(), t1 + 300000);
  const std::uint64_t held = time_us(*a);
  EXPECT_EQ(held, b_reached->get<std::uint64_t>());

  // B leaves while holding the simulation: A's commit is the only one left.
  b.reset();
  auto a_again = a->publication("sync");
  ASSERT_TRUE(a_again);
  EXPECT_GE(a_again->get<std::uint64_t>(), t1 + 300000);

  // Without subscribers the simulation runs freely.
  a.reset();
  auto c = peer();
  ASSERT_TRUE(c);
  const std::uint64_t before = time_us(*c);
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(time_us(*c), before);
  ASSERT_EQ(c->call("session.pause", nullptr), ok(nullptr));
}

TEST_F(WebSocketApi, RestartTellsEverySubscriberTimeZero) {
  auto a = peer();
  auto b = peer();
  ASSERT_TRUE(a && b);
  a->subscribe("sync");
  auto t0 = a->publication("sync");
  ASSERT_TRUE(t0);
  a->publish("sync", t0->get<std::uint64_t>() + 1000000000);  // far ahead: never reached here
  ASSERT_TRUE(a->wait_event("published"));
  b->subscribe("sync");
  ASSERT_TRUE(b->publication("sync"));
  ASSERT_EQ(a->call("session.restart", nullptr), ok(nullptr));
  auto a_zero = a->publication("sync");
  auto b_zero = b->publication("sync");
  ASSERT_TRUE(a_zero && b_zero);
  EXPECT_EQ(*a_zero, 0);
  EXPECT_EQ(*b_zero, 0);
}

TEST_F(WebSocketApi, TakenPortLeavesTheSimulatorWithoutTheApi) {
  auto second = Simulator::start(sim_->port());
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE((*second)->wait_log("failed to bind API server: ", 60s));
  EXPECT_EQ((*second)->count_log("Websocket API is listening on"), 0u);
  // The first simulator still serves.
  auto p = peer();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->call("session.state", nullptr).contains("data"));
}

// A restart takes away the cameras spawned through the API, and their share of the camera
// budget with them.
TEST_F(WebSocketApi, RestartRemovesSpawnedCameras) {
  auto p = peer();
  ASSERT_TRUE(p);
  const auto camera = [&](std::uint32_t w, std::uint32_t h) {
    // Depth cameras keep one sample a pixel: the largest size stays cheap.
    return p->call("map.spawn_camera", {{"size", {{"w", w}, {"h", h}}}, {"depth_camera", true}});
  };
  json big = camera(4096, 4096);
  ASSERT_TRUE(big.contains("data")) << big;
  json small = camera(1, 1);
  ASSERT_TRUE(small.contains("data")) << small;
  const std::string old_big = "object_" + big["data"].get<std::string>() + ".position";
  const std::string old_small = "object_" + small["data"].get<std::string>() + ".position";
  ASSERT_TRUE(p->call(old_small, nullptr).contains("data"));
  json refused = camera(4096, 4096);
  ASSERT_EQ(refused.value("code", 0), 100) << refused;
  EXPECT_NE(refused.value("message", "").find("camera render target budget exceeded"),
            std::string::npos)
      << refused;

  ASSERT_EQ(p->call("session.restart", nullptr), ok(nullptr));
  EXPECT_EQ(p->call(old_big, nullptr), error(100, "entity not found"));
  EXPECT_EQ(p->call(old_small, nullptr), error(100, "entity not found"));
  json again = camera(4096, 4096);
  ASSERT_TRUE(again.contains("data")) << again;
  EXPECT_EQ(p->call("object_" + again["data"].get<std::string>() + ".despawn", nullptr),
            ok(nullptr));
}

// The empty world's ground is scenery: queries pass over it without logging it as a stray.
TEST_F(WebSocketApi, QueriesPassOverTheGroundSilently) {
  auto p = peer();
  ASSERT_TRUE(p);
  for (const json& params : {json::object(), json{{"groups", {"terrain"}}}}) {
    json all = p->call("map.find_all", params);
    ASSERT_TRUE(all.contains("data")) << all;
    for (const json& hit : all["data"]) EXPECT_NE(hit["group"], "terrain") << all;
  }
  p->call("log.info", "queries done");
  ASSERT_TRUE(sim_->wait_log("queries done"));
  EXPECT_EQ(sim_->count_log("does not have SpawnedObject", 0ms), 0u);
}

// Standard base64 with padding.
std::string base64_decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto at = alphabet.find(c);
    if (at == std::string::npos) return {};
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

TEST_F(WebSocketApi, CameraImagesOnRequest) {
  auto p = peer();
  ASSERT_TRUE(p);
  json spawned =
      p->call("map.spawn_camera", {{"size", {{"w", 64}, {"h", 48}}}, {"format", "image/png"}});
  ASSERT_TRUE(spawned.contains("data")) << spawned;
  const std::string method = "object_" + spawned["data"].get<std::string>() + ".request_image";

  // Two requests waiting together get the same frame.
  p->send({{"op", "rpc"}, {"method", method}, {"data", nullptr}, {"tag", 1001}});
  p->send({{"op", "rpc"}, {"method", method}, {"data", nullptr}, {"tag", 1002}});
  std::vector<json> images;
  for (int tag : {1001, 1002}) {
    auto answer = p->wait_for([&](const json& e) { return e.value("tag", 0) == tag; }, 20s);
    ASSERT_TRUE(answer) << "no image";
    ASSERT_EQ((*answer)["event"], "rpc") << *answer;
    images.push_back((*answer)["data"]);
  }
  EXPECT_EQ(images[0], images[1]);
  EXPECT_TRUE(images[0]["time_us"].is_number_unsigned());
  const std::string url = images[0]["data"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
  const std::string png = base64_decode(url.substr(prefix.size()));
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian(png, 16), 64u);
  EXPECT_EQ(big_endian(png, 20), 48u);

  // Without a format: TIFF.
  json tiff_camera = p->call("map.spawn_camera", json::object());
  ASSERT_TRUE(tiff_camera.contains("data")) << tiff_camera;
  const std::string tiff_method =
      "object_" + tiff_camera["data"].get<std::string>() + ".request_image";
  json tiff = p->call(tiff_method, nullptr);
  ASSERT_TRUE(tiff.contains("data")) << tiff;
  EXPECT_TRUE(tiff["data"]["data"].get<std::string>().starts_with("data:image/tiff;base64,"));

  ASSERT_EQ(p->call("object_" + tiff_camera["data"].get<std::string>() + ".despawn", nullptr),
            ok(nullptr));
  EXPECT_EQ(p->call(tiff_method, nullptr), error(100, "entity not found"));
}

// Every camera format through the program itself: spawned by its MIME type, rendered, encoded
// and delivered under the data URL's media type, with the file's own signature and size.
TEST_F(WebSocketApi, CameraImagesInEveryFormat) {
  auto p = peer();
  ASSERT_TRUE(p);
  const auto u16 = [](const std::string& b, std::size_t at) {
    return std::uint32_t(static_cast<unsigned char>(b[at])) |
           std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 8;
  };
  enum class Size { Decoded, Dds, Ico, Qoi, Pcx, None };
  struct Case {
    std::string format;  // as the camera definition gives it
    std::string media;   // in the data URL
    std::size_t magic_at;
    std::string magic;
    Size size;
  };
  const std::vector<Case> cases = {
      {"image/png", "image/png", 1, "PNG", Size::Decoded},
      {"image/jpeg", "image/jpeg", 0, "\xff\xd8\xff", Size::Decoded},
      {"image/gif", "image/gif", 0, "GIF8", Size::Decoded},
      {"image/webp", "image/webp", 8, "WEBP", Size::None},
      {"image/x-portable-pixmap", "image/x-portable-anymap", 0, "P6", Size::Decoded},
      {"image/tiff", "image/tiff", 0, "II*", Size::None},
      {"image/x-tga", "image/x-targa", 16, std::string(1, '\x20'), Size::Decoded},
      {"image/vnd-ms.dds", "image/vnd-ms.dds", 0, "DDS ", Size::Dds},
      {"image/bmp", "image/bmp", 0, "BM", Size::Decoded},
      {"image/vnd.microsoft.icon", "image/x-icon", 0, std::string("\0\0\1\0", 4), Size::Ico},
      {"image/vnd.radiance", "image/vnd.radiance", 0, "#?RADIANCE", Size::None},
      {"image/x-exr", "image/x-exr", 0, "\x76\x2f\x31\x01", Size::None},
      {"image/avif", "image/avif", 4, "ftypavif", Size::None},
      {"image/x-qoi", "image/x-qoi", 0, "qoif", Size::Qoi},
      {"image/x-pcx", "image/vnd.zbrush.pcx", 0, "\x0a\x05", Size::Pcx},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    json spawned =
        p->call("map.spawn_camera", {{"size", {{"w", 24}, {"h", 16}}}, {"format", c.format}});
    ASSERT_TRUE(spawned.contains("data")) << spawned;
    const std::string object = "object_" + spawned["data"].get<std::string>();
    json image = p->call(object + ".request_image", nullptr);
    ASSERT_TRUE(image.contains("data")) << image;
    const std::string url = image["data"]["data"];
    const std::string prefix = "data:" + c.media + ";base64,";
    ASSERT_TRUE(url.starts_with(prefix)) << url.substr(0, 48);
    const std::string bytes = base64_decode(url.substr(prefix.size()));
    ASSERT_GT(bytes.size(), c.magic_at + c.magic.size());
    EXPECT_EQ(bytes.substr(c.magic_at, c.magic.size()), c.magic);
    std::uint32_t w = 24, h = 16;
    switch (c.size) {
      case Size::Decoded: {
        auto decoded = render::decode_image(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, c.format);
        ASSERT_TRUE(decoded) << decoded.error();
        w = decoded->width;
        h = decoded->height;
        break;
      }
      case Size::Dds:
        w = u16(bytes, 16);
        h = u16(bytes, 12);
        break;
      case Size::Ico:
        w = static_cast<unsigned char>(bytes[6]);
        h = static_cast<unsigned char>(bytes[7]);
        break;
      case Size::Qoi:
        w = big_endian(bytes, 4);
        h = big_endian(bytes, 8);
        break;
      case Size::Pcx:
        w = u16(bytes, 8) + 1;
        h = u16(bytes, 10) + 1;
        break;
      case Size::None:
        break;
    }
    EXPECT_EQ(w, 24u);
    EXPECT_EQ(h, 16u);
    EXPECT_EQ(p->call(object + ".despawn", nullptr), ok(nullptr));
  }
  // An icon larger than 256 pixels is refused at once, not left waiting.
  json icon = p->call("map.spawn_camera", {{"format", "image/x-icon"}});
  EXPECT_EQ(icon.value("code", 0), 100) << icon;
  EXPECT_NE(icon.value("message", "").find("too large for image/x-icon"), std::string::npos)
      << icon;
}

// A headless run with the city generator has no panel to press: it grows the city with the
// current settings and starts the simulation with it at once. Two such runs side by side in one
// working folder each write and run a script of their own, and take it away when they end.
TEST(HeadlessCityGen, StartsTheGeneratedWorldAtOnce) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vsr-citygen-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::create_directory_symlink(std::filesystem::path(VSR_SOURCE_DIR) / "assets",
                                            dir / "assets");
  auto scripts = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().ends_with(".generated_world.lua")) out.push_back(e.path());
    return out;
  };
  {
    std::vector<std::unique_ptr<Simulator>> sims;
    for (int i = 0; i < 2; ++i) {
      auto sim = Simulator::start(0, {"--citygen"}, dir);
      ASSERT_TRUE(sim) << sim.error();
      sims.push_back(std::move(*sim));
    }
    for (auto& sim : sims) {
      auto p = Peer::start(sim->url());
      ASSERT_TRUE(p) << p.error();
      // Simulated time runs only once the world is simulated.
      std::uint64_t time_us = 0;
      for (int i = 0; i < 200 && time_us == 0; ++i) {
        json state = (*p)->call("session.state", nullptr);
        ASSERT_TRUE(state.contains("data")) << state;
        time_us = state["data"]["time_us"].get<std::uint64_t>();
        if (time_us == 0) std::this_thread::sleep_for(100ms);
      }
      EXPECT_GT(time_us, 0u) << "the generated world never started";
    }
    const auto written = scripts();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir / ".generated_world.lua"));
    for (const auto& path : written) {
      std::ifstream script(path);
      const std::string text((std::istreambuf_iterator<char>(script)), {});
      EXPECT_NE(text.find("spawn_road"), std::string::npos) << text.substr(0, 200);
    }
  }
  EXPECT_TRUE(scripts().empty());
  std::filesystem::remove_all(dir);
}

// A plain WebSocket client that writes frames as they are, for what the npm client never sends.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : ws_(io_) {
    namespace asio = boost::asio;
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws_).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) ws_.handshake("127.0.0.1", "/", ec);
    // Replies reach the server's 64 MiB limit.
    ws_.read_message_max(std::size_t{96} << 20);
    error_ = ec;
  }
  bool ok() const { return !error_; }
  void send(const std::string& text) {
    boost::beast::get_lowest_layer(ws_).expires_after(10s);
    boost::beast::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
  }
  // The next record that is not a ping; null when the connection ends first.
  json next(std::chrono::seconds wait = 15s) {
    for (;;) {
      if (pending_.empty()) {
        boost::beast::get_lowest_layer(ws_).expires_after(wait);
        boost::beast::flat_buffer buffer;
        boost::beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return nullptr;
        std::string text = boost::beast::buffers_to_string(buffer.data());
        for (std::size_t at = 0; at <= text.size();) {
          std::size_t end = text.find('\n', at);
          if (end == std::string::npos) end = text.size();
          if (end > at) pending_.push_back(text.substr(at, end - at));
          at = end + 1;
        }
        continue;
      }
      json record = json::parse(pending_.front(), nullptr, false);
      pending_.erase(pending_.begin());
      if (!record.empty()) return record;
    }
  }
  json connect() {
    send(R"({"id":1,"connect":{}})");
    return next();
  }
  json call(int id, const std::string& method, const std::string& data) {
    send(fmt::format(R"({{"id":{},"rpc":{{"method":"{}","data":{}}}}})", id, method, data));
    return next();
  }
  int close_code() const { return static_cast<int>(ws_.reason().code); }
  // Sends the calls (`"method":...,"data":...` each) as few messages of many lines as fit
  // below the frame limit, ids from `first_id` on, and answers their replies in that order.
  std::vector<json> batch(int first_id, const std::vector<std::string>& calls) {
    std::string message;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      std::string line =
          fmt::format(R"({{"id":{},"rpc":{{{}}}}})", first_id + static_cast<int>(i), calls[i]);
      if (message.size() + line.size() + 1 > (std::size_t{900} << 10)) send(std::exchange(message, {}));
      if (!message.empty()) message += '\n';
      message += line;
    }
    if (!message.empty()) send(message);
    std::map<int, json> by_id;
    while (by_id.size() < calls.size()) {
      json r = next();
      if (r.is_null()) break;
      const int id = r.value("id", 0);
      by_id[id] = std::move(r);
    }
    std::vector<json> out;
    for (std::size_t i = 0; i < calls.size(); ++i) out.push_back(by_id[first_id + static_cast<int>(i)]);
    return out;
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::error_code error_;
  std::vector<std::string> pending_;
};

bool contains_text(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

json rpc_error(int id, int code, const std::string& message) {
  return {{"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

TEST_F(WebSocketApi, HostileFramesAreAnsweredAndTheSimulatorRuns) {
  RawClient c(sim_->port());
  ASSERT_TRUE(c.ok());
  c.connect();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(c.call(2, "session.state", deep), rpc_error(2, 107, "recursion limit exceeded"));
  // Repeated keys in call parameters are refused by the readers.
  EXPECT_EQ(c.call(3, "map.find_all", R"({"groups":[],"groups":[]})"),
            rpc_error(3, 107, "duplicate field `groups`"));
  json goal = c.call(4, "map.spawn_goal", R"({"position":{"x":1}})");
  const std::string id = goal["rpc"]["data"].get<std::string>();
  EXPECT_EQ(c.call(5, "object_" + id + ".set_position", R"({"x":1,"x":2})"),
            rpc_error(5, 107, "duplicate field `x`"));
  EXPECT_TRUE(c.call(6, "session.state", "null").contains("rpc"));
  // A bad line in a batch: the valid commands before it keep their replies.
  c.send(R"({"id":7,"rpc":{"method":"session.state"}})"
         "\n"
         R"({"id":8,"rpc":{"method":"map.find_all","data":{}}})"
         "\n{not json\n"
         R"({"id":9,"rpc":{"method":"session.state"}})");
  std::set<int> ids;
  for (json r = c.next(); !r.is_null(); r = c.next()) ids.insert(r.value("id", 0));
  EXPECT_EQ(ids, (std::set<int>{7, 8}));
  EXPECT_EQ(c.close_code(), 3501);
  // A frame over 1 MiB closes with "message too big".
  RawClient big(sim_->port());
  big.connect();
  big.send(R"({"id":2,"rpc":{"method":"log.info","data":")" + std::string(1100000, 'x') + "\"}}");
  EXPECT_TRUE(big.next().is_null());
  EXPECT_EQ(big.close_code(), 1009);
  auto p = peer();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->call("session.state", nullptr).contains("data"));
}

TEST_F(WebSocketApi, IdleConnectionsGiveTheirSlotsBack) {
  // Upgraded connections that never connect, until every slot is held.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 80; ++i) {
    auto c = std::make_unique<RawClient>(sim_->port());
    if (!c->ok()) break;
    idle.push_back(std::move(c));
  }
  ASSERT_GE(idle.size(), 60u);
  ASSERT_LT(idle.size(), 80u);
  // Beyond the limit: an HTTP status, not a reset.
  {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), sim_->port()));
    namespace http = boost::beast::http;
    http::request<http::empty_body> request{http::verb::get, "/", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    stream.expires_after(10s);
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), 503u);
  }
  // None of them connects: each is closed within seconds, and clients get in again.
  for (auto& c : idle) EXPECT_TRUE(c->next(30s).is_null());
  idle.clear();
  RawClient c(sim_->port());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c.connect().contains("connect"));
}

// Counts that clients can make grow meet their budgets on every front end, whatever kind they
// spawn; an error as large as a script can raise is cut to the message limit of results.
TEST_F(WebSocketApi, SpawnBudgetsAndTheErrorSizeHold) {
  RawClient c(sim_->port());
  ASSERT_TRUE(c.ok());
  c.connect();
  // From an empty world: the earlier tests' objects go, once the world runs.
  int id = 10;
  ASSERT_TRUE(c.call(id++, "session.step", "null").contains("rpc"));
  for (int i = 0; i < 250; ++i) {
    if (c.call(id++, "session.state", "null")["rpc"]["data"].value("time_us", 0ull) > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(c.call(id++, "session.restart", "null").contains("rpc"));
  struct Case {
    const char* name;
    int count;  // calls that succeed before the one refused
    std::function<std::string(int)> call;
    std::string refused;
  };
  const auto goal = [](int i) {
    return fmt::format(R"("method":"map.spawn_goal","data":{{"position":{{"x":{}}}}})", i * 0.01);
  };
  const Case cases[] = {
      {"goals up to the object budget", 10000, goal,
       "cannot spawn a goal: the world holds 10000 spawned objects, its object budget of 10000"},
      {"a vehicle counts against the same budget", 0,
       [](int) { return std::string(R"("method":"map.spawn_uav","data":{"robot_id":1})"); },
       "cannot spawn a vehicle: the world holds 10000 spawned objects, its object budget of "
       "10000"},
      {"a camera too", 0,
       [](int) {
         return std::string(R"("method":"map.spawn_camera","data":{"size":{"w":4,"h":4}})");
       },
       "cannot spawn a camera: the world holds 10000 spawned objects, its object budget of "
       "10000"},
      {"roads up to the road budget", 10000,
       [](int i) {
         return fmt::format(
             R"("method":"map.spawn_road","data":{{"src":{{"x":{},"y":0}},"dst":{{"x":{},"y":20}}}})",
             20 * i, 20 * i);
       },
       "cannot spawn a road: the network holds 10000 roads, its road budget of 10000"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> calls;
    for (int i = 0; i <= k.count; ++i) calls.push_back(k.call(i));
    const auto replies = c.batch(id, calls);
    id += static_cast<int>(calls.size());
    sim_->count_log("", 100ms);  // keeps the simulator's output flowing
    ASSERT_EQ(replies.size(), calls.size());
    for (int i = 0; i < k.count; ++i) ASSERT_TRUE(replies[i].contains("rpc")) << replies[i];
    EXPECT_EQ(replies.back(), rpc_error(id - 1, 100, k.refused));
  }

  const json big = c.call(id++, "script.eval", R"x({"code":"error(string.rep('e', 70 << 20))"})x");
  const std::string message = big["error"].value("message", "");
  EXPECT_LE(message.size(), std::size_t{64} << 20);
  EXPECT_GT(message.size(), std::size_t{63} << 20);
  EXPECT_TRUE(message.ends_with("over the 64 MiB message limit)")) << message.substr(message.size() - 200);
  EXPECT_NE(message.find("eeee... (error message of 734"), std::string::npos);

  // A restart empties the world, and its budgets with it. The simulator's output is read
  // first: a full pipe would hold its main thread.
  sim_->count_log("", 100ms);
  EXPECT_TRUE(c.call(id++, "session.restart", "null").contains("rpc"));
  sim_->count_log("", 100ms);
  const json goal_after = c.call(id++, "map.spawn_goal", "{}");
  EXPECT_TRUE(goal_after.contains("rpc")) << goal_after;
  const json road_after =
      c.call(id++, "map.spawn_road", R"({"src":{"x":0,"y":0},"dst":{"x":0,"y":50}})");
  EXPECT_TRUE(road_after.contains("rpc")) << road_after;
  sim_->count_log("", 500ms);
  EXPECT_EQ(sim_->count_log("queued calls run on", 0ms), 0u) << "a restart held calls";
  EXPECT_TRUE(c.call(id++, "session.restart", "null").contains("rpc"));
}

// A client that reconnects again and again writes within the log budget of its address.
TEST_F(WebSocketApi, ReconnectingClientsShareTheLogBudgetOfTheirAddress) {
  const std::string marker = "log budget of one address";
  std::size_t written = 0;
  constexpr int kConnections = 6, kLines = 400;  // each within the 500 lines a second of one
  for (int k = 0; k < kConnections; ++k) {
    RawClient c(sim_->port());
    ASSERT_TRUE(c.ok());
    c.connect();
    const std::vector<std::string> calls(
        kLines, fmt::format(R"("method":"log.info","data":"{} {}")", marker, k));
    const auto replies = c.batch(2, calls);
    for (const auto& r : replies) ASSERT_TRUE(r.contains("rpc")) << r;
    written = sim_->count_log(marker, 100ms);
  }
  written = sim_->count_log(marker, 1500ms);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, std::size_t{kConnections * kLines / 2});
  // The count of dropped lines names the address, not one connection's port.
  EXPECT_TRUE(sim_->wait_log("client 127.0.0.1: "));
}

// Calls sent right behind a restart, without waiting for its reply, act in the new world; a
// frame asked of a camera of the old world is refused, never served from it.
TEST_F(WebSocketApi, CallsSentAfterARestartActInTheNewWorld) {
  RawClient c(sim_->port());
  ASSERT_TRUE(c.ok());
  c.connect();
  const json camera =
      c.call(2, "map.spawn_camera", R"({"size":{"w":8,"h":8},"format":"image/png"})");
  ASSERT_TRUE(camera.contains("rpc")) << camera;
  const std::string old_camera = camera["rpc"]["data"].get<std::string>();
  const auto replies = c.batch(
      3, {R"("method":"session.restart","data":null)", R"("method":"session.restart","data":null)",
          R"("method":"map.spawn_goal","data":{"position":{"x":3}})",
          R"("method":"map.spawn_uav","data":{"robot_id":7})",
          fmt::format(R"("method":"object_{}.request_image","data":null)", old_camera)});
  // Two restarts in a row, each a restart of its own.
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_TRUE(replies[0].contains("rpc")) << replies[0];
  EXPECT_TRUE(replies[1].contains("rpc")) << replies[1];
  ASSERT_TRUE(replies[2].contains("rpc")) << replies[2];
  ASSERT_TRUE(replies[3].contains("rpc")) << replies[3];
  EXPECT_TRUE(replies[4].contains("error")) << replies[4].dump().substr(0, 200);
  int id = 10;
  for (const auto& r : {replies[2], replies[3]}) {
    const std::string object = r["rpc"]["data"].get<std::string>();
    EXPECT_TRUE(c.call(id++, "object_" + object + ".position", "null").contains("rpc"))
        << object << " is not in the world";
  }
  // And the new world runs: a step is taken.
  ASSERT_TRUE(c.call(id++, "session.step", "null").contains("rpc"));
  std::uint64_t time = 0;
  for (int i = 0; i < 250 && time == 0; ++i) {
    time = c.call(id++, "session.state", "null")["rpc"]["data"].value("time_us", 0ull);
    if (time == 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(time, 0u);
  EXPECT_TRUE(c.call(id++, "session.restart", "null").contains("rpc"));
}

// A refused road changes nothing to draw: the network is not meshed again for it, so it keeps
// no other client waiting, and that client's calls are answered in the order it sent them.
TEST_F(WebSocketApi, RefusedRoadsLeaveTheNetworkAsDrawn) {
  RawClient c(sim_->port()), other(sim_->port());
  ASSERT_TRUE(c.ok() && other.ok());
  c.connect();
  other.connect();
  const std::string road = R"("method":"map.spawn_road","data":{"src":{"x":900,"y":900},"dst":{"x":900,"y":1000}})";
  ASSERT_TRUE(c.batch(2, {road})[0].contains("rpc"));
  EXPECT_TRUE(c.batch(3, {R"("method":"session.step","data":null)"})[0].contains("rpc"));
  const std::size_t drawn = sim_->count_log("updating road network", 500ms);
  EXPECT_GT(drawn, 0u);
  std::vector<std::string> refused(50, road), states(50, R"("method":"session.state","data":null)");
  const auto replies = c.batch(10, refused);
  const auto answered = other.batch(100, states);
  for (const auto& r : replies) {
    EXPECT_NE(r.dump().find("already exists"), std::string::npos) << r;
  }
  for (std::size_t i = 0; i < answered.size(); ++i) {
    EXPECT_EQ(answered[i].value("id", 0), 100 + static_cast<int>(i));
    EXPECT_TRUE(answered[i].contains("rpc")) << answered[i];
  }
  EXPECT_EQ(sim_->count_log("updating road network", 500ms), drawn);
  EXPECT_TRUE(c.call(200, "session.restart", "null").contains("rpc"));
}

TEST_F(WebSocketApi, AMistypedMeshIsReportedAndTheWorldRunsOn) {
  auto p = peer();
  ASSERT_TRUE(p);
  json spawned = p->call("map.spawn", {{"mesh", "flag/no_such_file.glb"}});
  ASSERT_TRUE(spawned.contains("data")) << spawned;
  json state;
  for (int i = 0; i < 100; ++i) {
    state = p->call("session.state", nullptr);
    if (state["data"].contains("errors")) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(state["data"].contains("errors")) << state;
  EXPECT_TRUE(contains_text(state["data"]["errors"][0].get<std::string>(), "Load Error"));
  // The clock still moves, and a restart starts over with no failures listed.
  const auto before = time_us(*p);
  EXPECT_TRUE(p->call("session.step", nullptr).contains("data"));
  std::uint64_t after = before;
  for (int i = 0; i < 100 && after == before; ++i) {
    std::this_thread::sleep_for(50ms);
    after = time_us(*p);
  }
  EXPECT_GT(after, before);
  EXPECT_TRUE(p->call("session.restart", nullptr).contains("data"));
  json later;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    later = p->call("session.state", nullptr);
    if (later.contains("data") && !later["data"].contains("errors")) break;
  }
  EXPECT_FALSE(later["data"].contains("errors")) << later;
  EXPECT_TRUE(p->call("session.step", nullptr).contains("data"));
}

TEST(HeadlessStart, AWorldThatCannotLoadEndsTheRunWithAFailure) {
  for (const char* arg : {"--map=assets/no_such_map.glb", "--script=no_such_script.lua"}) {
    auto child =
        ws_test::Child::start({VSR_SIM_BINARY, "--headless", "--port", "0", arg}, VSR_SOURCE_DIR);
    ASSERT_TRUE(child) << child.error();
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      while ((*child)->read_line(50ms)) {
      }
      if ((*child)->exited(0ms, &status)) break;
    }
    ASSERT_TRUE(WIFEXITED(status)) << arg << ": still running after 60 s";
    EXPECT_NE(WEXITSTATUS(status), 0) << arg;
  }
}

// A headless run whose API cannot listen (its port taken by another program) ends at once with
// a failure and the reason, rather than waiting paused for clients that cannot reach it.
TEST(HeadlessStart, APortInUseEndsTheRunWithTheError) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  auto child = ws_test::Child::start(
      {VSR_SIM_BINARY, "--headless", "--no-script", "--port", std::to_string(port)},
      VSR_SOURCE_DIR);
  ASSERT_TRUE(child) << child.error();
  std::string log;
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    while (auto line = (*child)->read_line(50ms)) log += *line + "\n";
    if ((*child)->exited(0ms, &status)) break;
  }
  while (auto line = (*child)->read_line(50ms)) log += *line + "\n";
  ASSERT_TRUE(WIFEXITED(status)) << "still running after 60 s:\n" << log;
  EXPECT_EQ(WEXITSTATUS(status), 1) << log;
  EXPECT_TRUE(contains_text(log, "failed to bind API server")) << log;
  EXPECT_TRUE(contains_text(log, "in use")) << log;
  EXPECT_TRUE(contains_text(log, "127.0.0.1:" + std::to_string(port))) << log;
  EXPECT_FALSE(contains_text(log, "Running headless")) << log;
}

// Two headless runs given one settings file name one flight record: the second refuses it with
// an error naming the file and leaves the first's rows alone; once the first has ended, the
// file can be taken again.
// Two restarts sent back to back, without waiting, each restart the world, as it starts up as
// well as once it runs; a vehicle spawned right behind them is in the newest world and stays.
TEST(HeadlessStart, BackToBackRestartsEachRestartAndASpawnBehindThemStays) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "once the world runs" : "as the world starts");
    auto sim = Simulator::start();
    ASSERT_TRUE(sim) << sim.error();
    RawClient c((*sim)->port());
    ASSERT_TRUE(c.ok());
    c.connect();
    int id = 2;
    const auto time_us = [&] {
      return c.call(id++, "session.state", "null")["rpc"]["data"].value("time_us", 0ull);
    };
    if (running) {
      ASSERT_TRUE(c.call(id++, "session.step", "null").contains("rpc"));
      for (int i = 0; i < 250 && time_us() == 0; ++i) std::this_thread::sleep_for(20ms);
    }
    const auto replies =
        c.batch(id, {R"("method":"session.restart","data":null)",
                     R"("method":"session.restart","data":null)",
                     R"("method":"map.spawn_uav","data":{"robot_id":5,"position":{"x":3,"z":0.5}})"});
    id += 3;
    ASSERT_EQ(replies.size(), 3u);
    for (const auto& r : replies) ASSERT_TRUE(r.contains("rpc")) << r;
    const std::string vehicle = replies[2]["rpc"]["data"].get<std::string>();
    EXPECT_TRUE(c.call(id++, "object_" + vehicle + ".position", "null").contains("rpc"))
        << vehicle << " is not in the world";
    // Found by its collider once it has loaded and joined the physics world at a step, and
    // still there a step later.
    const auto found = [&] {
      const json hits =
          c.call(id++, "map.find_all", R"({"groups":["vehicle"]})")["rpc"].value("data", json());
      if (!hits.is_array()) return false;
      return std::any_of(hits.begin(), hits.end(),
                         [&](const json& h) { return h.value("entity", "") == vehicle; });
    };
    const auto step = [&] {
      const auto before = time_us();
      if (!c.call(id++, "session.step", "null").contains("rpc")) return false;
      for (int i = 0; i < 250; ++i) {
        if (time_us() > before) return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    bool there = false;
    for (int i = 0; i < 20 && !there; ++i) {
      ASSERT_TRUE(step()) << "the new world does not step";
      there = found();
    }
    EXPECT_TRUE(there) << vehicle << " has no collider in the world";
    ASSERT_TRUE(step());
    EXPECT_TRUE(found()) << vehicle << " went after a step";
    EXPECT_EQ((*sim)->count_log("queued calls run on", 100ms), 0u) << "a restart held calls";
  }
}

TEST(ParallelRuns, ASecondRunRefusesTheFlightRecordTheFirstWrites) {
  namespace fs = std::filesystem;
  const fs::path base =
      fs::temp_directory_path() / ("vsr-parallel-record-" + std::to_string(::getpid()));
  fs::create_directories(base / "editor-configs");
  const fs::path record = base / "flight.csv";
  std::ofstream(base / "editor-configs/editor-settings.ron")
      << "(show_toasts:true,console_rect:(min:(x:100.0,y:100.0),max:(x:500.0,y:300.0)),"
         "show_right_panel:true,ui_opacity:1.0,flight_record:Some(\""
      << record.string() << "\"))";
  setenv("VASTREL_ASSET_BASE", base.c_str(), 1);
  auto first = Simulator::start();
  std::expected<std::unique_ptr<Simulator>, std::string> second = std::unexpected("not started");
  if (first && (*first)->wait_log("writing the flight record to", 30s)) second = Simulator::start();
  unsetenv("VASTREL_ASSET_BASE");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE((*second)->wait_log(record.string() + ": another running simulator writes", 30s));
  EXPECT_EQ((*second)->count_log("writing the flight record to", 0ms), 0u);

  // The first run's record keeps its header and gets its drone's rows.
  auto p = Peer::start((*first)->url());
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE((*p)->call("map.spawn_uav", {{"robot_id", 5}}).contains("data"));
  EXPECT_TRUE((*p)->call("session.run", {{"speed", 4}}).contains("data"));
  auto rows = [&] {
    std::ifstream in(record);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  std::vector<std::string> written;
  for (int i = 0; i < 200 && written.size() < 3; ++i) {
    std::this_thread::sleep_for(50ms);
    written = rows();
  }
  ASSERT_GE(written.size(), 3u);
  EXPECT_EQ(written[0].rfind("time,vehicle_id,", 0), 0u) << written[0];
  EXPECT_EQ(written[1].substr(written[1].find(',') + 1, 2), "5,") << written[1];

  // Ended, the first run lets the file go.
  p->reset();
  first->reset();
  auto again = drone::export_::create_data_export(record.string());
  EXPECT_TRUE(again) << again.error();
  second->reset();
  fs::remove_all(base);
}

// A vehicle whose script is missing and one whose on_load raises: each is reported and left
// out, the clock moves on, a quadrotor beside them still flies, and a restart starts clean.
TEST(VehicleScriptFailures, AreReportedAndLeftOutWhileTheWorldRunsOn) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/vastrel-vehicle-scripts-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  fs::copy(fs::path(VSR_SOURCE_DIR) / "assets", dir / "assets", fs::copy_options::recursive);
  const fs::path ugv = dir / "assets/scripts/drones/ugv.lua";
  fs::remove(ugv);
  auto sim = Simulator::start(0, {"--no-script"}, dir);
  ASSERT_TRUE(sim) << sim.error();
  auto p = Peer::start((*sim)->url());
  ASSERT_TRUE(p) << p.error();
  auto call = [&](const std::string& method, const json& data) {
    json answer = (*p)->call(method, data);
    EXPECT_TRUE(answer.contains("data")) << method << " " << data << ": " << answer;
    return answer.value("data", json());
  };
  auto vehicles = [&] {
    std::set<std::string> out;
    for (const json& r : call("map.find_all", {{"groups", {"vehicle"}}}))
      out.insert(r["entity"].get<std::string>());
    return out;
  };
  auto time_now = [&] { return call("session.state", nullptr)["time_us"].get<std::uint64_t>(); };
  // The errors listed once `count` of them are, or the last answer's after 10 s.
  auto errors = [&](std::size_t count) {
    json listed = json::array();
    for (int i = 0; i < 100; ++i) {
      listed = call("session.state", nullptr).value("errors", json::array());
      if (listed.size() >= count) break;
      std::this_thread::sleep_for(100ms);
    }
    return listed;
  };
  auto position = [&](const std::string& id) {
    return (*p)->call("object_" + id + ".position", nullptr);
  };

  call("session.run", {{"speed", 4}});
  const std::string uav =
      call("map.spawn_uav", {{"robot_id", 1}, {"position", {{"x", 0}, {"y", 0}, {"z", 0.05}}}});
  const std::string missing =
      call("map.spawn_ugv", {{"robot_id", 2}, {"position", {{"x", 5}, {"y", 0}, {"z", 0.1}}}});
  json listed = errors(1);
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_TRUE(contains_text(listed[0].get<std::string>(), "Script Error")) << listed;
  EXPECT_TRUE(contains_text(listed[0].get<std::string>(), "ugv.lua")) << listed;

  // A script whose on_load raises, for the next ground vehicle.
  std::ofstream(ugv) << "return { model = 'models/ugv.gltf', on_load = function(builder, nodes)\n"
                        "  error('no wheels today')\nend }\n";
  const std::string raising =
      call("map.spawn_ugv", {{"robot_id", 3}, {"position", {{"x", -5}, {"y", 0}, {"z", 0.1}}}});
  listed = errors(2);
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_TRUE(contains_text(listed[1].get<std::string>(), "no wheels today")) << listed;
  EXPECT_TRUE(contains_text(listed[1].get<std::string>(), "ugv.lua:2:")) << listed;
  std::set<std::string> found;
  for (int i = 0; i < 100; ++i) {
    found = vehicles();
    if (!found.contains(missing) && !found.contains(raising) && found.contains(uav)) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(found, std::set<std::string>{uav});
  EXPECT_FALSE(position(missing).contains("data"));
  EXPECT_FALSE(position(raising).contains("data"));

  // The world runs on: the clock moves and the quadrotor climbs to 2 m.
  call("object_" + uav + ".position_control", {{"x", 0}, {"y", 0}, {"z", 2}, {"xy", 0}});
  const std::uint64_t start = time_now();
  float height = 0;
  while (time_now() - start < 20'000'000 && height < 1.5f) {
    const json at = position(uav);
    ASSERT_TRUE(at.contains("data")) << at;
    height = at["data"]["z"].get<float>();
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_GT(height, 1.5f) << "the quadrotor did not climb";
  EXPECT_GT(time_now(), start);

  // A restart forgets the failures; the fixed script sets its vehicle up.
  fs::copy_file(fs::path(VSR_SOURCE_DIR) / "assets/scripts/drones/ugv.lua", ugv,
                fs::copy_options::overwrite_existing);
  call("session.restart", nullptr);
  listed = json::array({"?"});
  for (int i = 0; i < 100 && !listed.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    listed = call("session.state", nullptr).value("errors", json::array());
  }
  EXPECT_TRUE(listed.empty()) << listed;
  call("session.run", {{"speed", 4}});
  const std::string fixed =
      call("map.spawn_ugv", {{"robot_id", 4}, {"position", {{"x", 5}, {"y", 0}, {"z", 0.1}}}});
  json box;
  for (int i = 0; i < 100 && !box.contains("data"); ++i) {
    box = (*p)->call("object_" + fixed + ".compute_aabb", nullptr);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(box.contains("data")) << box;
  EXPECT_TRUE(vehicles().contains(fixed));
  EXPECT_TRUE(errors(0).empty());
}

}  // namespace
