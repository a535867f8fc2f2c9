// The simulator on a hub project: a loopback hub (REST and its Centrifugo server) serves the
// project, the npm `centrifuge` client sends "sim_command" texts as the hub's other side, and
// the hub sees the status telemetry and the world graph's errors.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <map>
#include <mutex>

#include "../../vastrel-engine/tests/test_support.hpp"
#include "engine/vastrel/graph/runner.hpp"
#include "engine_sim.hpp"
#include "exec_graph_connector/centrifugo.hpp"
#include "framework/log.hpp"
#include "hub_test_support.hpp"

namespace {

namespace centrifugo = exec_graph_connector::centrifugo;
using engine_sim::Sim;
using nlohmann::json;
using vastrel_sim::time::PhysicsTimeMode;

constexpr const char* kLiveToken = "sim-live-token";

// Project 9 with main graph 100 on a loopback hub; every publication of a client is kept.
class LoopbackHub {
 public:
  // `graphs`: further project graphs by id (the agent graphs of spawned vehicles).
  explicit LoopbackHub(std::string main_graph, std::map<std::string, std::string> graphs = {})
      : graph_(std::move(main_graph)), graphs_(std::move(graphs)) {
    centrifugo::ServerConfig config;
    config.authenticate = [](std::string_view token) {
      return token == kLiveToken || token == "peer-token";
    };
    config.http = [this](std::string_view method,
                         std::string_view target) -> centrifugo::HttpAnswer {
      if (method != "GET") return {405, ""};
      if (target == "/api/projects/9") ++project_fetches_;
      if (target == "/api/projects/9")
        return {200, std::string(R"({"feedback_token":")") + kLiveToken +
                         R"(","data":{"Project":{"active_graph":100}}})"};
      if (target == "/api/graphs/history/100") return {200, R"({"assets":[]})"};
      const auto graph_body = [](const std::string& g) {
        return json{{"data", {{"Graph", {{"data", {{"content", json::parse(g)}}}}}}}}.dump();
      };
      if (target == "/api/graphs/100") return {200, graph_body(graph_)};
      for (const auto& [id, g] : graphs_) {
        if (target == "/api/graphs/history/" + id) return {200, R"({"assets":[]})"};
        if (target == "/api/graphs/" + id) return {200, graph_body(g)};
      }
      return {404, ""};
    };
    config.on_publish = [this](const centrifugo::Publication& p) {
      std::lock_guard lock(mu_);
      published_.push_back({p.channel, json::parse(p.data.dump())});
    };
    auto server = centrifugo::Server::start(std::move(config));
    EXPECT_TRUE(server.has_value()) << server.error().message;
    if (server) server_ = std::move(*server);
  }
  std::string project() const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/projects/9/access";
  }
  std::string live_url() const {
    return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/connection/websocket";
  }
  // The publications on channels that `match` accepts, oldest first.
  template <class F>
  std::vector<json> published(F match) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& [channel, data] : published_)
      if (match(channel)) out.push_back(data);
    return out;
  }
  std::vector<json> status() {
    return published([](const std::string& c) {
      return c.starts_with("data:") && c.ends_with(":sim_status#9");
    });
  }
  centrifugo::Server& server() { return *server_; }
  int project_fetches() const { return project_fetches_; }

 private:
  std::string graph_;
  std::map<std::string, std::string> graphs_;
  std::atomic<int> project_fetches_{0};
  std::unique_ptr<centrifugo::Server> server_;
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> published_;
};

// The lines a logger writes, read under the sink's lock: the engine's threads log while the
// test reads. It is attached before the simulator starts and taken off after it has ended.
class Lines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  int count(const std::string& text) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.begin(), msg.payload.end());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

struct Captured {
  std::shared_ptr<spdlog::logger> logger = framework::logger("vastrel_sim::vastrel::graph");
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  Captured() { logger->sinks().push_back(lines); }
  ~Captured() { std::erase(logger->sinks(), lines); }
};

