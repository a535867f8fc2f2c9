// Graph loading: pin resolution, edge checks, the macro refusal and macro expansion with
// its depth, count and size limits.

#include <gtest/gtest.h>

#include "graph_test_support.hpp"

namespace exec_graph_runner::graph_testing {
namespace {

using Json = nlohmann::ordered_json;

// A macro whose body logs its input x and then runs `inner` instances of `inner_type`
// one after the other.
tb::CanonicalGraph make_macro(const std::string& name, int inner = 0,
                              const std::string& inner_type = "") {
  Doc body;
  body.graph.document.metadata = g6::GraphMetadata{name, "Graph/Macro", name, "", std::nullopt};
  body.node("entry", "macro/entry", {}, {sock("exec", "flow"), sock("x", "f64")});
  body.node("exit", "macro/exit", {sock("then", "flow")}, {});
  body.node("log", "test/log", {sock("exec", "flow"), sock("v", "f64")}, {sock("next", "flow")});
  body.edge("entry", "exec", "log", "exec").edge("entry", "x", "log", "v");
  std::string last = "log";
  for (int i = 0; i < inner; ++i) {
    std::string id = "k" + std::to_string(i);
    body.node(id, inner_type, {sock("exec", "flow"), sock("x", "f64")}, {sock("then", "flow")});
    body.edge(last, last == "log" ? "next" : "then", id, "exec").edge("entry", "x", id, "x");
    last = id;
  }
  body.edge(last, last == "log" ? "next" : "then", "exit", "then");
  return std::move(body.graph);
}

void register_macro(Fixture& fx, tb::CanonicalGraph macro) {
  auto writer = fx.registry.write();
  ASSERT_TRUE(writer);
  if ((*writer)->category_count() == 0) {
    (*writer)->register_core_categories();
    (*writer)->register_unsorted_category();
  }
  auto registered = (*writer)->register_macro(std::move(macro));
  ASSERT_TRUE(registered) << tb::error_fmt(registered.error());
}

Doc macro_use(const std::string& type, double x) {
  Doc doc;
  doc.node("start", "event/on_start", {}, {sock("exec", "flow")});
  doc.node("m", type, {sock("exec", "flow"), sock("x", "f64", Json(x))}, {sock("then", "flow")});
  doc.edge("start", "exec", "m", "exec");
  return doc;
}

TEST(GraphLoading, ExpandsNestedMacrosUnderTheirInstanceNames) {
  Fixture fx = make_fixture();
  register_macro(fx, make_macro("m/leaf"));
  register_macro(fx, make_macro("m/outer", 1, "m/leaf"));
  Result<Graph> graph = load(fx, macro_use("m/outer", 4));
  ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
  EXPECT_TRUE(graph->meta().key_of("m::log").has_value());
  EXPECT_TRUE(graph->meta().key_of("m::k0::log").has_value());
  GraphState state(*graph);
  ASSERT_TRUE(Runner::run_entry(*graph, state, key_of(*graph, "start"), {}));
  std::vector<DebugMessage> log = drain_log(state);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].node, key_of(*graph, "m::log"));
  EXPECT_EQ(log[1].node, key_of(*graph, "m::k0::log"));
  EXPECT_EQ(log[1].content, (DebugContent{debug_content::Text{"4", 0}}));
}

TEST(GraphLoading, MacroLimits) {
  Fixture fx = make_fixture();
  register_macro(fx, make_macro("m/self", 1, "m/self"));
  register_macro(fx, make_macro("m/double", 2, "m/double"));
  auto deep = load(fx, macro_use("m/self", 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), Error("macro expansion depth limit reached"));
  auto wide = load(fx, macro_use("m/double", 1));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), Error("macro expansion count limit reached"));
}

