// A hub project end to end: the connector opens it over REST from a loopback hub, keeps a
// live link to the hub's Centrifugo server beside it, and the npm `centrifuge` client, as
// the hub's other side, sends commands to agents and reads their telemetry and messages.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "exec_graph_connector/agent.hpp"
#include "exec_graph_connector/centrifugo.hpp"
#include "exec_graph_connector/connector.hpp"
#include "exec_graph_connector/hub_backend.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "hub_test_support.hpp"

namespace exec_graph_connector {
namespace {

namespace async = exec_graph_runner::async;
namespace centrifugo = exec_graph_connector::centrifugo;
using hub_test::CentrifugePeer;
using hub_test::eventually;
using namespace std::chrono_literals;
using nlohmann::json;

// Every log line, to look for what must and must not be written.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(std::string(msg.logger_name.begin(), msg.logger_name.end()) + ": " +
                     std::string(msg.payload.begin(), msg.payload.end()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

struct Calls {
  std::mutex mu;
  std::vector<std::pair<int, std::int64_t>> seen;  // handler, payload
  std::atomic<int> freed{0};
  std::size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

class RecordingHandler final : public CommandHandler {
 public:
  RecordingHandler(int who, std::shared_ptr<Calls> calls) : who_(who), calls_(std::move(calls)) {}
  ~RecordingHandler() override { ++calls_->freed; }
  Result<void> call(const Data& payload) override {
    const auto* value = payload.downcast_ref<std::int64_t>();
    std::lock_guard lock(calls_->mu);
    calls_->seen.emplace_back(who_, value != nullptr ? *value : -1);
    return {};
  }

 private:
  int who_;
  std::shared_ptr<Calls> calls_;
};

constexpr const char* kLiveToken = "live-token-Z9";
constexpr const char* kAccessToken = "access-token-Q7";

class HubLink : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<CaptureSink>();
    spdlog::default_logger()->sinks().push_back(sink_);
    previous_level_ = spdlog::default_logger()->level();
    spdlog::default_logger()->set_level(spdlog::level::debug);

    centrifugo::ServerConfig config;
    config.authenticate = [this](std::string_view token) {
      return token == "peer-token" || (accept_engine_ && token == kLiveToken);
    };
    config.http = [](std::string_view method, std::string_view target) -> centrifugo::HttpAnswer {
      if (method != "GET") return {405, ""};
      if (target == "/api/projects/9") {
        return {200, std::string(R"({"feedback_token":")") + kLiveToken +
                         R"(","data":{"Project":{"active_graph":100}}})"};
      }
      if (target == "/api/graphs/history/100") return {200, R"({"assets":[]})"};
      if (target == "/api/graphs/100") {
        return {200, R"({"data":{"Graph":{"data":{"content":)"
                     R"({"vastrelVersion":"0.6.0","operations":[]}}}}})"};
      }
      return {404, ""};
    };
    auto server = centrifugo::Server::start(std::move(config));
    ASSERT_TRUE(server.has_value()) << server.error().message;
    server_ = std::move(*server);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    registry_ = *new_connector_registry();
    i64_ = *registry_.read()->get().get_type_id("i64");
  }

  void TearDown() override {
    agents_.clear();
    connector_.reset();
    server_.reset();
    auto& sinks = spdlog::default_logger()->sinks();
    std::erase(sinks, sink_);
    spdlog::default_logger()->set_level(previous_level_);
    for (const std::string& line : sink_->lines()) {
      EXPECT_EQ(line.find(kLiveToken), std::string::npos) << line;
      EXPECT_EQ(line.find(kAccessToken), std::string::npos) << line;
    }
  }

  void open() {
    auto connector =
        runtime_.block_on(connect(base_ + "/projects/9/" + kAccessToken, runtime_.handle()));
    ASSERT_TRUE(connector.has_value());
    ASSERT_TRUE(connector->has_value()) << (*connector).error().message;
    connector_ = std::move(**connector);
    backend_ = dynamic_cast<HubBackend*>(&connector_->backend());
    ASSERT_NE(backend_, nullptr);
  }

  Agent& add_agent(std::int64_t id) {
    auto made =
        runtime_.block_on(Agent::create(connector_, id, std::nullopt, registry_, std::nullopt));
    EXPECT_TRUE(made && *made) << (made && !*made ? (*made).error().message : "");
    agents_.push_back(std::move(**made));
    return *agents_.back();
  }

  std::unique_ptr<CentrifugePeer> start_peer() {
    auto peer = CentrifugePeer::start(
        "ws://127.0.0.1:" + std::to_string(server_->port()) + "/connection/websocket",
        "peer-token");
    if (!peer) {
      ADD_FAILURE() << peer.error();
      return nullptr;
    }
    if (!(*peer)->wait_event("connected")) ADD_FAILURE() << "the npm client did not connect";
    return std::move(*peer);
  }

