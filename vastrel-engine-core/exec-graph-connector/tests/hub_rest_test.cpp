// The hub's REST client and records against a loopback hub, and the opening of a hub
// project through it.

#include <gtest/gtest.h>

#include "exec_graph_connector/hub.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "hub_test_support.hpp"

namespace exec_graph_connector {
namespace {

namespace async = exec_graph_runner::async;
using hub_test::Answer;
using hub_test::LoopbackHttp;
using namespace std::chrono_literals;

// A graph document with the given operations.
std::string graph(const std::string& operations = "") {
  return R"({"vastrelVersion":"0.6.0","operations":[)" + operations + "]}";
}
std::string node_op(const std::string& id, const std::string& type,
                    const std::string& inputs = "") {
  return R"({"NodeAdd":{"id":")" + id + R"(","type":")" + type +
         R"(","position":[0,0],"inputs":[)" + inputs + R"(],"outputs":[]}})";
}
// A task node naming a task graph, and a node with a pin of a custom data type.
std::string task_op(const std::string& id, const std::string& task) {
  return node_op(id, "flow/task",
                 R"({"id":"f","label":"flow","valueType":"flow"},)"
                 R"({"id":"k","label":"task","valueType":"task","value":")" +
                     task + R"("})");
}
std::string typed_op(const std::string& id, std::uint32_t type_number) {
  return node_op(
      id, "debug/print",
      R"({"id":"v","label":"v","valueType":"type)" + std::to_string(type_number) + R"("})");
}
std::string graph_body(const std::string& content) {
  return R"({"data":{"Graph":{"data":{"content":)" + content + "}}}}";
}
std::string history_body(const std::vector<std::uint64_t>& ids) {
  std::string items;
  for (std::uint64_t id : ids) {
    if (!items.empty()) items += ",";
    items += R"({"Graph":{"graph_id":)" + std::to_string(id) + R"(,"name":"x"}})";
  }
  return R"({"assets":[)" + items + "]}";
}
std::string project_body(std::uint64_t active, const std::string& token = "live-token") {
  return R"({"feedback_token":")" + token + R"(","data":{"Project":{"active_graph":)" +
         std::to_string(active) + R"(,"name":"p"}}})";
}

class HubRest : public ::testing::Test {
 protected:
  template <class F>
  auto run(F future) {
    auto out = runtime_.block_on(std::move(future));
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  HubRequestContext context(http::HttpSettings settings = {}) {
    return {*http::new_hub_http_client(settings), hub_.base_url(), "tok-123"};
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : hub_.seen()) out.push_back(request.target);
    return out;
  }

  async::Runtime runtime_ = async::Runtime::multi_thread(2);
  LoopbackHttp hub_;
};

TEST(HubRecords, BodiesDecodeOrAreRefused) {
  struct Case {
    const char* body;
    bool project, history, graph, types;
  };
  const std::vector<Case> cases = {
      {R"({"assets":[]})", false, true, false, true},
      {R"({"feedback_token":"t","data":{"Project":{"active_graph":3}}})", true, false, false,
       false},
      {R"(["t",[[3]]])", true, false, false, false},
      {R"({"feedback_token":"t","data":{"Project":{"active_graph":3}},"x":[1,{"y":2}]})", true,
       false, false, false},
      {R"({"data":{"Project":{"active_graph":3}}})", false, false, false, false},
      {R"({"feedback_token":"t","data":{"Project":{"active_graph":3}},"data":{}})", false, false,
       false, false},
      {R"({"feedback_token":"t","data":{"Project":{"active_graph":-1}}})", false, false, false,
       false},
      {R"({"assets":[{"Graph":{"graph_id":1.5}}]})", false, false, false, false},
      {R"({"assets":[{"Graph":{"graph_id":"1"}}]})", false, false, false, false},
      {R"({"assets":[{"Graph":{"graph_id":1e3}}]})", false, false, false, false},
      {R"({"assets":[{"Graph":{"graph_id":2,"other":null}}]})", false, true, false, false},
      {R"({"assets":[{"DataType":{"id":4294967296,"fields":{}}}]})", false, false, false, false},
      {R"({"assets":[{"DataType":{"id":12,"fields":{"a":1}}}]})", false, false, false, false},
      {R"({"assets":[{"DataType":{"id":12,"fields":{"b":"f64","a":"string"}}}]})", false, false,
       false, true},
      {R"({"data":{"Graph":{"data":{"content":5,"x":1}}}})", false, false, true, false},
      {R"({"assets":[]} x)", false, false, false, false},
      {R"({"assets":[]}   )", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decode_project_body(c.body).has_value(), c.project);
    EXPECT_EQ(decode_graph_history_body(c.body).has_value(), c.history);
    EXPECT_EQ(decode_graph_body(c.body).has_value(), c.graph);
    EXPECT_EQ(decode_types_body(c.body).has_value(), c.types);
  }
  auto refused = decode_project_body("{");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "error decoding response body");
  std::string deep = R"({"assets":[]})";
  for (int i = 0; i < 130; ++i) deep = "[" + deep + "]";
  EXPECT_FALSE(decode_graph_history_body(R"({"x":)" + deep + R"(,"assets":[]})").has_value());
}

