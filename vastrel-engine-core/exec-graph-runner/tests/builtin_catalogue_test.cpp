// The built-in nodes in the default registry: variables, JSON round trip, conversion and
// selection in one graph.

#include <gtest/gtest.h>

#include "exec_graph_runner/catalogue/catalogue.hpp"
#include "graph_test_support.hpp"

namespace exec_graph_runner {
namespace {

namespace tb = exec_graph_toolbox;
using graph_testing::Doc;
using graph_testing::sock;

Doc& log2(Doc& doc, std::string id, std::string type) {
  return doc.node(std::move(id), "debug/log/2",
                  {sock("exec", "flow"), sock("Log", std::move(type))}, {sock("next", "flow")});
}

TEST(BuiltinCatalogue, VariablesJsonConversionAndSelectInTheDefaultRegistry) {
  Result<SharedRegistry> registry = catalogue::default_shared_registry();
  ASSERT_TRUE(registry) << tb::error_fmt(registry.error());
  Doc doc;
  doc.node("start", "event/on_start", {}, {sock("exec", "flow")});
  doc.node(
      "set", "variable/set/2",
      {sock("exec", "flow"), sock("Name", "var_name", Json("x")), sock("Value", "f64", Json(2.5))},
      {sock("next", "flow")});
  doc.node("get", "variable/get/2", {sock("Name", "var_name", Json("x"))}, {sock("Value", "f64")});
  doc.node("encode", "json/encode", {sock("data", "f64")}, {sock("json", "json")});
  doc.node("decode", "json/decode", {sock("json", "json")}, {sock("data", "f64")});
  doc.node("convert", "convert/any/2", {sock("In", "u8", Json(200))}, {sock("Out", "f64")});
  doc.node("pick", "select/by_index",
           {sock("Index", "i64", Json(1)), sock("o0", "string", Json("a")),
            sock("o1", "string", Json("b"))},
           {sock("Result", "string")});
  log2(doc, "log_json", "json");
  log2(doc, "log_back", "f64");
  log2(doc, "log_convert", "f64");
  log2(doc, "log_pick", "string");
  doc.edge("start", "exec", "set", "exec")
      .edge("set", "next", "log_json", "exec")
      .edge("log_json", "next", "log_back", "exec")
      .edge("log_back", "next", "log_convert", "exec")
      .edge("log_convert", "next", "log_pick", "exec")
      .edge("get", "Value", "encode", "data")
      .edge("encode", "json", "log_json", "Log")
      .edge("encode", "json", "decode", "json")
      .edge("decode", "data", "log_back", "Log")
      .edge("convert", "Out", "log_convert", "Log")
      .edge("pick", "Result", "log_pick", "Log");
  auto graph = load_graph(std::move(doc.graph), *registry, ResourceSet(), 0);
  ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
  GraphState state(*graph);
  auto ran = Runner::run_entry(*graph, state, graph_testing::key_of(*graph, "start"), {});
  ASSERT_TRUE(ran) << tb::error_fmt(ran.error());
  std::vector<std::string> texts;
  for (const DebugMessage& m : graph_testing::drain_log(state)) {
    const auto* text = std::get_if<debug_content::Text>(&m.content);
    ASSERT_NE(text, nullptr);
    texts.push_back((text->level ? "!" : "") + text->text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"JsonValue(Number(2.5))", "2.5", "200.0", "\"b\""}));
}

}  // namespace
}  // namespace exec_graph_runner
