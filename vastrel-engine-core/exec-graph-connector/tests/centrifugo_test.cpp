// The Centrifugo protocol module: its records, its server against the npm `centrifuge`
// client, and its client against that server.

#include "exec_graph_connector/centrifugo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "hub_test_support.hpp"

namespace centrifugo_protocol {
namespace {

using hub_test::CentrifugePeer;
using hub_test::eventually;
using namespace std::chrono_literals;

TEST(CentrifugoRecords, CommandsRoundTrip) {
  const std::vector<std::pair<Command, std::string>> cases = {
      {{1, ConnectRequest{"tok", "js", "1.0"}},
       R"({"id":1,"connect":{"token":"tok","name":"js","version":"1.0"}})"},
      {{2, ConnectRequest{}}, R"({"id":2,"connect":{}})"},
      {{3, SubscribeRequest{"info:commands#7"}},
       R"({"id":3,"subscribe":{"channel":"info:commands#7"}})"},
      {{4, UnsubscribeRequest{"a"}}, R"({"id":4,"unsubscribe":{"channel":"a"}})"},
      {{5, PublishRequest{"a", Json::parse(R"({"z":1,"a":[true,null]})")}},
       R"({"id":5,"publish":{"channel":"a","data":{"z":1,"a":[true,null]}}})"},
      {{6, RpcRequest{"sum", Json::parse("[1,2]")}},
       R"({"id":6,"rpc":{"method":"sum","data":[1,2]}})"},
  };
  for (const auto& [command, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encode_command(command), text);
    auto decoded = decode_command(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    ASSERT_TRUE(decoded->has_value());
    EXPECT_EQ(encode_command(**decoded), text);
  }
  auto pong = decode_command("{}");
  ASSERT_TRUE(pong.has_value());
  EXPECT_FALSE(pong->has_value());
}

TEST(CentrifugoRecords, BadCommandsAreRefused) {
  for (const char* text :
       {"", "[]", "nope", R"({"connect":{}})", R"({"id":0,"connect":{}})",
        R"({"id":-1,"connect":{}})", R"({"id":1})", R"({"id":1,"subscribe":{}})",
        R"({"id":1,"publish":{"channel":"a"}})", R"({"id":1,"connect":{},"rpc":{}})",
        R"({"id":1,"rpc":[]})", R"({"id":1,"connect":{"token":5}})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_command(text).has_value());
  }
}

TEST(CentrifugoRecords, ServerMessages) {
  EXPECT_EQ(encode_server_message(Ping{}), "{}");
  EXPECT_EQ(encode_server_message(Publication{"c", Json::parse(R"({"b":1,"a":2})")}),
            R"({"push":{"channel":"c","pub":{"data":{"b":1,"a":2}}}})");
  EXPECT_EQ(encode_server_message(Reply{9, "rpc", Json{{"data", 3}}, {}}),
            R"({"id":9,"rpc":{"data":3}})");
  EXPECT_EQ(encode_server_message(Reply{9, "", Json::object(), ReplyError{101, "unauthorized"}}),
            R"({"id":9,"error":{"code":101,"message":"unauthorized"}})");

  auto ping = decode_server_message("{}");
  ASSERT_TRUE(ping.has_value());
  EXPECT_TRUE(std::holds_alternative<Ping>(*ping));
  auto pub = decode_server_message(R"({"push":{"channel":"c","pub":{"data":[1],"offset":3}}})");
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(std::get<Publication>(*pub).channel, "c");
  EXPECT_EQ(std::get<Publication>(*pub).data, Json::parse("[1]"));
  auto reply = decode_server_message(R"({"id":4,"connect":{"client":"x","ping":25}})");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(std::get<Reply>(*reply).kind, "connect");
  EXPECT_EQ(std::get<Reply>(*reply).result["ping"], 25);
  auto error = decode_server_message(R"({"id":4,"error":{"code":103,"message":"permission"}})");
  ASSERT_TRUE(error.has_value());
  ASSERT_TRUE(std::get<Reply>(*error).error.has_value());
  EXPECT_EQ(std::get<Reply>(*error).error->code, 103u);
  auto gone = decode_server_message(R"({"push":{"disconnect":{"code":3500,"reason":"bye"}}})");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(std::get<DisconnectPush>(*gone).reason, "bye");
  EXPECT_FALSE(decode_server_message(R"({"push":{"pub":{}}})").has_value());
  EXPECT_FALSE(decode_server_message(R"({"connect":{}})").has_value());

  EXPECT_EQ(split_records("{}\n{\"id\":1}\r\n\n"),
            (std::vector<std::string_view>{"{}", "{\"id\":1}"}));
}

class CentrifugoPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig config;
    config.authenticate = [](std::string_view token) { return token == "secret"; };
    config.rpc = [](std::string_view method, const Json& data) -> Result<Json> {
      if (method != "sum") return fail("no such method");
      return Json{{"sum", data.at("a").get<int>() + data.at("b").get<int>()}};
    };
    config.on_publish = [this](const Publication& pub) {
      std::lock_guard lock(mu_);
      published_.push_back(pub);
    };
    config.ping_interval = 1s;
    auto server = Server::start(std::move(config));
    ASSERT_TRUE(server.has_value()) << server.error().message;
    server_ = std::move(*server);
    url_ = "ws://127.0.0.1:" + std::to_string(server_->port()) + "/connection/websocket";
  }

  std::unique_ptr<CentrifugePeer> start_peer(const std::string& token = "secret") {
    auto peer = CentrifugePeer::start(url_, token);
    if (!peer) {
      ADD_FAILURE() << peer.error();
      return nullptr;
    }
    return std::move(*peer);
  }

  std::vector<Publication> published() {
    std::lock_guard lock(mu_);
    return published_;
  }

  // The outcome that `start` hands its callback, waited for at most 15 s.
  template <class T, class Start>
  static Result<T> receive(Start&& start) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    start([promise](Result<T> outcome) { promise->set_value(std::move(outcome)); });
    if (future.wait_for(15s) != std::future_status::ready) return fail("timed out");
    return future.get();
  }
  static Result<void> connect(Client& client) {
    return receive<void>([&](auto done) { client.connect(std::move(done)); });
  }
  static Result<Json> rpc(Client& client, std::string method, Json data) {
    return receive<Json>([&](auto done) { client.rpc(method, data, std::move(done)); });
  }

  // The server's hooks use these: they go after it.
  std::mutex mu_;
  std::vector<Publication> published_;
  std::unique_ptr<Server> server_;
  std::string url_;
};

TEST_F(CentrifugoPeers, NpmClientConnectsSubscribesPublishesAndCallsRpc) {
  auto peer = start_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->wait_event("connected")) << "the npm client did not connect";
  EXPECT_TRUE(eventually([&] { return server_->connected_clients() == 1; }));