TEST_F(HubRest, ProjectRequestCarriesTokenAndUserAgent) {
  hub_.set("/api/projects/42", {200, project_body(7)});
  auto project = run(fetch_project(context(), 42));
  ASSERT_TRUE(project.has_value()) << project.error().message;
  EXPECT_EQ(project->feedback_token, "live-token");
  EXPECT_EQ(project->data.project.active_graph, 7u);
  ASSERT_EQ(hub_.seen().size(), 1u);
  EXPECT_EQ(hub_.seen()[0].method, "GET");
  EXPECT_EQ(hub_.seen()[0].authorization, "Bearer tok-123");
  EXPECT_EQ(hub_.seen()[0].user_agent, "VastrelAI/v0.11.1");
}

TEST_F(HubRest, FailuresNameTheRequestAndNeverTheToken) {
  const std::string url = hub_.base_url() + "/api/projects/1";
  struct Case {
    Answer answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{401, R"({"error":"no"})"}, url + "\n401 Unauthorized"},
      {{404, ""}, url + "\n404 Not Found"},
      {{500, "the hub broke"}, url + "\n500 Internal Server Error"},
      {{599, ""}, url + "\n599 <unknown status code>"},
      {{200, "{not json"}, "error decoding response body"},
      {{200, R"({"feedback_token":"t"})"}, "error decoding response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    hub_.set("/api/projects/1", c.answer);
    auto project = run(fetch_project(context(), 1));
    ASSERT_FALSE(project.has_value());
    EXPECT_EQ(project.error().message, c.expected);
    EXPECT_EQ(project.error().message.find("tok-123"), std::string::npos);
  }
}

TEST_F(HubRest, RequestsAreBoundedInTimeAndSize) {
  http::HttpSettings settings;
  settings.connect_timeout = 1000ms;
  settings.stall_timeout = 1000ms;
  settings.max_body_bytes = 1024;
  const std::string big = R"({"assets":[)" + std::string(2000, ' ') + "]}";

  hub_.set("/api/projects/1", {200, "", true});
  auto silent = run(fetch_project(context(settings), 1));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().message, hub_.base_url() + "/api/projects/1\nrequest timed out");

  hub_.set("/api/types/data/custom", {200, big});
  auto stated = run(fetch_custom_types(context(settings)));
  ASSERT_FALSE(stated.has_value());
  EXPECT_EQ(stated.error().message,
            hub_.base_url() + "/api/types/data/custom\nresponse body exceeds 1024 bytes");

  hub_.set("/api/types/data/custom", {200, big, false, true});
  auto streamed = run(fetch_custom_types(context(settings)));
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().message, stated.error().message);

  // Nothing listens: a transport failure names the request.
  HubRequestContext closed{*http::new_hub_http_client(settings), "http://127.0.0.1:1", "tok"};
  auto refused = run(fetch_project(closed, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("http://127.0.0.1:1/api/projects/1\n"))
      << refused.error().message;
}

TEST_F(HubRest, GraphFetchUsesTheLatestVersion) {
  hub_.set("/api/graphs/history/12", {200, history_body({3, 9, 5})});
  hub_.set("/api/graphs/9", {200, graph_body(graph(node_op("s", "event/on_start")))});
  auto fetched = run(fetch_graph(context(), "12", false));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(fetched->id, "12");
  EXPECT_EQ(targets(), (std::vector<std::string>{"/api/graphs/history/12", "/api/graphs/9"}));

  hub_.set("/api/graphs/history/main", {200, history_body({})});
  hub_.set("/api/graphs/main", {200, graph_body(graph())});
  ASSERT_TRUE(run(fetch_graph(context(), "main", false)).has_value());

  hub_.set("/api/graphs/history/gone", {404, ""});
  auto gone = run(fetch_graph(context(), "gone", false));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, hub_.base_url() + "/api/graphs/history/gone\n404 Not Found");
  EXPECT_EQ(targets().back(), "/api/graphs/history/gone");
}

TEST_F(HubRest, CustomNodeFetchNamesItsNodeType) {
  const std::string content =
      R"({"vastrelVersion":"0.6.0","metadata":{"type":"x","category":"y","label":"z",)"
      R"("helpText":"h"},"operations":[]})";
  hub_.set("/api/nodes/7", {200, graph_body(content)});
  auto fetched = run(fetch_graph(context(), "7", true));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(targets(), std::vector<std::string>{"/api/nodes/7"});
  ASSERT_TRUE(fetched->document.document.metadata.has_value());
  EXPECT_EQ(fetched->document.document.metadata->type, "custom/7");
  EXPECT_EQ(fetched->document.document.metadata->category, "Unsorted");
  EXPECT_EQ(fetched->document.document.metadata->label, "Custom Node");
  EXPECT_EQ(fetched->document.document.metadata->help_text, "");

  for (const char* content_value : {"[]", "\"g\"", "1", "true", "null"}) {
    SCOPED_TRACE(content_value);
    hub_.set("/api/nodes/8", {200, graph_body(content_value)});
    auto refused = run(fetch_graph(context(), "8", true));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invalid graph, expected object");
  }
}

