// The routed server as a plain WebSocket client sees it: the connect-first rule, limits,
// batched replies, refused origins, route captures and the two streams of a subscription.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "centrifugo_protocol/centrifugo.hpp"

namespace centrifugo_protocol {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking WebSocket client with a read deadline.
class RawClient {
 public:
  // `source`: the local address to connect from (another loopback address is another peer).
  explicit RawClient(std::uint16_t port, std::string origin = {}, std::string source = {})
      : ws_(io_) {
    if (!source.empty()) {
      auto& socket = beast::get_lowest_layer(ws_).socket();
      socket.open(tcp::v4());
      socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    }
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::get_lowest_layer(ws_).expires_after(5s);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (!origin.empty()) request.set(beast::http::field::origin, origin);
    }));
    ws_.handshake(response_, "127.0.0.1", "/any/path", error_);
  }
  const beast::error_code& handshake_error() const { return error_; }

  void send(const std::string& text) {
    beast::get_lowest_layer(ws_).expires_after(5s);
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  // The next message, or the error that ended the connection.
  std::expected<std::string, beast::error_code> read() {
    beast::get_lowest_layer(ws_).expires_after(5s);
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::unexpected(ec);
    return beast::buffers_to_string(buffer.data());
  }
  // The next record that is not a ping.
  Json next_record() {
    for (;;) {
      if (pending_.empty()) {
        auto message = read();
        if (!message) return Json();
        for (auto line : split_records(*message)) pending_.emplace_back(line);
      }
      Json record = Json::parse(pending_.front());
      pending_.erase(pending_.begin());
      if (!record.empty()) return record;
    }
  }
  websocket::close_reason close_reason() const { return ws_.reason(); }

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type response_;
  beast::error_code error_;
  std::vector<std::string> pending_;
};

// The status a plain upgrade request is answered with (0 when none comes).
unsigned http_status(std::uint16_t port) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return 0;
  stream.expires_after(5s);
  beast::http::request<beast::http::empty_body> request{beast::http::verb::get, "/", 11};
  request.set(beast::http::field::host, "127.0.0.1");
  request.set(beast::http::field::upgrade, "websocket");
  request.set(beast::http::field::connection, "upgrade");
  request.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(beast::http::field::sec_websocket_version, "13");
  beast::http::write(stream, request, ec);
  if (ec) return 0;
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  beast::http::read(stream, buffer, response, ec);
  return ec ? 0 : response.result_int();
}

std::string fmt_subscribe(int id, const std::string& channel) {
  return Json{{"id", id}, {"subscribe", Json{{"channel", channel}}}}.dump();
}

class RoutedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.add_method("echo", [](RpcCall call, RpcResponder respond) {
      respond(call.data.empty() ? std::string("\"none\"") : call.data);
    }));
    ASSERT_TRUE(server_.add_method("item_{id}.name", [](RpcCall call, RpcResponder respond) {
      respond(Json(call.params.at("id")).dump());
    }));
    ASSERT_TRUE(server_.add_method("fail", [](RpcCall, RpcResponder respond) {
      respond(std::unexpected(CallError{107, "bad data"}));
    }));
    ASSERT_TRUE(
        server_.add_channel("chan_{n}", [this](SubscribeCall call, SubscribeResponder respond) {
          if (call.params.at("n") == "refused")
            return respond(std::unexpected(CallError{100, "nope"}));
          call.feed->publish(R"({"first":true})");
          call.feed->on_client_publication(
              [feed = call.feed](std::string data) { feed->publish(data); });
          {
            std::lock_guard lock(mu_);
            feeds_.push_back(call.feed);
          }
          respond({});
        }));
    ASSERT_FALSE(server_.add_method("item_{other}.name", nullptr).has_value());
    RoutedServerConfig config;
    config.log = [this](LogLevel, const std::string& text) {
      std::lock_guard lock(mu_);
      logs_.push_back(text);
    };
    ASSERT_TRUE(server_.start(config));
  }

  std::unique_ptr<RawClient> connected() {
    auto client = std::make_unique<RawClient>(server_.port());
    client->send(R"({"id":1,"connect":{"name":"raw"}})");
    Json reply = client->next_record();
    EXPECT_EQ(reply["id"], 1);
    return client;
  }

  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<std::shared_ptr<Feed>> feeds_;
  RoutedServer server_;
};

