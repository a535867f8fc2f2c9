// The remote node protocol against a WebSocket server in this process: the messages, the
// connection task (ids, time-outs, several replies per message, unsolicited messages, the
// link closing from either side, caps) and discovery.

#include "exec_graph_connector/remote/remote_node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "remote_test_server.hpp"

namespace exec_graph_connector::remote {
namespace {

namespace er = exec_graph_runner;
using remote_test::Action;
using remote_test::eventually;
using remote_test::json;
using remote_test::LogCapture;
using remote_test::reply;
using remote_test::request_id;
using remote_test::Server;
using ::testing::HasSubstr;
using ::testing::StartsWith;

template <class T>
T run(async::BoxFuture<T> future) {
  async::Runtime runtime = async::Runtime::current_thread();
  auto out = runtime.block_on(std::move(future));
  if (!out) ADD_FAILURE() << out.error().message;
  return std::move(*out);
}

SharedRemoteNode connect_ok(const std::string& url, std::optional<std::uint64_t> node = {}) {
  auto connected = run(RemoteNode::connect(url, node));
  if (!connected) {
    ADD_FAILURE() << connected.error().message;
    return nullptr;
  }
  return *connected;
}

constexpr Duration kNoTimeout{};
constexpr Duration kShort{0, 200'000'000};

// ---- messages ----

TEST(RemoteMessages, RequestsAreCompactWithKeysInProtocolOrder) {
  EXPECT_EQ(encode_request({1, std::nullopt, DiscoveryCommand{}}), R"({"id":1,"discovery":{}})");
  EXPECT_EQ(encode_request({3, 5, ExecRequest{1, 42, {Json(1.5), Json("a\n"), Json()}}}),
            R"({"id":3,"node":5,"exec":{"exec_id":1,"time":42,"inputs":[1.5,"a\n",null]}})");
  InitRequest init{"ns::n",
                   "t",
                   {{"exec", 0}},
                   {{"then", 0}, {"else", 1}},
                   {{"a", "f64", Json(2.0)}, {"b", "string", std::nullopt}},
                   {{"s", "f64", {}}}};
  EXPECT_EQ(encode_request({2, std::nullopt, init}),
            R"({"id":2,"init":{"node_id":"ns::n","node_type":"t",)"
            R"("exec_inputs":[{"label":"exec","exec_id":0}],)"
            R"("exec_outputs":[{"label":"then","exec_id":0},{"label":"else","exec_id":1}],)"
            R"("data_inputs":[{"label":"a","type":"f64","data":2.0},)"
            R"({"label":"b","type":"string","data":null}],)"
            R"("data_outputs":[{"label":"s","type":"f64","data":null}]}})");
}

TEST(RemoteMessages, RepliesDecodeStrictly) {
  struct Case {
    std::string line;
    std::optional<std::string> rendered;  // none: the line is refused
  };
  const Case cases[] = {
      {R"({"id":7,"init_ok":{}})", "7 Reply { node: None, data: InitOk(Empty) }"},
      {R"({"id":7,"init_ok":[]})", "7 Reply { node: None, data: InitOk(Empty) }"},
      {R"({"id":7,"init_ok":null})", std::nullopt},
      {R"({"id":7,"init_ok":{"x":1}})", std::nullopt},
      {R"(  {"node":null,"other":[1],"id":1,"exec_ok":{"exec_id":2,"outputs":[1,"x"]}}  )",
       R"(1 Reply { node: None, data: ExecOk(ExecReply { exec_id: 2, outputs: [1, "x"] }) })"},
      {R"({"id":0,"node":18446744073709551615,"error":"e","debug_message":"d"})",
       R"(0 Reply { node: Some(18446744073709551615), data: Error("e") })"},
      {R"({"id":0,"debug_message":"hi"})", R"(0 Reply { node: None, data: DebugMessage("hi") })"},
      {R"({"id":4294967295,"init_ok":{}})", "4294967295 Reply { node: None, data: InitOk(Empty) }"},
      {R"({"id":4294967296,"init_ok":{}})", std::nullopt},
      {R"({"id":1.0,"init_ok":{}})", std::nullopt},
      {R"({"id":-1,"init_ok":{}})", std::nullopt},
      {R"({"id":1,"id":2,"init_ok":{}})", std::nullopt},
      {R"({"init_ok":{}})", std::nullopt},
      {R"({"id":1})", std::nullopt},
      {R"({"id":1,"exec_ok":{"exec_id":1}})", std::nullopt},
      {R"({"id":1,"exec_ok":{"exec_id":1,"outputs":[],"exec_id":2}})", std::nullopt},
      {R"({"id":1,"init_ok":{}} x)", std::nullopt},
      {"", std::nullopt},
      {R"({"id":1,"discovery_ok":{}})",
       "1 Reply { node: None, data: DiscoveryOk(Discovery { options: DiscoveryOptions { "
       "init_timeout: 0.0, exec_timeout: 0.0 }, nodes: [] }) }"},
      {R"({"id":1,"discovery_ok":{"options":null}})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = decode_reply(c.line);
    if (!c.rendered) {
      EXPECT_FALSE(decoded) << c.line;
      continue;
    }
    ASSERT_TRUE(decoded) << c.line << ": " << decoded.error().message;
    EXPECT_EQ(std::to_string(decoded->id) + " " + render_reply(decoded->reply), *c.rendered);
  }
}

TEST(RemoteMessages, DiscoveryRecords) {
  auto decoded = decode_reply(
      R"({"id":1,"discovery_ok":{"options":{"init_timeout":2},"nodes":[)"
      R"({"type":"r/a","label":"A","inputs":[{"label":"f","type":"flow"},)"
      R"({"label":"x","type":{"data":"f64"},"default":null,"container":"array",)"
      R"("count":"zero_or_more","default_count":2,"is_const":true},)"
      R"({"label":"w","type":{"wildcard":255},"default":3},{"label":"y","type":{"any":{}}},)"
      R"({"label":"z","type":{"flow":null},"description":"d"}],"outputs":null},)"
      R"(["r/b","B",null,[["p",null,"any_or_flow",null,null,null,null,null]],null]]}})");
  ASSERT_TRUE(decoded) << decoded.error().message;
  const auto& discovery = std::get<reply::DiscoveryOk>(decoded->reply.data).discovery;
  EXPECT_EQ(discovery.options, (DiscoveryOptions{2.0, 0.0}));
  ASSERT_EQ(discovery.nodes.size(), 2u);
  const DiscoveryNodeSpec& a = discovery.nodes[0];
  EXPECT_EQ(a.node_type, "r/a");
  EXPECT_FALSE(a.outputs);
  ASSERT_EQ(a.inputs->size(), 5u);
  const DiscoveryPinSpec& x = (*a.inputs)[1];
  EXPECT_EQ(x.pin_type, (DiscoveryPinType{DiscoveryPinKind::Data, "f64", 0}));
  EXPECT_FALSE(x.default_value);
  EXPECT_EQ(x.container, spec::PinContainer::Array);
  EXPECT_EQ(x.count, spec::PinCount::ZeroOrMore);
  EXPECT_EQ(x.default_count, 2u);
  EXPECT_EQ(x.is_const, true);
  EXPECT_EQ((*a.inputs)[2].pin_type.wildcard, 255);
  EXPECT_EQ((*a.inputs)[2].default_value, Json(3));
  EXPECT_EQ((*a.inputs)[3].pin_type.kind, DiscoveryPinKind::Any);
  EXPECT_EQ((*a.inputs)[4].pin_type.kind, DiscoveryPinKind::Flow);
  EXPECT_EQ(discovery.nodes[1].inputs->at(0).pin_type.kind, DiscoveryPinKind::AnyOrFlow);

  for (const char* bad : {R"({"wildcard":256})", R"("Flow")", R"("wild")", R"({"data":null})"}) {
    auto refused = decode_reply(std::string(R"({"id":1,"discovery_ok":{"nodes":[{"type":"t",)") +
                                R"("label":"l","inputs":[{"label":"p","type":)" + bad + "}]}]}}");
    EXPECT_FALSE(refused) << bad;
  }
}

TEST(RemoteMessages, LinesAndDurations) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_reply_lines("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_reply_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_reply_lines("a"), (V{"a"}));
  EXPECT_EQ(split_reply_lines(""), V{});
  EXPECT_EQ(format_duration({2, 0}), "2s");
  EXPECT_EQ(format_duration({1, 500'000'000}), "1.5s");
  EXPECT_EQ(format_duration({120, 0}), "120s");
  EXPECT_EQ(format_duration({0, 250'000'000}), "250ms");
  EXPECT_EQ(format_duration({0, 1'500}), "1.5µs");
  EXPECT_EQ(format_duration({0, 7}), "7ns");
  EXPECT_EQ((RequestError{RequestError::Kind::Timeout, {2, 0}}.text()),
            "request timed out after 2s");
  EXPECT_EQ(RequestError{}.text(), "connection closed");
}

// ---- discovery ----

const char* kDiscoveryOk =
    R"("discovery_ok":{"options":{"init_timeout":0.5},"nodes":[{"type":"r/a","label":"A"}]})";

TEST(RemoteDiscovery, AsksOnceAndClosesTheLink) {
  Server server([](const std::string&, const json& request) {
    return std::vector<Action>{remote_test::send(reply(request_id(request), kDiscoveryOk))};
  });
  auto discovery = run(connect_and_discover(server.url()));
  ASSERT_TRUE(discovery) << discovery.error().message;
  EXPECT_EQ(discovery->options.init_timeout, 0.5);
  ASSERT_EQ(discovery->nodes.size(), 1u);
  EXPECT_EQ(discovery->nodes[0].node_type, "r/a");
  EXPECT_EQ(server.requests(), std::vector<std::string>{R"({"id":1,"discovery":{}})"});
  EXPECT_TRUE(eventually([&] { return server.close_frames() == 1; }));
}

TEST(RemoteDiscovery, WrongAnswersFailWithTheirTexts) {
  struct Case {
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {R"("error":"no nodes today")", "no nodes today"},
      {R"("init_ok":{})", "unexpected reply: Reply { node: None, data: InitOk(Empty) }"},
      {R"("node":7,"discovery_ok":{})",
       "unexpected reply: Reply { node: Some(7), data: DiscoveryOk(Discovery { options: "
       "DiscoveryOptions { init_timeout: 0.0, exec_timeout: 0.0 }, nodes: [] }) }"},
      {R"("debug_message":"hm")",
       R"(unexpected reply: Reply { node: None, data: DebugMessage("hm") })"},
  };
  for (const Case& c : cases) {
    Server server([&](const std::string&, const json& request) {
      return std::vector<Action>{remote_test::send(reply(request_id(request), c.answer))};
    });
    LogCapture logs;
    auto discovery = run(connect_and_discover(server.url()));
    ASSERT_FALSE(discovery) << c.answer;
    EXPECT_EQ(discovery.error().message, c.error);
    EXPECT_TRUE(logs.has("exec_graph_connector::remote|discovery failed for " + server.url() +
                         ":\n" + c.error));
  }
}

TEST(RemoteDiscovery, ConnectFailuresAreTheClientsTexts) {
  LogCapture logs;
  auto http = run(connect_and_discover("http://127.0.0.1:9/nodes"));
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message, "URL error: URL scheme not supported");
  EXPECT_TRUE(logs.has(
      "failed to connect to remote node http://127.0.0.1:9/nodes:\nURL error: URL scheme not "
      "supported"));
  EXPECT_FALSE(run(connect_and_discover("https://127.0.0.1:9/nodes")));

  // A port nobody listens on: taken from a server that is gone again.
  std::string closed_url;
  {
    Server gone([](const std::string&, const json&) { return std::vector<Action>{}; });
    closed_url = gone.url();
  }
  auto refused = run(connect_and_discover(closed_url));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, StartsWith("IO error: "));
}

TEST(RemoteDiscovery, UnsolicitedMessagesAreLoggedAndDropped) {
  Server server([](const std::string&, const json& request) {
    return std::vector<Action>{remote_test::ping(),
                               remote_test::send(R"({"id":0,"debug_message":"to nobody"})"),
                               remote_test::send(R"({"id":0,"error":"out of band"})"),
                               remote_test::send_binary(reply(request_id(request), kDiscoveryOk))};
  });
  LogCapture logs;
  auto discovery = run(connect_and_discover(server.url()));
  ASSERT_TRUE(discovery) << discovery.error().message;
  EXPECT_TRUE(logs.has("remote node " + server.url() + " sent unknown node id: 0"));
  EXPECT_TRUE(logs.has("unexpected message from remote node " + server.url()));
  EXPECT_EQ(logs.lines().size(), 2u) << "the ping logs nothing";
}

// ---- requests on one link ----

TEST(RemoteRequests, TimedOutRequestIgnoresItsLateReply) {
  Server server([](const std::string&, const json& request) {
    return std::vector<Action>{remote_test::pause_ms(500),
                               remote_test::send(reply(request_id(request), R"("init_ok":{})"))};
  });
  SharedRemoteNode node = connect_ok(server.url());
  ASSERT_TRUE(node);
  LogCapture logs;
  auto late = run(node->request(std::nullopt, DiscoveryCommand{}, kShort));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "request timed out after 200ms");
  EXPECT_TRUE(logs.wait_for("remote node " + server.url() + " error:\nunknown reply id=1"));
}

TEST(RemoteRequests, OneMessageAnswersSeveralRequestsAndBadLinesAreSkipped) {
  // The third request is answered with every reply at once, bad lines among them (in a
  // byte message: a text message must be UTF-8 as a whole).
  Server server([](const std::string&, const json& request) {
    if (request_id(request) != 3) return std::vector<Action>{};
    return std::vector<Action>{remote_test::send_binary(
        "not json\n" + reply(2, R"("error":"two")") + "\r\n\xff\n" + reply(1, R"("init_ok":{})") +
        "\n" + reply(3, R"("exec_ok":{"exec_id":0,"outputs":[3]})") + "\n" +
        reply(9, R"("init_ok":{})"))};
  });
  SharedRemoteNode node = connect_ok(server.url());
  ASSERT_TRUE(node);
  LogCapture logs;
  async::Runtime runtime = async::Runtime::multi_thread(2);
  auto first = runtime.spawn(node->request(std::nullopt, DiscoveryCommand{}, kNoTimeout));
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  auto second = runtime.spawn(node->request(std::nullopt, DiscoveryCommand{}, kNoTimeout));
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 2; }));
  auto third = runtime.spawn(node->request(std::nullopt, DiscoveryCommand{}, kNoTimeout));
  auto one = runtime.block_on(std::move(first));
  auto two = runtime.block_on(std::move(second));
  auto three = runtime.block_on(std::move(third));
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_TRUE(*one) << (*one).error().message;
  ASSERT_TRUE(**one) << (**one).error().message;
  EXPECT_TRUE(std::holds_alternative<reply::InitOk>((**one)->data));
  ASSERT_TRUE(two && *two && **two);
  EXPECT_EQ(std::get<reply::Error>((**two)->data).text, "two");
  ASSERT_TRUE(three && *three && **three);
  EXPECT_EQ(std::get<reply::ExecOk>((**three)->data).exec.outputs, std::vector<Json>{Json(3)});
  const std::string prefix = "remote node " + server.url() + " error:\n";
  EXPECT_TRUE(logs.wait_for(prefix + "unknown reply id=9"));
  EXPECT_TRUE(logs.has(prefix + "stream did not contain valid UTF-8"));
  EXPECT_TRUE(logs.has(prefix + "expected"));  // the JSON reader's message of "not json"
}

