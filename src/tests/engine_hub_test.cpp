// The simulator on a hub project: a loopback hub (REST and its Centrifugo server) serves the
// project, the npm `centrifuge` client sends "sim_command" texts as the hub's other side, and
// the hub sees the status telemetry and the world graph's errors.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "../../vastrel-engine/tests/test_support.hpp"
#include "engine_sim.hpp"
#include "exec_graph_connector/centrifugo.hpp"
#include "framework/log.hpp"
#include "hub_test_support.hpp"
#include "vastrel/graph/runner.hpp"

namespace {

namespace centrifugo = exec_graph_connector::centrifugo;
using engine_sim::Sim;
using nlohmann::json;
using vastrel_sim::time::PhysicsTimeMode;

constexpr const char* kLiveToken = "sim-live-token";

// Project 9 with main graph 100 on a loopback hub; every publication of a client is kept.
class LoopbackHub {
 public:
  explicit LoopbackHub(std::string main_graph) : graph_(std::move(main_graph)) {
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
      if (target == "/api/graphs/100")
        return {200,
                json{{"data", {{"Graph", {{"data", {{"content", json::parse(graph_)}}}}}}}}.dump()};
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

std::string map_graph() {
  using binding_test::node_json;
  return binding_test::graph_json({node_json("p", "map/position", {{"_", "vec3", "[1.0,2.0,3.0]"}},
                                             {{"position", "vec3", ""}})});
}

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
  LoopbackHub hub(map_graph());
  Sim sim(hub.project());
  ASSERT_TRUE(sim.frames_until([&] { return sim.state() == vastrel_sim::AppState::Simulation; }))
      << (sim.error() ? sim.error()->message : "");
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