std::unique_ptr<hub_test::CentrifugePeer> start_peer(LoopbackHub& hub) {
  auto peer = hub_test::CentrifugePeer::start(hub.live_url(), "peer-token");
  if (!peer) {
    ADD_FAILURE() << peer.error();
    return nullptr;
  }
  if (!(*peer)->wait_event("connected")) {
    ADD_FAILURE() << "the npm centrifuge client did not connect";
    return nullptr;
  }
  return std::move(*peer);
}

}  // namespace

TEST(EngineHub, StatusTelemetryAndCommands) {
  Captured log;
  LoopbackHub hub(engine_sim::one_map_node_graph());
  Sim sim(hub.project());
  ASSERT_TRUE(sim.until_simulation()) << sim.error_text();
  // The first status goes out in the first frame with a world graph: paused, no agents.
  ASSERT_TRUE(sim.frames_until([&] { return !hub.status().empty(); }));
  const json first = hub.status().front();
  EXPECT_EQ(first["data"], (json{{"agents", 0}, {"speed", 0.0}})) << first.dump();
  const json agent_id = first["agent_id"];
  ASSERT_TRUE(sim.frames_until([&] { return hub.server().subscribers("info:commands#9") == 1; }));

  auto peer = start_peer(hub);
  ASSERT_TRUE(peer);
  auto command = [&](const std::string& text) {
    peer->send({{"op", "publish"},
                {"channel", "info:commands#9"},
                {"data", {{"agent_id", agent_id}, {"tag", "sim_command"}, {"data", text}}}});
    ASSERT_TRUE(peer->wait_event("published")) << text;
  };
  const auto mode_becomes = [&](PhysicsTimeMode want) {
    return sim.frames_until([&] { return sim.mode() == want; });
  };
  // Run at a speed: the status that follows the change reports it.
  command("run:3");
  ASSERT_TRUE(mode_becomes(PhysicsTimeMode::running(3.0f)));
  ASSERT_TRUE(sim.frames_until([&] { return hub.status().back()["data"]["speed"] == 3.0; }));
  command("fastfwd");
  ASSERT_TRUE(sim.frames_until([&] { return std::isinf(sim.mode().speed); }));
  ASSERT_TRUE(sim.frames_until([&] { return hub.status().back()["data"]["speed"] == -1.0; }));
  command("pause");
  ASSERT_TRUE(sim.frames_until([&] { return sim.mode().kind != PhysicsTimeMode::Kind::Running; }));
  ASSERT_TRUE(sim.frames_until([&] { return hub.status().back()["data"]["speed"] == 0.0; }));
  // One step advances the paused clock by one physics step.
  const auto before = sim.app.world().resource<vastrel_sim::time::PhysicsTime>().elapsed();
  command("step");
  ASSERT_TRUE(sim.frames_until([&] {
    return sim.app.world().resource<vastrel_sim::time::PhysicsTime>().elapsed() > before;
  }));
  // Unreadable commands are refused with a log line and change nothing.
  command("jump");
  command("run:-1");
  ASSERT_TRUE(sim.frames_until([&] { return log.lines->count("invalid sim_command: ") == 2; }));
  EXPECT_EQ(log.lines->count("invalid sim_command: \"jump\""), 1);
  EXPECT_NE(sim.mode().kind, PhysicsTimeMode::Kind::Running);
  // A restart opens the project on the hub again and builds the world graph again.
  ASSERT_EQ(hub.project_fetches(), 1);
  command("restart");
  ASSERT_TRUE(sim.frames_until([&] { return hub.project_fetches() == 2; }));
  ASSERT_TRUE(sim.frames_until([&] {
    return sim.state() == vastrel_sim::AppState::Simulation &&
           sim.app.world().contains_resource<vastrel::graph::ExecGraph>() &&
           hub.server().subscribers("info:commands#9") >= 1;
  }));
  command("run:2");
  ASSERT_TRUE(mode_becomes(PhysicsTimeMode::running(2.0f)));
  EXPECT_FALSE(sim.error()) << sim.error()->message;
}

