// Remote plug-ins end to end against a server in the test process: discovery through the
// plug-in registry, node types in every registry loaded, and remote nodes built and run in
// graphs (init, exec, debug messages, and each way a server can misbehave).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "exec_graph_connector/plugins/plugin_registry.hpp"
#include "exec_graph_connector/registration.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/graph/graph_loading.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/graph/runner.hpp"
#include "remote_test_server.hpp"

namespace exec_graph_connector::plugins {
namespace {

namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;
using er::Json;
using remote_test::Action;
using remote_test::json;
using remote_test::LogCapture;
using remote_test::reply;
using remote_test::request_id;
using remote_test::Server;
using ::testing::HasSubstr;

Result<void> no_library_entry(void*, const SharedRegistry&) { return tb::fail("no libraries"); }

SharedRegistry fresh_registry() {
  auto registry = new_connector_registry();
  if (!registry) ADD_FAILURE() << registry.error().message;
  return registry ? *registry : SharedRegistry();
}

void load_into(const SharedPluginRegistry& plugins, const SharedRegistry& registry) {
  async::Runtime runtime = async::Runtime::current_thread();
  auto done = runtime.block_on(load_plugin_registry(plugins, registry));
  ASSERT_TRUE(done) << done.error().message;
}

SharedPluginRegistry plugins_of(const std::vector<std::string>& urls) {
  auto plugins = std::make_shared<PluginRegistry>(no_library_entry);
  async::Runtime runtime = async::Runtime::current_thread();
  auto guard = runtime.block_on(plugins->entries().write());
  for (const auto& url : urls) plugins->add_source(**guard, PluginSourceKind::Http, url);
  return plugins;
}

bool has_node(const SharedRegistry& registry, std::string_view id) {
  return (*registry.read())->has_node_type(id);
}

// "remote-test/add": sum = a + b, continuing at "then"; how init and exec are answered is
// the test's.
std::string discovery_reply(std::uint64_t id, const std::string& options) {
  return reply(id,
               R"("discovery_ok":{"options":)" + options +
                   R"(,"nodes":[{"type":"remote-test/add","label":"Add","inputs":[)"
                   R"({"label":"exec","type":"flow"},{"label":"a","type":{"data":"f64"}},)"
                   R"({"label":"b","type":{"data":"f64"}}],"outputs":[)"
                   R"({"label":"then","type":"flow"},{"label":"sum","type":{"data":"f64"}}]}]})");
}

using NodeHandler = std::function<std::vector<Action>(const json& request)>;

std::vector<Action> adder(const json& request) {
  const std::uint64_t id = request_id(request);
  if (request.contains("init")) {
    return {remote_test::send(R"({"id":0,"debug_message":"ready"})"),
            remote_test::send(reply(id, R"("init_ok":{})"))};
  }
  const json& inputs = request["exec"]["inputs"];
  const double sum = inputs[0].get<double>() + inputs[1].get<double>();
  return {remote_test::send(
      reply(id, R"("exec_ok":{"exec_id":0,"outputs":[)" + json(sum).dump() + "]}"))};
}

Server node_server(NodeHandler on_node,
                   std::string options = R"({"init_timeout":0.2,"exec_timeout":0.2})") {
  return Server([on_node = std::move(on_node), options](const std::string&, const json& request) {
    if (request.contains("discovery")) {
      return std::vector<Action>{remote_test::send(discovery_reply(request_id(request), options))};
    }
    return on_node(request);
  });
}

// ---- graphs with one remote node ----

Json sock(const std::string& id, const std::string& type, std::optional<Json> value = {}) {
  Json s = {{"id", id}, {"label", id}, {"valueType", type}};
  if (value) s["value"] = *value;
  return s;
}

// start -> add(a, b) -then-> log("v" <- add.sum)
Json adder_graph(double a, double b) {
  auto node = [](const std::string& id, const std::string& type, Json inputs, Json outputs) {
    return Json{{"NodeAdd",
                 {{"id", id},
                  {"type", type},
                  {"position", {0, 0}},
                  {"inputs", inputs},
                  {"outputs", outputs}}}};
  };
  auto edge = [](const std::string& s, const std::string& sp, const std::string& t,
                 const std::string& tp) {
    return Json{{"ConnectionAdd",
                 {{"source", s}, {"sourceHandle", sp}, {"target", t}, {"targetHandle", tp}}}};
  };
  Json ops = Json::array();
  ops.push_back(node("start", "event/on_start", Json::array(), {sock("exec", "flow")}));
  ops.push_back(node("add", "remote-test/add",
                     {sock("exec", "flow"), sock("a", "f64", Json(a)), sock("b", "f64", Json(b))},
                     {sock("then", "flow"), sock("sum", "f64")}));
  ops.push_back(
      node("log", "debug/log/2", {sock("exec", "flow"), sock("v", "f64")}, {sock("next", "flow")}));
  ops.push_back(edge("start", "exec", "add", "exec"));
  ops.push_back(edge("add", "then", "log", "exec"));
  ops.push_back(edge("add", "sum", "log", "v"));
  return {{"vastrelVersion", "0.6.0"}, {"operations", ops}};
}

Result<er::Graph> build_graph(const Json& document, const SharedRegistry& registry,
                              er::ResourceSet resources = {}) {
  auto canonical = er::canonical_graph_from_json(document);
  if (!canonical) return std::unexpected(canonical.error());
  return er::load_graph(std::move(*canonical), registry, std::move(resources), 0);
}

class Park final : public async::ArcWake {
 public:
  bool wait() {
    std::unique_lock lock(mu_);
    const bool woken = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return woken_; });
    woken_ = false;
    return woken;
  }