TEST(RouteTable, CapturesAndConflicts) {
  RouteTable<int> table;
  ASSERT_TRUE(table.insert("object_{id}.position", 1));
  ASSERT_TRUE(table.insert("session.state", 2));
  EXPECT_FALSE(table.insert("object_{x}.position", 3).has_value());
  auto hit = table.match("object_12v1.position");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit->first, 1);
  EXPECT_EQ(hit->second.at("id"), "12v1");
  EXPECT_FALSE(table.match("object_.position"));
  EXPECT_FALSE(table.match("object_1/2.position"));
  EXPECT_FALSE(table.match("object.position"));
  EXPECT_FALSE(table.match("session.stat"));
  EXPECT_EQ(*table.match("session.state")->first, 2);
}

TEST(Uuid, VersionFourLowerCase) {
  const std::string id = random_uuid();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(id, random_uuid());
}

TEST(Origins, OnlyLoopbackHostsPass) {
  for (const char* ok : {"http://localhost", "http://localhost:8080", "http://127.0.0.1:3000",
                         "https://[::1]:9", "http://LOCALHOST"}) {
    EXPECT_TRUE(is_loopback_origin(ok)) << ok;
  }
  for (const char* refused : {"http://evil.example", "null", "http://127.0.0.1.evil.example",
                              "http://10.0.0.1", "file://", ""}) {
    EXPECT_FALSE(is_loopback_origin(refused)) << refused;
  }
}

TEST_F(RoutedServerTest, ConnectReplyAndRoutedCalls) {
  RawClient client(server_.port());
  client.send(R"({"id":1,"connect":{}})");
  Json reply = client.next_record();
  EXPECT_EQ(reply["connect"]["client"].get<std::string>().size(), 36u);
  EXPECT_EQ(reply["connect"]["ping"], 25);
  EXPECT_EQ(reply["connect"]["pong"], true);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":2,"rpc":{"method":"echo","data":{"a":[1,2.5]}}})",
       R"({"id":2,"rpc":{"data":{"a":[1,2.5]}}})"},
      {R"({"id":3,"rpc":{"method":"echo"}})", R"({"id":3,"rpc":{"data":"none"}})"},
      {R"({"id":4,"rpc":{"method":"item_7v1.name"}})", R"({"id":4,"rpc":{"data":"7v1"}})"},
      {R"({"id":5,"rpc":{"method":"item.name"}})",
       R"({"id":5,"error":{"code":104,"message":"method not found"}})"},
      {R"({"id":6,"rpc":{"method":"fail"}})",
       R"({"id":6,"error":{"code":107,"message":"bad data"}})"},
      {R"({"id":7,"presence":{"channel":"x"}})",
       R"({"id":7,"error":{"code":108,"message":"not available"}})"},
      {R"({"id":8,"subscribe":{"channel":"other"}})",
       R"({"id":8,"error":{"code":102,"message":"unknown channel"}})"},
      {R"({"id":9,"publish":{"channel":"chan_1","data":1}})",
       R"({"id":9,"error":{"code":103,"message":"not subscribed"}})"},
      {R"({"id":10,"subscribe":{"channel":"chan_refused"}})",
       R"({"id":10,"error":{"code":100,"message":"nope"}})"},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    client.send(command);
    EXPECT_EQ(client.next_record(), Json::parse(expected));
  }
}

TEST_F(RoutedServerTest, RepliesToOneMessageComeBatchedByLine) {
  auto client_ptr = connected();
  RawClient& client = *client_ptr;
  client.send(
      "{\"id\":2,\"rpc\":{\"method\":\"echo\",\"data\":1}}\n"
      "{\"id\":3,\"rpc\":{\"method\":\"echo\",\"data\":2}}\n"
      "{\"id\":4,\"rpc\":{\"method\":\"echo\",\"data\":3}}");
  auto message = client.read();
  ASSERT_TRUE(message.has_value());
  auto records = split_records(*message);
  ASSERT_EQ(records.size(), 3u) << *message;
  EXPECT_EQ(Json::parse(records[2]), Json::parse(R"({"id":4,"rpc":{"data":3}})"));
}