TEST(RemoteRequests, ServerClosingEndsWaitingRequestsThenRefusesNewOnes) {
  Server server([](const std::string&, const json& request) {
    if (request_id(request) == 2) return std::vector<Action>{remote_test::drop()};
    return std::vector<Action>{};
  });
  SharedRemoteNode node = connect_ok(server.url());
  ASSERT_TRUE(node);
  async::Runtime runtime = async::Runtime::multi_thread(2);
  auto first = runtime.spawn(node->request(std::nullopt, DiscoveryCommand{}, kNoTimeout));
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  auto second = runtime.spawn(node->request(std::nullopt, DiscoveryCommand{}, kNoTimeout));
  for (auto* waiting : {&first, &second}) {
    auto out = runtime.block_on(std::move(*waiting));
    ASSERT_TRUE(out && *out);
    ASSERT_FALSE(**out);
    EXPECT_EQ((**out).error().message, "connection closed");
  }
  auto later = run(node->request(std::nullopt, DiscoveryCommand{}, kNoTimeout));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "channel closed");
}

TEST(RemoteRequests, ReleasingTheNodeEndsItsRequestAndClosesTheLink) {
  Server server([](const std::string&, const json&) { return std::vector<Action>{}; });
  SharedRemoteNode node = connect_ok(server.url());
  ASSERT_TRUE(node);
  async::Runtime runtime = async::Runtime::multi_thread(2);
  auto waiting = runtime.spawn(node->request(std::nullopt, DiscoveryCommand{}, kNoTimeout));
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  node.reset();
  auto out = runtime.block_on(std::move(waiting));
  ASSERT_TRUE(out && *out);
  ASSERT_FALSE(**out);
  EXPECT_EQ((**out).error().message, "connection closed");
  EXPECT_TRUE(eventually([&] { return server.close_frames() == 1; }));
}