 private:
  void on_wake() const override {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_one();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool woken_ = false;
};

// One run from "start": the remote node's exec is awaited, then the flow goes on. Gives
// the run's error, if any.
std::optional<std::string> run_once(er::Graph& graph, er::GraphState& state) {
  auto entry = graph.meta().key_of("start");
  EXPECT_TRUE(entry);
  auto ran = er::Runner::run_entry(graph, state, *entry, {});
  EXPECT_TRUE(ran) << tb::error_fmt(ran.error());
  EXPECT_EQ(state.pending_async.size(), 1u);
  if (state.pending_async.size() != 1) return "no pending exec";
  auto* park = new Park();
  async::Waker waker = park->make_waker();
  std::optional<er::AsyncCompletion> done;
  while (!(done = async::poll_once(state.pending_async[0].future, waker))) {
    if (!park->wait()) break;
  }
  park->release();
  if (!done) return "exec never completed";
  const er::NodeKey node = state.pending_async[0].node;
  state.pending_async.clear();
  // A failed node fails the run that resumes it.
  auto continued = er::Runner::run_event(graph, state, node, std::move(*done));
  if (!continued) return continued.error().message;
  return std::nullopt;
}

std::vector<std::string> texts(er::GraphState& state) {
  std::vector<std::string> out;
  auto log = state.resource_mut<er::DebugLog>();
  if (!log) return out;
  for (const er::DebugMessage& message : (*log)->drain()) {
    if (const auto* text = std::get_if<er::debug_content::Text>(&message.content)) {
      out.push_back(text->text);
    }
  }
  return out;
}

// ---- loading ----

TEST(RemotePlugins, DiscoveredOnceAndRegisteredIntoEveryRegistry) {
  Server server = node_server(adder);
  LogCapture logs;
  SharedPluginRegistry plugins = plugins_of({server.url()});
  SharedRegistry first = fresh_registry();
  SharedRegistry second = fresh_registry();
  load_into(plugins, first);
  load_into(plugins, second);
  EXPECT_TRUE(has_node(first, "remote-test/add"));
  EXPECT_TRUE(has_node(second, "remote-test/add"));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(logs.has("exec_graph_connector::plugins|remote plugin initialized: " + server.url()));
}

TEST(RemotePlugins, FailedSourcesAreLoggedOnceAndRegisterNothing) {
  struct Case {
    std::string name;
    std::function<std::vector<Action>(const json&)> answer;
    std::string error;
  };
  const Case cases[] = {
      {"server error",
       [](const json& r) {
         return std::vector<Action>{remote_test::send(reply(request_id(r), R"("error":"down")"))};
       },
       "down"},
      {"closes in the middle", [](const json&) { return std::vector<Action>{remote_test::drop()}; },
       "connection closed"},
      {"negative time-out",
       [](const json& r) {
         return std::vector<Action>{
             remote_test::send(discovery_reply(request_id(r), R"({"exec_timeout":-1})"))};
       },
       "invalid exec_timeout in discovery reply: -1.0 (must be finite and not negative)"},
  };
  for (const Case& c : cases) {
    Server server([&](const std::string&, const json& request) { return c.answer(request); });
    LogCapture logs;
    SharedPluginRegistry plugins = plugins_of({server.url(), "http://127.0.0.1:9/x"});
    SharedRegistry registry = fresh_registry();
    load_into(plugins, registry);
    load_into(plugins, registry);
    EXPECT_FALSE(has_node(registry, "remote-test/add")) << c.name;
    const std::string line =
        "exec_graph_connector::plugins|failed to load remote plugin from: " + server.url() +
        ", error: " + c.error;
    const std::vector<std::string> lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << c.name;
    EXPECT_TRUE(
        logs.has("failed to load remote plugin from: http://127.0.0.1:9/x, error: URL "
                 "error: URL scheme not supported"));
    EXPECT_EQ(server.connections(), 1) << c.name;
  }
}

TEST(RemotePlugins, DiscoveryWithoutAnswerEndsAtTheDeadline) {
  Server server([](const std::string&, const json&) { return std::vector<Action>{}; });
  LogCapture logs;
  SharedRegistry registry = fresh_registry();
  load_into(plugins_of({server.url()}), registry);
  EXPECT_TRUE(logs.has("failed to load remote plugin from: " + server.url() +
                       ", error: deadline has elapsed"));
  EXPECT_TRUE(remote_test::eventually([&] { return server.close_frames() == 1; }))
      << "the abandoned discovery releases its link";
}

// ---- nodes in graphs ----

TEST(RemoteNodes, InitAndExecCarryThePinsAndTheServerComputes) {
  Server server = node_server(adder);
  SharedRegistry registry = fresh_registry();
  load_into(plugins_of({server.url()}), registry);
  auto graph = build_graph(adder_graph(1.5, 2.0), registry);
  ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
  er::GraphState state(*graph);
  EXPECT_THAT(texts(state), ::testing::ElementsAre("ready"));
  EXPECT_EQ(run_once(*graph, state), std::nullopt);
  EXPECT_THAT(texts(state), ::testing::ElementsAre("3.5"));
  EXPECT_EQ(run_once(*graph, state), std::nullopt);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);  // discovery, init, two execs
  EXPECT_EQ(requests[1], R"({"id":1,"init":{"node_id":"add","node_type":"remote-test/add",)"
                         R"("exec_inputs":[{"label":"exec","exec_id":0}],)"
                         R"("exec_outputs":[{"label":"then","exec_id":0}],)"
                         R"("data_inputs":[{"label":"a","type":"f64","data":1.5},)"
                         R"({"label":"b","type":"f64","data":2.0}],)"
                         R"("data_outputs":[{"label":"sum","type":"f64","data":null}]}})");
  EXPECT_EQ(requests[2], R"({"id":2,"exec":{"exec_id":0,"time":0,"inputs":[1.5,2.0]}})");
  EXPECT_THAT(requests[3], ::testing::StartsWith(R"({"id":3,"exec")"));