  peer->send({{"op", "subscribe"}, {"channel", "chat#1"}});
  ASSERT_TRUE(peer->wait_event("subscribed"));
  EXPECT_EQ(server_->subscribers("chat#1"), 1u);

  peer->send({{"op", "publish"}, {"channel", "chat#1"}, {"data", {{"text", "hi"}, {"n", 1}}}});
  auto own = peer->wait_event("publication");
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["data"], (nlohmann::json{{"text", "hi"}, {"n", 1}}));
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].channel, "chat#1");

  server_->publish("chat#1", Json{{"from", "server"}});
  server_->publish("other", Json{{"from", "nobody"}});
  auto pushed = peer->wait_event("publication");
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["data"], (nlohmann::json{{"from", "server"}}));

  peer->send({{"op", "rpc"}, {"method", "sum"}, {"data", {{"a", 2}, {"b", 3}}}});
  auto answer = peer->wait_event("rpc");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["data"], (nlohmann::json{{"sum", 5}}));
  peer->send({{"op", "rpc"}, {"method", "nope"}, {"data", nullptr}});
  auto refused = peer->wait_event("rpc_error");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["message"], "no such method");

  // Several server pings pass; the npm client stays connected.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(server_->connected_clients(), 1u);
  for (const auto& event : peer->events()) EXPECT_NE(event.value("event", ""), "disconnected");
}

TEST_F(CentrifugoPeers, NpmClientWithWrongTokenIsNotConnected) {
  auto peer = start_peer("wrong");
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->wait_event("connected", 1500ms));
  EXPECT_EQ(server_->connected_clients(), 0u);
}