TEST_F(RoutedServerTest, ConnectFirstAndOnlyOnce) {
  for (const char* first : {R"({"id":1,"subscribe":{"channel":"chan_1"}})",
                            R"({"id":1,"rpc":{"method":"echo"}})", "not json"}) {
    SCOPED_TRACE(first);
    RawClient client(server_.port());
    client.send(first);
    auto message = client.read();
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error(), websocket::error::closed);
    EXPECT_EQ(client.close_reason().code, 3501);
    EXPECT_EQ(client.close_reason().reason, "bad request");
  }
  auto twice_ptr = connected();
  RawClient& twice = *twice_ptr;
  twice.send(R"({"id":2,"connect":{}})");
  ASSERT_FALSE(twice.read().has_value());
  EXPECT_EQ(twice.close_reason().code, 3501);
  std::lock_guard lock(mu_);
  EXPECT_NE(std::find_if(logs_.begin(), logs_.end(),
                         [](const std::string& line) {
                           return line.starts_with("expected connect request, got: ");
                         }),
            logs_.end());
}

TEST_F(RoutedServerTest, SubscriptionStreamsLimitsAndEnd) {
  auto client_ptr = connected();
  RawClient& client = *client_ptr;
  client.send(R"({"id":2,"subscribe":{"channel":"chan_0"}})");
  EXPECT_EQ(client.next_record(), Json::parse(R"({"id":2,"subscribe":{}})"));
  EXPECT_EQ(client.next_record(),
            Json::parse(R"({"push":{"channel":"chan_0","pub":{"data":{"first":true}}}})"));
  client.send(R"({"id":3,"subscribe":{"channel":"chan_0"}})");
  EXPECT_EQ(client.next_record()["error"]["code"], 105);
  // The client's publication reaches the handler, which sends it back.
  client.send(R"({"id":4,"publish":{"channel":"chan_0","data":[7]}})");
  EXPECT_EQ(client.next_record(), Json::parse(R"({"id":4,"publish":{}})"));
  EXPECT_EQ(client.next_record()["push"]["pub"]["data"], Json::parse("[7]"));

  for (int n = 1; n < 128; ++n) {
    client.send(fmt_subscribe(100 + n, "chan_" + std::to_string(n)));
    ASSERT_EQ(client.next_record()["id"], 100 + n);
    client.next_record();  // its first publication
  }
  client.send(fmt_subscribe(999, "chan_extra"));
  EXPECT_EQ(client.next_record(),
            Json::parse(R"({"id":999,"error":{"code":106,"message":"limit exceeded"}})"));

  // The server ends a stream: the client is told, and publishing there is refused.
  std::shared_ptr<Feed> first;
  {
    std::lock_guard lock(mu_);
    first = feeds_.front();
  }
  first->publish("1");
  first->close();
  EXPECT_EQ(client.next_record()["push"]["pub"]["data"], 1);
  EXPECT_EQ(
      client.next_record(),
      Json::parse(
          R"({"push":{"channel":"chan_0","unsubscribe":{"code":2500,"reason":"channel closed"}}})"));
  EXPECT_FALSE(first->publish("2"));
  client.send(R"({"id":5,"publish":{"channel":"chan_0","data":1}})");
  EXPECT_EQ(client.next_record()["error"]["code"], 103);
}