  graph = tb::fail("released");
  EXPECT_TRUE(remote_test::eventually([&] { return server.close_frames() == 2; }))
      << "releasing the graph closes the node's link";
}

TEST(RemoteNodes, InitWithoutAnswerFailsTheBuildAtItsTimeOut) {
  Server server = node_server([](const json&) { return std::vector<Action>{}; });
  SharedRegistry registry = fresh_registry();
  load_into(plugins_of({server.url()}), registry);
  LogCapture logs;
  auto graph = build_graph(adder_graph(1, 2), registry);
  ASSERT_FALSE(graph);
  EXPECT_THAT(graph.error().message, HasSubstr("request timed out after 200ms"));
  EXPECT_TRUE(
      logs.has("failed to init remote node " + server.url() + ":\nrequest timed out after 200ms"));
}

TEST(RemoteNodes, ExecFailuresFailTheRunWithTheirTexts) {
  struct Case {
    std::string name;
    std::function<std::vector<Action>(const json&)> exec;
    std::string error;
  };
  const Case cases[] = {
      {"server error",
       [](const json& r) {
         return std::vector<Action>{remote_test::send(reply(request_id(r), R"("error":"boom")"))};
       },
       "boom"},
      {"too few outputs",
       [](const json& r) {
         return std::vector<Action>{
             remote_test::send(reply(request_id(r), R"("exec_ok":{"exec_id":0,"outputs":[]})"))};
       },
       "wrong number of outputs received, expected: 1, got: 0"},
      {"slow past the time-out",
       [](const json& r) {
         return std::vector<Action>{remote_test::pause_ms(600),
                                    remote_test::send(reply(request_id(r), R"("error":"late")"))};
       },
       "request timed out after 200ms"},
      {"garbage", [](const json&) { return std::vector<Action>{remote_test::send("]]]")}; },
       "request timed out after 200ms"},
      {"unknown id",
       [](const json&) {
         return std::vector<Action>{remote_test::send(reply(77, R"("error":"whose?")"))};
       },
       "request timed out after 200ms"},
      {"closes in the middle", [](const json&) { return std::vector<Action>{remote_test::drop()}; },
       "connection closed"},
      {"output of another type",
       [](const json& r) {
         return std::vector<Action>{remote_test::send(
             reply(request_id(r), R"("exec_ok":{"exec_id":0,"outputs":["text"]})"))};
       },
       "invalid type"},
      {"flow out of range",
       [](const json& r) {
         return std::vector<Action>{
             remote_test::send(reply(request_id(r), R"("exec_ok":{"exec_id":5,"outputs":[1.0]})"))};
       },
       "invalid outflow index"},
  };
  for (const Case& c : cases) {
    Server server = node_server([&](const json& r) {
      if (r.contains("init"))
        return std::vector<Action>{remote_test::send(reply(request_id(r), R"("init_ok":{})"))};
      return c.exec(r);
    });
    SharedRegistry registry = fresh_registry();
    load_into(plugins_of({server.url()}), registry);
    auto graph = build_graph(adder_graph(1, 2), registry);
    ASSERT_TRUE(graph) << c.name << ": " << tb::error_fmt(graph.error());
    er::GraphState state(*graph);
    std::optional<std::string> error = run_once(*graph, state);
    ASSERT_TRUE(error) << c.name;
    EXPECT_THAT(*error, HasSubstr(c.error)) << c.name;
  }
}

TEST(RemoteNodes, AfterTheServerLeftLaterRunsFailAtOnce) {
  Server server = node_server([](const json& r) {
    if (r.contains("init"))
      return std::vector<Action>{remote_test::send(reply(request_id(r), R"("init_ok":{})"))};
    return std::vector<Action>{remote_test::drop()};
  });
  SharedRegistry registry = fresh_registry();
  load_into(plugins_of({server.url()}), registry);
  auto graph = build_graph(adder_graph(1, 2), registry);
  ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
  er::GraphState state(*graph);
  EXPECT_EQ(run_once(*graph, state), "connection closed");
  EXPECT_EQ(run_once(*graph, state), "channel closed");
}

}  // namespace
}  // namespace exec_graph_connector::plugins