TEST_F(HubRest, BadIdentifiersAndTokensSendNothing) {
  auto spaced = run(fetch_graph(context(), "a b", false));
  ASSERT_FALSE(spaced.has_value());
  auto climbing = run(fetch_graph(context(), "../projects/1", true));
  ASSERT_FALSE(climbing.has_value());
  EXPECT_EQ(climbing.error().message, "invalid graph id `../projects/1`");
  HubRequestContext bad_token = context();
  bad_token.token = "tok\nX-Evil: 1";
  auto refused = run(fetch_project(bad_token, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid header value");
  EXPECT_TRUE(hub_.seen().empty());
}

TEST_F(HubRest, CustomTypesKeepTheirFieldOrder) {
  hub_.set("/api/types/data/custom",
           {200, R"({"assets":[{"DataType":{"id":12,"fields":{"b":"f64","a":"string"}}}]})"});
  auto types = run(fetch_custom_types(context()));
  ASSERT_TRUE(types.has_value()) << types.error().message;
  ASSERT_EQ(types->size(), 1u);
  EXPECT_EQ((*types)[0].name, "type12");
  EXPECT_EQ((*types)[0].number, 12u);
  EXPECT_EQ((*types)[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"b", "f64"}, {"a", "string"}}));
  hub_.set("/api/types/data/custom", {200, R"({"assets":[]})"});
  auto none = run(fetch_custom_types(context()));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

class HubProject : public HubRest {
 protected:
  void serve_graph(const std::string& id, const std::string& content) {
    hub_.set("/api/graphs/history/" + id, {200, history_body({})});
    hub_.set("/api/graphs/" + id, {200, graph_body(content)});
  }
  HubReference reference(std::optional<std::string> override_id = std::nullopt) {
    return HubReference{hub_.base_url(), "5", "tok-123", std::move(override_id)};
  }
};

TEST_F(HubProject, OpensEveryReferencedGraphOnceWithTheTypesItUses) {
  hub_.set("/api/projects/5", {200, project_body(100)});
  serve_graph("100", graph(task_op("t1", "helper") + "," + node_op("c", "custom/7") + "," +
                           typed_op("p", 12)));
  serve_graph("helper", graph(node_op("c", "custom/7") + "," + task_op("t", "helper")));
  hub_.set("/api/nodes/7", {200, graph_body(graph(typed_op("p", 12)))});
  hub_.set("/api/types/data/custom",
           {200, R"({"assets":[{"DataType":{"id":12,"fields":{"x":"f64"}}},)"
                 R"({"DataType":{"id":13,"fields":{"y":"f64"}}}]})"});
  auto project = run(open_hub_project(reference(), {}));
  ASSERT_TRUE(project.has_value()) << project.error().message;
  EXPECT_EQ(project->main_graph_id, "100");
  EXPECT_EQ(project->project_id, 5u);
  ASSERT_TRUE(project->hub.has_value());
  EXPECT_EQ(project->hub->base_url, hub_.base_url());
  EXPECT_EQ(project->hub->token, "live-token");
  std::vector<std::string> ids;
  for (const auto& [id, document] : project->graphs) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"100", "7", "helper"}));
  ASSERT_EQ(project->custom_types.size(), 1u);
  EXPECT_EQ(project->custom_types.at(12).name, "type12");
  std::vector<std::string> seen = targets();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/api/nodes/7"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/api/types/data/custom"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/api/graphs/helper"), 1);
}

TEST_F(HubProject, OverrideAndFailures) {
  hub_.set("/api/projects/5", {200, project_body(100, "")});
  serve_graph("chosen", graph());
  auto chosen = run(open_hub_project(reference("chosen"), {}));
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
  EXPECT_EQ(chosen->main_graph_id, "chosen");
  EXPECT_EQ(chosen->hub->token, "");
  EXPECT_TRUE(chosen->custom_types.empty());
  for (const std::string& target : targets()) EXPECT_NE(target, "/api/types/data/custom");

  // A referenced graph that fails fails the whole opening.
  serve_graph("100", graph(task_op("t", "missing")));
  hub_.set("/api/graphs/history/missing", {500, "boom"});
  auto broken = run(open_hub_project(reference(), {}));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message,
            hub_.base_url() + "/api/graphs/history/missing\n500 Internal Server Error");

  HubReference bad_number = reference();
  bad_number.project_id = "99999999999999999999";
  auto invalid = run(open_hub_project(bad_number, {}));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message, "invalid project id");

  hub_.set("/api/projects/5", {401, ""});
  auto refused = run(open_hub_project(reference(), {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, hub_.base_url() + "/api/projects/5\n401 Unauthorized");
}

}  // namespace
}  // namespace exec_graph_connector