// A main graph that does not build is reported by the simulator and sent to the hub's log.
TEST(EngineHub, GraphErrorsReachTheReporterAndTheHub) {
  LoopbackHub hub(binding_test::graph_json({binding_test::node_json("x", "no/such_node", {}, {})}));
  Sim sim(hub.project());
  ASSERT_TRUE(sim.frames_until([&] { return sim.error().has_value(); }));
  EXPECT_EQ(sim.error()->title, "Exec Error") << sim.error()->message;
  EXPECT_NE(sim.error()->message.find("no/such_node"), std::string::npos) << sim.error()->message;
  std::vector<json> errors;
  ASSERT_TRUE(sim.frames_until([&] {
    errors = hub.published([](const std::string& c) { return c == "data:logs#9"; });
    return !errors.empty();
  }));
  EXPECT_EQ(errors.front()["level"], "error") << errors.front().dump();
  EXPECT_NE(errors.front()["message"].get<std::string>().find("no/such_node"), std::string::npos)
      << errors.front().dump();
}

#include <cmath>

#include "interface/ui/editor/editor_panels.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/limits.hpp"
#include "vehicles/drone/vehicle_body.hpp"

namespace {

// ENU (east, north, up) of a scene vector: (-z, -x, y).
std::array<float, 3> enu(framework::Vec3 v) { return {-v.z, -v.x, v.y}; }

// Yaw, pitch and roll (intrinsic Z, Y, X) of a scene rotation seen in the ENU frame, read off
// the rotation matrix of the ENU basis vectors.
std::array<float, 3> enu_attitude(framework::Quat q) {
  const auto col = [&](framework::Vec3 e) { return enu(q.rotate(e)); };
  // ENU east, north, up are scene -Z, -X, +Y.
  const auto east = col({0, 0, -1}), north = col({-1, 0, 0}), up = col({0, 1, 0});
  // Matrix columns are the images of east, north and up; R[row][col].
  const float r00 = east[0], r10 = east[1], r20 = east[2], r21 = north[2], r22 = up[2];
  return {std::atan2(r10, r00), std::asin(std::clamp(-r20, -1.0f, 1.0f)), std::atan2(r21, r22)};
}

struct Sample {
  framework::Transform transform;
  drone::acceleration::Acceleration acceleration;
};

void expect_vec(const json& got, std::array<float, 3> want, float tol, const char* what) {
  ASSERT_TRUE(got.is_array() && got.size() == 3) << what << " " << got.dump();
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i].get<double>(), want[i], tol) << what << " " << i;
}

}  // namespace