  static bool subscribe(CentrifugePeer& peer, const std::string& channel) {
    peer.send({{"op", "subscribe"}, {"channel", channel}});
    return peer
        .wait_for(
            [&](const json& e) { return e["event"] == "subscribed" && e["channel"] == channel; })
        .has_value();
  }
  static std::optional<json> publication_on(CentrifugePeer& peer, const std::string& channel) {
    return peer.wait_for(
        [&](const json& e) { return e["event"] == "publication" && e["channel"] == channel; });
  }

  std::shared_ptr<CaptureSink> sink_;
  spdlog::level::level_enum previous_level_ = spdlog::level::info;
  std::atomic<bool> accept_engine_{true};
  std::unique_ptr<centrifugo::Server> server_;
  std::string base_;
  async::Runtime runtime_ = async::Runtime::multi_thread(2);
  SharedRegistry registry_;
  PinDataType i64_;
  SharedConnector connector_;
  HubBackend* backend_ = nullptr;
  std::vector<std::unique_ptr<Agent>> agents_;
};

TEST_F(HubLink, LiveLinkAddressFollowsTheHubAddress) {
  EXPECT_EQ(live_link_address("http://hub.local:8080"), "ws://hub.local:8080/connection/websocket");
  EXPECT_EQ(live_link_address("https://hub.example"), "wss://hub.example/connection/websocket");
  EXPECT_EQ(live_link_address("HTTP://x"), "HTTP://x/connection/websocket");
}

TEST_F(HubLink, CommandsReachOnlyTheirAgentsHandler) {
  open();
  EXPECT_EQ(connector_->project().main_graph_id, "100");
  EXPECT_EQ(backend_->project_id(), 9u);
  ASSERT_TRUE(eventually([&] { return server_->connected_clients() == 1; }));
  add_agent(1);
  add_agent(2);
  auto calls = std::make_shared<Calls>();
  for (std::int64_t agent : {1, 2}) {
    ASSERT_TRUE(backend_->register_command(agent, "go", registry_, i64_,
                                           std::make_unique<RecordingHandler>(agent, calls)));
  }
  ASSERT_TRUE(eventually([&] { return server_->subscribers("info:commands#9") == 1; }));

  auto peer = start_peer();
  ASSERT_TRUE(peer);
  auto command = [&](const json& data) {
    peer->send({{"op", "publish"}, {"channel", "info:commands#9"}, {"data", data}});
    ASSERT_TRUE(peer->wait_event("published"));
  };
  command({{"agent_id", 2}, {"tag", "go"}, {"data", 5}, {"timestamp", 1}});
  ASSERT_TRUE(eventually([&] { return calls->size() == 1; }));
  command(json::array({1, "go", 6}));
  ASSERT_TRUE(eventually([&] { return calls->size() == 2; }));
  // Refused without reaching a handler: unknown tag, bad payload, malformed commands.
  command({{"agent_id", 1}, {"tag", "stop"}, {"data", 1}});
  command({{"agent_id", 1}, {"tag", "go"}, {"data", "five"}});
  command({{"agent_id", 1.5}, {"tag", "go"}, {"data", 1}});
  command({{"agent_id", 1}, {"data", 1}});
  ASSERT_TRUE(eventually([&] { return sink_->count("failed to parse command: ") == 2; }));
  EXPECT_TRUE(eventually([&] { return sink_->count("unknown command: stop") == 1; }));
  EXPECT_TRUE(
      eventually([&] { return sink_->count("failed to deserialize command data: ") == 1; }));
  {
    std::lock_guard lock(calls->mu);
    EXPECT_EQ(calls->seen, (std::vector<std::pair<int, std::int64_t>>{{2, 5}, {1, 6}}));
  }

  // Replacing a handler releases the old one; releasing an agent releases its handlers, and
  // its commands reach nobody.
  ASSERT_TRUE(backend_->register_command(1, "go", registry_, i64_,
                                         std::make_unique<RecordingHandler>(11, calls)));
  EXPECT_EQ(calls->freed, 1);
  agents_.erase(agents_.begin() + 1);  // agent 2
  EXPECT_EQ(calls->freed, 2);
  command({{"agent_id", 2}, {"tag", "go"}, {"data", 7}});
  command({{"agent_id", 1}, {"tag", "go"}, {"data", 8}});
  ASSERT_TRUE(eventually([&] { return calls->size() == 3; }));
  EXPECT_TRUE(eventually([&] { return sink_->count("unknown command: go") == 1; }));
  std::lock_guard lock(calls->mu);
  EXPECT_EQ(calls->seen.back(), (std::pair<int, std::int64_t>{11, 8}));
}

TEST_F(HubLink, TelemetryAndDebugMessagesLeaveOnTheProjectChannels) {
  open();
  Agent& agent = add_agent(7);
  ASSERT_TRUE(agent.register_telemetry(i64_));
  auto refused = agent.register_telemetry(i64_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "telemetry type already registered");
  const std::optional<std::string> id = backend_->telemetry_id(7);
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(id->size(), 12u);
  const std::string channel = "data:" + *id + ":i64#9";

  auto peer = start_peer();
  ASSERT_TRUE(peer);
  for (const std::string& name :
       {channel, std::string("info:telemetry#9"), std::string("data:logs#9")}) {
    ASSERT_TRUE(subscribe(*peer, name)) << name;
  }
  ASSERT_TRUE(backend_->send_telemetry(
      123, 7, std::get<exec_graph_toolbox::PinConcrete>(i64_).scalar, Json(77)));
  auto point = publication_on(*peer, channel);
  ASSERT_TRUE(point);
  EXPECT_EQ((*point)["data"], (json{{"agent_id", 7}, {"timestamp", 123}, {"data", 77}}));

  backend_->announce_telemetry_types(7);
  auto info = publication_on(*peer, "info:telemetry#9");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["data"],
            (json{{"agent_id", 7}, {"data", json::array({json::array({channel, "i64", 1})})}}));

  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  StackTrace source{{"outer", std::nullopt},
                    {"node_a", exec_graph_toolbox::PinIn{"x"}},
                    {"node_b", exec_graph_toolbox::PinOut{"y"}}};
  ASSERT_TRUE(connector_->send_debug_message(7, 55, "hello", source, false));
  ASSERT_TRUE(connector_->send_debug_message(7, 56, "broke", {}, true));
  auto debug = publication_on(*peer, "data:logs#9");
  auto error = publication_on(*peer, "data:logs#9");
  ASSERT_TRUE(debug && error);
  json message = (*debug)["data"];
  EXPECT_GE(message["generated_at"].get<std::int64_t>(), before);
  message.erase("generated_at");
  EXPECT_EQ(message, (json{{"agent_id", 7},
                           {"timestamp", 55},
                           {"message", "hello"},
                           {"level", "debug"},
                           {"source", json::array({json::array({"outer", nullptr}),
                                                   json::array({"node_a", {{"in", "x"}}}),
                                                   json::array({"node_b", {{"out", "y"}}})})}}));
  EXPECT_EQ((*error)["data"]["level"], "error");
  EXPECT_EQ((*error)["data"]["source"], json::array());