TEST_F(RoutedServerTest, ClosingTheConnectionEndsItsSubscriptions) {
  auto ended = std::make_shared<std::promise<void>>();
  {
    auto client_ptr = connected();
    RawClient& client = *client_ptr;
    client.send(R"({"id":2,"subscribe":{"channel":"chan_a"}})");
    client.next_record();
    std::shared_ptr<Feed> feed;
    {
      std::lock_guard lock(mu_);
      feed = feeds_.back();
    }
    feed->on_end([ended] { ended->set_value(); });
  }
  EXPECT_EQ(ended->get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(RoutedServerTest, WebPagesOfOtherHostsAreRefused) {
  RawClient evil(server_.port(), "http://evil.example");
  EXPECT_EQ(evil.handshake_error(), websocket::error::upgrade_declined);
  RawClient local(server_.port(), "http://localhost:8080");
  EXPECT_FALSE(local.handshake_error());
}

TEST(RoutedServerBounds, ConnectionsAndCallsInFlight) {
  RoutedServer server;
  std::mutex mu;
  std::vector<RpcResponder> held;
  ASSERT_TRUE(server.add_method("hold", [&](RpcCall, RpcResponder respond) {
    std::lock_guard lock(mu);
    held.push_back(std::move(respond));
  }));
  ASSERT_TRUE(
      server.add_method("echo", [](RpcCall call, RpcResponder respond) { respond(call.data); }));
  RoutedServerConfig config;
  config.max_connections = 2;
  config.max_in_flight = 2;
  ASSERT_TRUE(server.start(config));

  RawClient a(server.port());
  RawClient b(server.port());
  ASSERT_FALSE(a.handshake_error());
  ASSERT_FALSE(b.handshake_error());
  RawClient refused(server.port());
  EXPECT_TRUE(refused.handshake_error());

  // Two calls wait; reading pauses, so the echo behind them is not answered yet.
  a.send(R"({"id":1,"connect":{}})");
  a.next_record();
  a.send(R"({"id":2,"rpc":{"method":"hold"}})");
  a.send(R"({"id":3,"rpc":{"method":"hold"}})");
  a.send(R"({"id":4,"rpc":{"method":"echo","data":4}})");
  std::this_thread::sleep_for(300ms);
  std::vector<RpcResponder> release;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(held.size(), 2u);
    release.swap(held);
  }
  release[0](std::string("0"));
  EXPECT_EQ(a.next_record(), Json::parse(R"({"id":2,"rpc":{"data":0}})"));
  EXPECT_EQ(a.next_record(), Json::parse(R"({"id":4,"rpc":{"data":4}})"));
  release[1](std::string("1"));
  EXPECT_EQ(a.next_record(), Json::parse(R"({"id":3,"rpc":{"data":1}})"));
}

TEST(CentrifugoRecords, NestingIsBoundedBeforeAnyCopy) {
  auto nested = [](std::size_t depth) {
    return R"({"id":2,"rpc":{"method":"m","data":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
  };
  for (std::size_t depth : {std::size_t{100000}, kMaxDataDepth + 1}) {
    auto decoded = decode_command(nested(depth));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    auto& rpc = std::get<RpcRequest>((*decoded)->request);
    EXPECT_EQ(rpc.data_error, kRecursionLimit);
  }
  auto within = decode_command(nested(kMaxDataDepth));
  ASSERT_TRUE(within.has_value());
  EXPECT_TRUE(std::get<RpcRequest>((*within)->request).data_error.empty());
  // Deep members the server does not read are walked, never parsed.
  EXPECT_TRUE(decode_command(R"({"id":1,"connect":{},"x":)" + std::string(100000, '[') +
                             std::string(100000, ']') + "}")
                  .has_value());
  EXPECT_FALSE(decode_command(R"({"id":1,"connect":{})" + std::string(100000, '[')).has_value());
  EXPECT_FALSE(decode_server_message(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(CentrifugoRecords, DataKeepsTheClientsText) {
  auto decoded = decode_command(R"({"id":3,"rpc":{"method":"m","data":{"a":1, "a":[2]}}})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::get<RpcRequest>((*decoded)->request).data_text, R"({"a":1, "a":[2]})");
  EXPECT_FALSE(decode_command(R"({"id":3,"id":4,"rpc":{"method":"m"}})").has_value());
}

TEST_F(RoutedServerTest, DeepDataIsAnsweredNotFatal) {
  auto client = connected();
  client->send(R"({"id":2,"rpc":{"method":"echo","data":)" + std::string(100000, '[') +
               std::string(100000, ']') + "}}");
  EXPECT_EQ(client->next_record(),
            Json::parse(R"({"id":2,"error":{"code":107,"message":"recursion limit exceeded"}})"));
  client->send(R"({"id":3,"rpc":{"method":"echo","data":{"k":1,"k":2}}})");
  Json reply = client->next_record();
  EXPECT_EQ(reply["id"], 3);
}

TEST(RoutedServerBounds, IdleSlotsFreeAndBusyIsAnHttpStatus) {
  RoutedServer server;
  RoutedServerConfig config;
  config.max_connections = 2;
  config.connect_timeout = 300ms;
  ASSERT_TRUE(server.start(config));
  {
    RawClient a(server.port());
    RawClient b(server.port());
    ASSERT_FALSE(a.handshake_error());
    ASSERT_FALSE(b.handshake_error());
    EXPECT_EQ(http_status(server.port()), 503u);
    // Neither sends connect: both are closed and their slots come back.
    EXPECT_FALSE(a.read().has_value());
    EXPECT_FALSE(b.read().has_value());
  }
  std::this_thread::sleep_for(100ms);
  RawClient later(server.port());
  ASSERT_FALSE(later.handshake_error());
  later.send(R"({"id":1,"connect":{}})");
  EXPECT_EQ(later.next_record()["id"], 1);
}

TEST(RoutedServerBounds, OversizedFrameClosesWith1009AndBadLineKeepsEarlierReplies) {
  RoutedServer server;
  ASSERT_TRUE(server.add_method("slow", [](RpcCall call, RpcResponder respond) {
    std::thread([call = std::move(call), respond = std::move(respond)] {
      std::this_thread::sleep_for(100ms);
      respond(call.data);
    }).detach();
  }));
  ASSERT_TRUE(server.start(RoutedServerConfig{}));
  {
    RawClient client(server.port());
    client.send(R"({"id":1,"connect":{}})");
    client.next_record();
    client.send(R"({"id":2,"rpc":{"method":"slow","data":2}})"
                "\n"
                R"({"id":3,"rpc":{"method":"slow","data":3}})"
                "\nnot json\n"
                R"({"id":4,"rpc":{"method":"slow","data":4}})");
    std::set<int> ids;
    for (int i = 0; i < 2; ++i) ids.insert(client.next_record().value("id", 0));
    EXPECT_EQ(ids, (std::set<int>{2, 3}));
    EXPECT_FALSE(client.read().has_value());
    EXPECT_EQ(client.close_reason().code, kDisconnectBadRequest);
  }
  RawClient client(server.port());
  client.send(R"({"id":1,"connect":{}})");
  client.next_record();
  beast::error_code ec;
  try {
    client.send(std::string((1 << 20) + 10, ' '));
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(client.read().has_value());
  EXPECT_EQ(client.close_reason().code, websocket::close_code::too_big);
}

}  // namespace
}  // namespace centrifugo_protocol

namespace centrifugo_protocol {
namespace {

// A server's log lines, safe to read while it runs.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(LogLevel, const std::string&)> sink() {
    return [this](LogLevel, const std::string& text) {
      std::lock_guard lock(mu);
      lines.push_back(text);
    };
  }
  std::vector<std::string> holding(std::string_view part) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

// How many events the notices of `kind` ("refused", "closed") tell of: the first of a second
// named alone, the rest as "N more".
std::size_t noticed(LogLines& log, const std::string& kind) {
  std::size_t n = 0;
  for (const auto& line : log.holding("connection limit reached")) {
    const auto more = line.find(": ");
    if (line.find(" more ") != std::string::npos && line.find(kind) != std::string::npos) {
      n += std::stoul(line.substr(more + 2));
    } else if (line.find(kind + " ") != std::string::npos ||
               line.find(kind + ":") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

// "text_<n>" answers a text of n bytes.
Result<void> add_text_method(RoutedServer& server) {
  return server.add_method("text_{n}", [](RpcCall call, RpcResponder respond) {
    respond(Json(std::string(std::stoul(call.params.at("n")), 'x')).dump());
  });
}

// A TCP connection that sends the start of an upgrade request and then nothing.
struct HalfUpgrade {
  asio::io_context io;
  tcp::socket socket{io};
  explicit HalfUpgrade(std::uint16_t port) {
    beast::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
    if (!ec) asio::write(socket, asio::buffer(start), ec);
  }
  // Whether the server closed it, waiting at most `wait`.
  bool closed_by_server(std::chrono::milliseconds wait) {
    beast::error_code ec;
    socket.non_blocking(true, ec);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char byte;
    while (std::chrono::steady_clock::now() < deadline) {
      socket.read_some(asio::buffer(&byte, 1), ec);
      if (ec && ec != asio::error::would_block) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(RoutedServerFlood, RefusedConnectionsAreLoggedAsACountASecond) {
  LogLines log;
  RoutedServer server;
  RoutedServerConfig config;
  config.max_connections = 1;
  config.log = log.sink();
  ASSERT_TRUE(server.start(config));
  RawClient held(server.port());
  held.send(R"({"id":1,"connect":{}})");
  ASSERT_EQ(held.next_record()["id"], 1);
  constexpr std::size_t kAttempts = 300;
  for (std::size_t i = 0; i < kAttempts; ++i) {
    asio::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), ec);
  }
  // Every attempt is told of, the most of them as a count once their second is over.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (noticed(log, "refused") < kAttempts && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(noticed(log, "refused"), kAttempts);
  EXPECT_LE(log.holding("refused").size(), 5u);
  held.send(R"({"id":2,"rpc":{"method":"none"}})");
  EXPECT_EQ(held.next_record()["id"], 2);
}

TEST(RoutedServerFlood, HalfSentUpgradesOfOneAddressCannotHoldEverySlot) {
  struct Case {
    std::size_t max_connections;
    std::size_t share;
    int stalled;
  };
  // A small server, and the default one against the flood that kept clients out.
  for (const Case& c : std::vector<Case>{{8, 2, 40}, {64, 8, 200}}) {
    SCOPED_TRACE(c.stalled);
    LogLines log;
    RoutedServer server;
    ASSERT_TRUE(
        server.add_method("echo", [](RpcCall call, RpcResponder respond) { respond(call.data); }));
    RoutedServerConfig config;
    config.max_connections = c.max_connections;
    config.max_unfinished_per_address = c.share;
    config.upgrade_timeout = 30s;  // only the share frees slots here
    config.connect_timeout = 30s;
    config.log = log.sink();
    ASSERT_TRUE(server.start(config));
    RawClient first(server.port());
    first.send(R"({"id":1,"connect":{}})");
    ASSERT_EQ(first.next_record()["id"], 1);
    std::vector<std::unique_ptr<HalfUpgrade>> stalled;
    for (int i = 0; i < c.stalled; ++i)
      stalled.push_back(std::make_unique<HalfUpgrade>(server.port()));
    // Clients of another address and of that same one still get in and are served, as often
    // as they come.
    for (int i = 0; i < 4; ++i) {
      const std::string source = i % 2 ? "127.0.0.1" : "127.0.0.2";
      RawClient late(server.port(), {}, source);
      ASSERT_FALSE(late.handshake_error()) << source << ": " << late.handshake_error().message();
      late.send(R"({"id":1,"connect":{}})");
      EXPECT_EQ(late.next_record()["id"], 1);
      late.send(R"({"id":2,"rpc":{"method":"echo","data":7}})");
      EXPECT_EQ(late.next_record(), Json::parse(R"({"id":2,"rpc":{"data":7}})"));
    }
    // The oldest stalled upgrades made the room; a connected client keeps its slot.
    EXPECT_TRUE(stalled.front()->closed_by_server(5s));
    first.send(R"({"id":3,"rpc":{"method":"echo","data":3}})");
    EXPECT_EQ(first.next_record(), Json::parse(R"({"id":3,"rpc":{"data":3}})"));
    EXPECT_GT(noticed(log, "closed"), 0u);
    EXPECT_LE(log.holding("connection limit reached").size(), 10u);
  }
}

TEST(RoutedServerFlood, AnUpgradeHasItsTime) {
  RoutedServer server;
  RoutedServerConfig config;
  config.upgrade_timeout = 200ms;
  ASSERT_TRUE(server.start(config));
  HalfUpgrade stalled(server.port());
  EXPECT_TRUE(stalled.closed_by_server(10s));
  EXPECT_EQ(RoutedServerConfig{}.upgrade_timeout, 2s);
  EXPECT_EQ(RoutedServerConfig{}.max_unfinished_per_address, 8u);
}

TEST(RoutedServerBounds, AReplyOverTheLimitIsAnErrorNamingItNotADroppedConnection) {
  LogLines log;
  RoutedServer server;
  ASSERT_TRUE(add_text_method(server));
  ASSERT_TRUE(server.add_channel("big", [](SubscribeCall call, SubscribeResponder respond) {
    respond({});
    call.feed->publish(Json(std::string(5000, 'y')).dump());
    call.feed->publish(R"("small")");
  }));
  RoutedServerConfig config;
  config.max_reply_bytes = 1000;
  config.log = log.sink();
  ASSERT_TRUE(server.start(config));
  RawClient client(server.port());
  client.send(R"({"id":1,"connect":{}})");
  client.next_record();
  struct Case {
    std::string method;
    Json reply;
  };
  // {"id":N,"rpc":{"data":"..."}} is 24 bytes and the text's length with its quotes.
  for (const Case& c : std::vector<Case>{
           {"text_974", Json{{"rpc", {{"data", std::string(974, 'x')}}}}},
           {"text_975",
            Json{{"error",
                  {{"code", 106},
                   {"message", "reply of 1001 bytes exceeds the message limit of 1000 bytes"}}}}},
           {"text_100000",
            Json{{"error",
                  {{"code", 106},
                   {"message", "reply of 100026 bytes exceeds the message limit of 1000 bytes"}}}}},
       }) {
    client.send(Json{{"id", 2}, {"rpc", {{"method", c.method}}}}.dump());
    Json expected = Json{{"id", 2}};
    for (const auto& [key, value] : c.reply.items()) expected[key] = value;
    EXPECT_EQ(client.next_record(), expected) << c.method;
  }
  // A publication over the limit is left out and logged; the next one comes.
  client.send(R"({"id":3,"subscribe":{"channel":"big"}})");
  EXPECT_EQ(client.next_record()["id"], 3);
  EXPECT_EQ(client.next_record()["push"]["pub"]["data"], "small");
  EXPECT_EQ(log.holding("publication on channel \"big\" not sent: reply of 5002 bytes").size(), 1u);

  // The default limit holds: 64 MiB, with room for two such replies before a client is dropped.
  EXPECT_EQ(RoutedServerConfig{}.max_reply_bytes, std::size_t{64} << 20);
  EXPECT_EQ(RoutedServerConfig{}.max_outbox_bytes, std::size_t{128} << 20);
  RoutedServer plain;
  ASSERT_TRUE(add_text_method(plain));
  ASSERT_TRUE(plain.start(RoutedServerConfig{}));
  RawClient other(plain.port());
  other.send(R"({"id":1,"connect":{}})");
  other.next_record();
  other.send(R"({"id":2,"rpc":{"method":"text_67108864"}})");
  EXPECT_EQ(other.next_record(),
            Json::parse(R"({"id":2,"error":{"code":106,"message":"reply of 67108890 bytes )"
                        R"(exceeds the message limit of 64 MiB"}})"));
  other.send(R"({"id":3,"rpc":{"method":"text_3"}})");
  EXPECT_EQ(other.next_record(), Json::parse(R"({"id":3,"rpc":{"data":"xxx"}})"));
}

// Replies asked for faster than they are read: beyond what may wait unread, each is answered
// with why, and the client keeps its connection.
TEST(RoutedServerBounds, RepliesBeyondWhatMayWaitUnreadAreErrorsNotADroppedConnection) {
  RoutedServer server;
  ASSERT_TRUE(add_text_method(server));
  RoutedServerConfig config;
  config.max_reply_bytes = 4 << 20;
  config.max_outbox_bytes = 8 << 20;
  ASSERT_TRUE(server.start(config));
  RawClient client(server.port());
  client.send(R"({"id":1,"connect":{}})");
  client.next_record();
  // Six calls of 3 MB replies in one message: their replies are queued before any is written.
  std::string calls;
  for (int id = 2; id < 8; ++id) {
    if (!calls.empty()) calls += '\n';
    calls += Json{{"id", id}, {"rpc", {{"method", "text_3000000"}}}}.dump();
  }
  client.send(calls);
  std::size_t answered = 0, refused = 0;
  for (int i = 0; i < 6; ++i) {
    const Json record = client.next_record();
    ASSERT_TRUE(record.contains("id")) << i;
    if (record.contains("rpc")) {
      EXPECT_EQ(record["rpc"]["data"].get<std::string>().size(), 3000000u);
      ++answered;
    } else {
      EXPECT_EQ(record["error"]["code"], 106);
      EXPECT_EQ(record["error"]["message"],
                "reply of 3000026 bytes would exceed the limit of 8 MiB of replies waiting to be "
                "read on this connection: read the replies already sent before asking for more");
      ++refused;
    }
  }
  EXPECT_EQ(answered, 2u);
  EXPECT_EQ(refused, 4u);
  client.send(R"({"id":9,"rpc":{"method":"text_3"}})");
  EXPECT_EQ(client.next_record(), Json::parse(R"({"id":9,"rpc":{"data":"xxx"}})"));
}

// Large replies and publications are written from where they lie, small records copied
// together: alone or batched by line, a message holds exactly the bytes of its records.
TEST(RoutedServerBounds, LargeAndSmallRecordsArriveAsTheirExactBytes) {
  RoutedServer server;
  ASSERT_TRUE(add_text_method(server));
  ASSERT_TRUE(server.add_channel("big", [](SubscribeCall call, SubscribeResponder respond) {
    call.feed->publish(Json(std::string(100000, 'y')).dump());  // held until the reply
    respond({});
    call.feed->publish(R"("after")");
  }));
  ASSERT_TRUE(server.start(RoutedServerConfig{}));
  RawClient client(server.port());
  client.send(R"({"id":1,"connect":{}})");
  client.next_record();
  const auto quoted = [](std::size_t n, char c) { return '"' + std::string(n, c) + '"'; };
  const auto reply = [](int id, const std::string& data) {
    return R"({"id":)" + std::to_string(id) + R"(,"rpc":{"data":)" + data + "}}";
  };
  const auto pub = [](const std::string& data) {
    return R"({"push":{"channel":"big","pub":{"data":)" + data + "}}}";
  };
  const auto call = [](int id, const std::string& method) {
    return Json{{"id", id}, {"rpc", {{"method", method}}}}.dump();
  };
  struct Case {
    std::string commands;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {call(2, "text_100000"), reply(2, quoted(100000, 'x'))},
           {call(3, "text_3") + '\n' + call(4, "text_100000") + '\n' + call(5, "text_70000") +
                '\n' + call(6, "text_3"),
            reply(3, quoted(3, 'x')) + '\n' + reply(4, quoted(100000, 'x')) + '\n' +
                reply(5, quoted(70000, 'x')) + '\n' + reply(6, quoted(3, 'x'))},
           {R"({"id":7,"subscribe":{"channel":"big"}})", std::string(R"({"id":7,"subscribe":{}})") +
                                                             '\n' + pub(quoted(100000, 'y')) +
                                                             '\n' + pub(R"("after")")},
       }) {
    client.send(c.commands);
    auto message = client.read();
    ASSERT_TRUE(message.has_value()) << c.commands;
    EXPECT_EQ(message->size(), c.message.size()) << c.commands;
    EXPECT_TRUE(*message == c.message) << c.commands;
  }
}

}  // namespace
}  // namespace centrifugo_protocol