TEST_F(CentrifugoPeers, OwnClientTalksWithTheNpmClient) {
  ClientConfig config;
  config.token = "secret";
  config.max_server_ping_delay = 700ms;
  auto client = Client::create(url_, config);
  ASSERT_TRUE(connect(*client).has_value());
  EXPECT_TRUE(client->is_connected());

  std::mutex mu;
  std::vector<Json> received;
  auto sub = client->new_subscription("to-engine");
  sub->set_on_publication([&](const Json& data) {
    std::lock_guard lock(mu);
    received.push_back(data);
  });
  sub->subscribe();
  ASSERT_TRUE(eventually([&] { return server_->subscribers("to-engine") == 1; }));

  auto peer = start_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->wait_event("connected"));
  peer->send({{"op", "subscribe"}, {"channel", "from-engine"}});
  ASSERT_TRUE(peer->wait_event("subscribed"));

  client->publish("from-engine", R"({"b":2,"a":1})");
  auto got = peer->wait_event("publication");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["channel"], "from-engine");
  EXPECT_EQ((*got)["data"], (nlohmann::json{{"a", 1}, {"b", 2}}));

  peer->send({{"op", "publish"}, {"channel", "to-engine"}, {"data", {1, 2, 3}}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !received.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(received[0], Json::parse("[1,2,3]"));
  }

  auto sum = rpc(*client, "sum", Json{{"a", 20}, {"b", 22}});
  ASSERT_TRUE(sum.has_value()) << sum.error().message;
  EXPECT_EQ(*sum, (Json{{"sum", 42}}));
  auto refused = rpc(*client, "missing", Json());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "no such method");

  // Server pings (every second) keep the link up past the client's ping deadline.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(server_->connected_clients(), 2u);
  client.reset();  // before the handler's captures go
}

TEST_F(CentrifugoPeers, OwnClientDisconnectsReconnectsAndResubscribes) {
  ClientConfig config;
  config.token = "secret";
  config.min_reconnect_delay = 50ms;
  config.max_reconnect_delay = 200ms;
  auto client = Client::create(url_, config);
  ASSERT_TRUE(connect(*client).has_value());
  client->new_subscription("ch")->subscribe();
  ASSERT_TRUE(eventually([&] { return server_->subscribers("ch") == 1; }));

  client->disconnect();
  ASSERT_TRUE(eventually([&] { return server_->connected_clients() == 0; }));
  EXPECT_EQ(server_->subscribers("ch"), 0u);
  EXPECT_FALSE(client->is_connected());

  client->connect();
  ASSERT_TRUE(eventually([&] { return server_->subscribers("ch") == 1; }));
  EXPECT_TRUE(client->is_connected());

  // A connection lost on the server's side comes back on its own, subscriptions and all.
  auto received = std::make_shared<std::atomic<int>>(0);
  auto sub = client->new_subscription("ch");
  sub->set_on_publication([received](const Json&) { ++*received; });
  server_->disconnect_all();
  EXPECT_TRUE(eventually([&] {
    server_->publish("ch", Json(1));
    return *received > 0;
  }));
}

// Publications handed over just before the client disconnects, or is dropped, still reach
// the server: the link sends what it holds before it closes.
TEST_F(CentrifugoPeers, OwnClientDeliversWhatItPublishedBeforeItCloses) {
  ClientConfig config;
  config.token = "secret";
  constexpr int kRecords = 50;
  {
    auto client = Client::create(url_, config);
    ASSERT_TRUE(connect(*client).has_value());
    for (int i = 0; i < kRecords; ++i) client->publish("logs#1", Json{{"n", i}}.dump());
    client->disconnect();
    ASSERT_TRUE(eventually([&] { return server_->connected_clients() == 0; }));
  }
  {
    auto client = Client::create(url_, config);
    ASSERT_TRUE(connect(*client).has_value());
    for (int i = 0; i < kRecords; ++i) client->publish("logs#2", Json{{"n", i}}.dump());
  }  // dropped at once
  ASSERT_TRUE(eventually([&] { return published().size() == 2 * kRecords; }))
      << published().size();
  int next[2] = {0, 0};
  for (const Publication& pub : published()) {
    const int which = pub.channel == "logs#1" ? 0 : 1;
    EXPECT_EQ(pub.data, (Json{{"n", next[which]}})) << pub.channel;
    ++next[which];
  }
}

TEST_F(CentrifugoPeers, OwnClientConnectFailures) {
  ClientConfig config;
  config.token = "wrong";
  auto refused = Client::create(url_, config);
  auto outcome = connect(*refused);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "connect refused: 101 unauthorized");

  // Nothing listens on a port the server held and released.
  const std::uint16_t port = server_->port();
  server_->stop();
  auto nobody = Client::create("ws://127.0.0.1:" + std::to_string(port) + "/connection/websocket",
                               ClientConfig{});
  EXPECT_FALSE(connect(*nobody).has_value());

  auto bad_url = Client::create("http://127.0.0.1:1/x", ClientConfig{});
  auto bad = connect(*bad_url);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "unsupported URL scheme, expected ws:// or wss://");

  // A token never shows in what the client reports.
  EXPECT_EQ(outcome.error().message.find("wrong"), std::string::npos);
}

}  // namespace
}  // namespace centrifugo_protocol