  // A released agent's telemetry is gone.
  agents_.clear();
  EXPECT_FALSE(backend_->telemetry_id(7).has_value());
  auto gone = backend_->send_telemetry(1, 7, 0, Json(1));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "telemetry type not registered");
}

TEST_F(HubLink, DisconnectAndReconnect) {
  open();
  add_agent(3);
  auto calls = std::make_shared<Calls>();
  ASSERT_TRUE(backend_->register_command(3, "go", registry_, i64_,
                                         std::make_unique<RecordingHandler>(3, calls)));
  ASSERT_TRUE(eventually([&] { return server_->subscribers("info:commands#9") == 1; }));

  connector_->disconnect();
  ASSERT_TRUE(eventually([&] { return server_->connected_clients() == 0; }));
  EXPECT_EQ(server_->subscribers("info:commands#9"), 0u);
  // Sending while the link is down is no error.
  EXPECT_TRUE(connector_->send_debug_message(3, 1, "lost", {}, false));

  connector_->reconnect();
  ASSERT_TRUE(eventually([&] { return server_->subscribers("info:commands#9") == 1; }));
  auto peer = start_peer();
  ASSERT_TRUE(peer);
  peer->send({{"op", "publish"},
              {"channel", "info:commands#9"},
              {"data", {{"agent_id", 3}, {"tag", "go"}, {"data", 4}}}});
  ASSERT_TRUE(eventually([&] { return calls->size() == 1; }));
}

TEST_F(HubLink, RefusedLiveLinkStillGivesAConnector) {
  accept_engine_ = false;
  open();
  EXPECT_EQ(sink_->count("failed to connect to centrifuge"), 1u);
  EXPECT_EQ(server_->connected_clients(), 0u);
  add_agent(4);
  EXPECT_TRUE(connector_->send_debug_message(4, 1, "nobody hears", {}, false));
}

TEST_F(HubLink, OpeningFailuresAreLoggedAndReturned) {
  auto failed =
      runtime_.block_on(connect(base_ + "/projects/10/" + kAccessToken, runtime_.handle()));
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().message, base_ + "/api/projects/10\n404 Not Found");
  EXPECT_EQ(sink_->count("project failed to load: "), 1u);
}

}  // namespace
}  // namespace exec_graph_connector