TEST(RemoteRequests, AnOversizedMessageEndsTheLink) {
  Server server([](const std::string&, const json&) {
    return std::vector<Action>{remote_test::send(std::string(kMaxReplyMessageBytes + 1, ' '))};
  });
  SharedRemoteNode node = connect_ok(server.url());
  ASSERT_TRUE(node);
  LogCapture logs;
  auto out = run(node->request(std::nullopt, DiscoveryCommand{}, kNoTimeout));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "connection closed");
  EXPECT_TRUE(logs.has("message larger than 16777216 bytes"));
}

// ---- node connections ----

TEST(RemoteNodeInit, DebugMessagesReachTheGraphStateOfTheirNode) {
  const std::uint64_t own = (std::uint64_t{3} << 32) | 5;  // slot 5, generation 3
  Server server([&](const std::string&, const json& request) {
    if (request.contains("init")) {
      return std::vector<Action>{
          remote_test::send(R"({"id":0,"debug_message":"starting"})"),
          remote_test::send(R"({"id":0,"node":)" + std::to_string(own) +
                            R"(,"debug_message":"named"})"),
          remote_test::send(R"({"id":0,"node":99,"debug_message":"stray"})"),
          remote_test::send(
              reply(request_id(request), R"("node":)" + std::to_string(own) + R"(,"init_ok":{})"))};
    }
    return std::vector<Action>{remote_test::send(
        reply(request_id(request), R"("node":12,"exec_ok":{"exec_id":0,"outputs":[]})"))};
  });
  SharedRemoteNode node = connect_ok(server.url(), own);
  ASSERT_TRUE(node);
  er::ResourceSet resources;
  LogCapture logs;
  auto init = run(node->init(InitRequest{"n", "r/a", {}, {}, {}, {}}, resources, kShort));
  ASSERT_TRUE(init) << init.error().message;
  EXPECT_EQ(server.requests().at(0),
            R"({"id":1,"init":{"node_id":"n","node_type":"r/a","exec_inputs":[],)"
            R"("exec_outputs":[],"data_inputs":[],"data_outputs":[]}})");
  auto log = resources.write_typed<er::DebugLog>(er::DebugLog::kResourceKey);
  ASSERT_TRUE(log);
  std::vector<er::DebugMessage> messages = (*log)->drain();
  log->release();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].node, (er::NodeKey{5, 3}));
  EXPECT_EQ(messages[0].content, er::DebugContent(er::debug_content::Text{"starting", 0}));
  EXPECT_EQ(messages[1].content, er::DebugContent(er::debug_content::Text{"named", 0}));
  EXPECT_TRUE(logs.has("sent unknown node id: 99"));

  // An exec reply naming another node is not this node's.
  auto exec = run(node->exec(ExecRequest{0, 0, {}}, kShort));
  ASSERT_FALSE(exec);
  EXPECT_THAT(exec.error().message, StartsWith("unexpected reply: Reply { node: Some(12)"));
  EXPECT_TRUE(logs.has("failed to call remote node " + server.url() + ":\nunexpected reply"));
}

}  // namespace
}  // namespace exec_graph_connector::remote