// A drone spawned by the world graph with an agent: its agent sends its sensor record to the
// hub, at most every 100 ms of simulated time, with the values of the vehicle at that step; a
// crash goes to the hub as the agent's error and to the editor's notifications, and removes it.
TEST(EngineHub, VehicleSensorsAndCrashReachTheHub) {
  engine_sim::InRepoRoot root;
  LoopbackHub hub(engine_sim::spawning_graph("\"drone\""), {{"drone", engine_sim::one_map_node_graph()}});
  Sim sim(hub.project());
  auto& world = sim.app.world();
  const auto spawned = sim.run_until_agent();
  ASSERT_TRUE(spawned) << sim.error_text();
  const framework::Entity drone = *spawned;
  const auto sensors = [&] {
    return hub.published([](const std::string& c) {
      return c.starts_with("data:") && c.ends_with(":sim_sensors#9");
    });
  };
  ASSERT_TRUE(sim.frames_until([&] { return !sensors().empty(); }));
  // Paused, then stepped one physics step at a time: each step's vehicle state is kept under its
  // simulated time, the records' time stamp.
  world.trigger(vastrel_sim::time::PhysicsTimeChange::pause());
  sim.frame();
  const auto elapsed_us = [&] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               world.resource<vastrel_sim::time::PhysicsTime>().elapsed())
        .count();
  };
  std::map<std::int64_t, Sample> steps;
  for (int i = 0; i < 24; ++i) {
    const auto before = elapsed_us();
    world.trigger(vastrel_sim::time::PhysicsTimeChange::step());
    ASSERT_TRUE(sim.frames_until([&] { return elapsed_us() > before; }));
    steps[elapsed_us()] = {*world.get<framework::Transform>(drone),
                           *world.get<drone::acceleration::Acceleration>(drone)};
  }
  std::vector<json> matched;
  ASSERT_TRUE(sim.frames_until([&] {
    matched.clear();
    for (const json& r : sensors())
      if (steps.contains(r["timestamp"].get<std::int64_t>())) matched.push_back(r);
    return matched.size() >= 3;
  })) << "records of the stepped run: " << matched.size();
  // At most one record per 100 ms: 24 steps of 15.625 ms hold three or four.
  EXPECT_LE(matched.size(), 4u);
  for (std::size_t i = 1; i < matched.size(); ++i)
    EXPECT_GE(matched[i]["timestamp"].get<std::int64_t>() -
                  matched[i - 1]["timestamp"].get<std::int64_t>(),
              100'000);
  for (const json& r : matched) {
    SCOPED_TRACE(r.dump());
    const Sample& s = steps.at(r["timestamp"].get<std::int64_t>());
    const json& d = r["data"];
    expect_vec(d["pos"], enu(s.transform.translation), 1e-5f, "pos");
    expect_vec(d["att"], enu_attitude(s.transform.rotation), 1e-4f, "att");
    expect_vec(d["lvel"], enu(*s.acceleration.velocity), 1e-5f, "lvel");
    expect_vec(d["avel"], enu(*s.acceleration.angular_velocity), 1e-5f, "avel");
    expect_vec(d["acc"], enu(*s.acceleration.acceleration), 1e-4f, "acc");
    // Hovering in the air: no contact.
    EXPECT_EQ(d["cont"].get<double>(), 0.0);
  }
  // Hovering 2 m up after its spawn at ENU (10, 0, 2).
  const Sample& last = steps.rbegin()->second;
  EXPECT_NEAR(-last.transform.translation.z, 10.0f, 0.5f);

  // Rotors off: the drone drops onto the ground and breaks its 2 N force limit.
  world.insert_resource(vastrel_sim::ui::editor::Toasts{});
  world.get_mut<drone::crazyflie::CrazyflieController>(drone)->mode =
      drone::crazyflie::ControllerMode::Disabled;
  sim.run();
  ASSERT_TRUE(sim.frames_until([&] { return !world.alive(drone); }));
  const std::string crash = "drone id=7 disabled, reason: crash, force=";
  std::vector<json> errors;
  ASSERT_TRUE(sim.frames_until([&] {
    errors = hub.published([](const std::string& c) { return c == "data:logs#9"; });
    return std::ranges::any_of(errors, [&](const json& e) {
      return e["message"].get<std::string>().find(crash) != std::string::npos;
    });
  })) << "hub logs: " << json(errors).dump();
  for (const json& e : errors)
    if (e["message"].get<std::string>().find(crash) != std::string::npos) {
      EXPECT_EQ(e["level"], "error") << e.dump();
    }
  const auto& toasts = world.resource<vastrel_sim::ui::editor::Toasts>().pending();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].kind, vastrel_sim::ui::editor::ToastKind::Error);
  EXPECT_EQ(toasts[0].text.rfind(crash, 0), 0u) << toasts[0].text;
  EXPECT_EQ(toasts[0].options.ttl_secs, 5.0f);
  EXPECT_TRUE(toasts[0].options.show_progress);
  EXPECT_FALSE(sim.error()) << sim.error()->message;
}