TEST(GraphLoading, MacroGraphSizeLimit) {
  Fixture fx = make_fixture();
  // A body of 60 nodes with two instances of itself doubles at every level.
  Doc body;
  body.graph.document.metadata = g6::GraphMetadata{"m/big", "Graph/Macro", "big", "", std::nullopt};
  body.node("entry", "macro/entry", {}, {sock("exec", "flow"), sock("x", "f64")});
  body.node("exit", "macro/exit", {sock("then", "flow")}, {});
  for (int i = 0; i < 60; ++i) {
    body.node("n" + std::to_string(i), "test/add", {sock("a", "f64"), sock("b", "f64")},
              {sock("sum", "f64")});
  }
  for (int i = 0; i < 2; ++i) {
    body.node("k" + std::to_string(i), "m/big", {sock("exec", "flow"), sock("x", "f64")},
              {sock("then", "flow")});
  }
  register_macro(fx, std::move(body.graph));
  auto builder = load_graph_builder(std::move(macro_use("m/big", 1).graph), fx.registry,
                                    LoadLimits{64, 2048, 1000});
  ASSERT_FALSE(builder);
  EXPECT_EQ(builder.error(), Error("graph exceeds the limit of 1000 nodes"));
  EXPECT_EQ(kGraphNodeLimit, 1'000'000u);
}

TEST(GraphLoading, RefusesUnknownTypesBadEdgesAndMacroDocuments) {
  Fixture fx = make_fixture();
  {
    Doc doc;
    doc.node("n", "test/log", {sock("exec", "flow"), sock("v", "nosuch")}, {sock("next", "flow")});
    auto graph = load(fx, std::move(doc));
    ASSERT_FALSE(graph);
    EXPECT_EQ(graph.error(), Error("unknown type: nosuch", tb::split_path_with("n", "v", true)));
  }
  {
    Doc doc;
    doc.node("n", "no/type", {}, {});
    auto graph = load(fx, std::move(doc));
    ASSERT_FALSE(graph);
    EXPECT_EQ(graph.error(), Error("unknown node type: no/type", tb::split_path("n")));
  }
  {
    Doc doc;
    doc.node("e", "macro/entry", {}, {});
    auto graph = load(fx, std::move(doc));
    ASSERT_FALSE(graph);
    EXPECT_EQ(graph.error(), Error("cannot load macro as graph"));
  }
  {
    // An edge set on a linked input replaces its constant.
    Doc doc;
    doc.node("start", "event/on_start", {}, {sock("exec", "flow")});
    doc.node("add", "test/add", {sock("a", "f64", Json(1.0)), sock("b", "f64", Json(1.0))},
             {sock("sum", "f64")});
    doc.node("log", "test/log", {sock("exec", "flow"), sock("v", "f64", Json(100.0))},
             {sock("next", "flow")});
    doc.edge("start", "exec", "log", "exec").edge("add", "sum", "log", "v");
    auto graph = load(fx, std::move(doc));
    ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
    GraphState state(*graph);
    ASSERT_TRUE(Runner::run_entry(*graph, state, key_of(*graph, "start"), {}));
    auto log = drain_log(state);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].content, (DebugContent{debug_content::Text{"2", 0}}));
  }
}

TEST(GraphLoading, AsyncLoadAndDocumentText) {
  Fixture fx = make_fixture();
  auto canonical = canonical_graph_from_text(
      R"({"vastrelVersion":"0.6.0","operations":[{"NodeAdd":{"id":"start",)"
      R"("type":"event/on_start","position":[0.0,0.0],"inputs":[],"outputs":[{"id":"exec",)"
      R"("label":"exec","valueType":"flow"}]}}]})");
  ASSERT_TRUE(canonical) << tb::error_fmt(canonical.error());
  auto future = build_for_agent(std::move(*canonical), fx.registry, ResourceSet());
  auto polled = async::poll_once(future);
  ASSERT_TRUE(polled.has_value());
  ASSERT_TRUE(*polled) << tb::error_fmt(polled->error());
  EXPECT_EQ((*polled)->channel_key(), kMainGraphChannelKey);
  EXPECT_EQ((*polled)->entry_nodes().size(), 1u);
}

}  // namespace
}  // namespace exec_graph_runner::graph_testing
