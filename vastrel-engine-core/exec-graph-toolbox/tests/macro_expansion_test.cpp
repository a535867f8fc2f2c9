#include "exec_graph_toolbox/macro_expansion.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "exec_graph_toolbox/graph_queries.hpp"
#include "graph_test_helpers.hpp"

namespace exec_graph_toolbox {
namespace {

using namespace testing_helpers;
namespace op = g6::op;
namespace spec6 = versions::node_spec_v0_6_0;

std::vector<ConnectionEntry> sorted_connections(const CanonicalGraph& g) {
  auto list = list_connections(g);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return std::tie(a.source, a.source_pin, a.target, a.target_pin) <
           std::tie(b.source, b.source_pin, b.target, b.target_pin);
  });
  return list;
}

std::optional<Json> input_value(const CanonicalGraph& g, std::string_view node_id,
                                std::string_view pin) {
  const auto* n = find_node(g, node_id);
  if (!n) {
    ADD_FAILURE() << "no node " << node_id;
    return std::nullopt;
  }
  return find_pin(n->inputs, pin)->value;
}

// result = a + b, stored into the local variable "count" and read back.
std::vector<g6::Operation> add_twice_operations() {
  return {
      add(node("entry", "macro/entry", {},
               {sock("flow", "flow"), sock("a", "wildcard/0"), sock("b", "wildcard/0")})),
      add(node("adder", "math/add", {sock("x", "wildcard/0"), sock("y", "wildcard/0")},
               {sock("sum", "wildcard/0")}, {4.0, 5.0})),
      add(node("setvar", "variable/set/local",
               {sock("flow", "flow"), sock("name", "string", Json("count")),
                sock("value", "wildcard/0")},
               {sock("next", "flow")})),
      add(node("getvar", "variable/get/local", {sock("name", "string", Json("count"))},
               {sock("value", "wildcard/0")})),
      add(node("exit", "macro/exit", {sock("flow", "flow"), sock("result", "wildcard/0")}, {})),
      connect(edge("entry", "flow", "setvar", "flow")),
      connect(edge("entry", "a", "adder", "x")),
      connect(edge("entry", "b", "adder", "y")),
      connect(edge("adder", "sum", "setvar", "value")),
      connect(edge("setvar", "next", "exit", "flow")),
      connect(edge("getvar", "value", "exit", "result")),
  };
}

CanonicalGraph build(std::vector<g6::Operation> operations,
                     std::optional<g6::GraphMetadata> metadata = std::nullopt) {
  g6::JsonGraph document;
  document.metadata = std::move(metadata);
  document.operations = std::move(operations);
  auto graph = graph_from_operations(std::move(document));
  if (!graph) {
    ADD_FAILURE() << error_fmt(graph.error());
    return CanonicalGraph{};
  }
  return std::move(*graph);
}

class MacroExpansion : public ::testing::Test {
 protected:
  void SetUp() override {
    f64 = *registry_declare_type(types, "f64");
    i64 = *registry_declare_type(types, "i64");
    registry_declare_type(types, "string");
    macro = build(add_twice_operations(),
                  g6::GraphMetadata{"test/add_twice", "Math", "Add twice", "adds", std::nullopt});
    auto spec = macro_node_spec(macro);
    ASSERT_TRUE(spec);
    auto sig = signature_from_node_spec(*spec, types);
    ASSERT_TRUE(sig);
    signature = *sig;
  }

  static g6::Node instance(std::string id, std::optional<Json> x, std::optional<Json> y,
                           std::string type = "f64") {
    return node(std::move(id), "test/add_twice",
                {sock("in", "flow"), sock("x", type, std::move(x)), sock("y", type, std::move(y))},
                {sock("out", "flow"), sock("res", type)});
  }

  ToolboxRegistry types;
  ScalarDataTypeIdx f64 = 0, i64 = 0;
  CanonicalGraph macro;
  Signature signature;
};

TEST_F(MacroExpansion, NodeSpecFromTunnels) {
  auto spec = macro_node_spec(macro);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->node_type, "test/add_twice");
  EXPECT_EQ(spec->category, "Math");
  EXPECT_EQ(spec->label, "Add twice");
  EXPECT_EQ(spec->description, "adds");
  EXPECT_EQ(spec->theme, spec6::Color::Purple);
  EXPECT_TRUE(spec->traits.empty());
  EXPECT_TRUE(spec->agent_types.empty());
  EXPECT_FALSE(spec->deprecated);
  ASSERT_EQ(spec->inputs.size(), 3u);
  ASSERT_EQ(spec->outputs.size(), 2u);
  EXPECT_EQ(spec->inputs[0].pin_type, spec6::PinType(spec6::pin_type::Flow{}));
  EXPECT_EQ(spec->inputs[1].pin_type, spec6::PinType(spec6::pin_type::Wildcard{0}));
  EXPECT_EQ(spec->inputs[1].label, "a");
  EXPECT_EQ(spec->outputs[1].label, "result");
  EXPECT_EQ(signature.inputs.size(), 3u);
  EXPECT_EQ(signature.outputs[1].type, SignaturePinType(SigWildcard{0}));
}

TEST_F(MacroExpansion, NodeSpecPinsAndMetadata) {
  g6::Socket described = sock("count", "array<integer>");
  described.description = "how many";
  auto graph = build(
      {add(node("in", "macro/entry", {sock("ignored", "f64")},
                {sock("flow", "flow"), described, sock("k", "i64")})),
       add(node("fn", "function/entry", {}, {sock("z", "f64")})),
       add(node("out", "macro/exit", {sock("f1", "flow"), sock("f2", "flow"), sock("r", "i64")},
                {sock("ignored", "f64")}))},
      g6::GraphMetadata{"m/x", "Cat", "X", "", "use y"});
  auto spec = macro_node_spec(graph);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->deprecated, "use y");
  EXPECT_EQ(spec->description, "");
  ASSERT_EQ(spec->inputs.size(), 3u);
  ASSERT_EQ(spec->outputs.size(), 3u);
  spec6::PinSpec expected;
  expected.label = "count";
  expected.description = "how many";
  expected.pin_type = spec6::pin_type::Data{"i64"};
  expected.container = PinContainer::Array;
  EXPECT_EQ(spec->inputs[1], expected);
  EXPECT_EQ(spec->outputs[1].pin_type, spec6::PinType(spec6::pin_type::Flow{}));
  EXPECT_EQ(spec->outputs[2].pin_type, spec6::PinType(spec6::pin_type::Data{"i64"}));

  auto bare = macro_node_spec(
      build({add(node("in", "macro/entry", {}, {})), add(node("out", "macro/exit", {}, {}))}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->node_type, "");
  EXPECT_EQ(bare->description, "");
}

TEST_F(MacroExpansion, TunnelCountsMustBeOneEach) {
  const std::vector<std::vector<g6::Operation>> graphs = {
      {},
      {add(node("in", "macro/entry", {}, {}))},
      {add(node("in", "macro/entry", {}, {})), add(node("o1", "macro/exit", {}, {})),
       add(node("o2", "macro/exit", {}, {}))},
      {add(node("in", "function/entry", {}, {})), add(node("o", "function/return", {}, {}))},
  };
  for (const auto& operations : graphs) {
    auto spec = macro_node_spec(build(operations));
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().message, "invalid number of entry/exit tunnels");
    EXPECT_TRUE(spec.error().backtrace.empty());
  }
}

TEST_F(MacroExpansion, TwoInstancesGetPrefixedIdsAndOwnVariables) {
  CanonicalGraph host = build({
      add(node("start", "t", {}, {sock("go", "flow"), sock("v", "f64")})),
      add(instance("a", std::nullopt, Json(2.0))),
      add(instance("b", Json(1.0), Json(3.0))),
      add(node("sink", "t", {sock("r1", "f64"), sock("r2", "f64")}, {})),
      connect(edge("start", "go", "a", "in")),
      connect(edge("start", "v", "a", "x")),
      connect(edge("a", "out", "b", "in")),
      connect(edge("a", "res", "sink", "r1")),
      connect(edge("b", "res", "sink", "r2")),
  });
  ASSERT_TRUE(expand_macro_node(host, "a", types, signature, macro));
  ASSERT_TRUE(expand_macro_node(host, "b", types, signature, macro));

  EXPECT_EQ(find_node(host, "a"), nullptr);
  EXPECT_EQ(find_node(host, "b"), nullptr);
  for (const char* prefix : {"a", "b"}) {
    std::string p = std::string(prefix) + "::";
    for (const char* inner : {"adder", "setvar", "getvar"}) {
      EXPECT_NE(find_node(host, p + inner), nullptr) << p + inner;
    }
    EXPECT_EQ(find_node(host, p + "entry"), nullptr);
    EXPECT_EQ(find_node(host, p + "exit"), nullptr);
    EXPECT_EQ(input_value(host, p + "setvar", "name"), Json(p + "count"));
    EXPECT_EQ(input_value(host, p + "getvar", "name"), Json(p + "count"));
    // Bound wildcards now carry the instance's data type.
    EXPECT_EQ(data_type_name(find_node(host, p + "adder")->outputs[0].type), "f64");
    EXPECT_EQ(find_node(host, p + "adder")->position.x, 4.0);
  }
  // Constants of unconnected instance inputs reach the inner pins; a connected
  // input without constant clears the inner constant.
  EXPECT_EQ(input_value(host, "a::adder", "x"), std::nullopt);
  EXPECT_EQ(input_value(host, "a::adder", "y"), Json(2.0));
  EXPECT_EQ(input_value(host, "b::adder", "x"), Json(1.0));
  EXPECT_EQ(input_value(host, "b::adder", "y"), Json(3.0));

  EXPECT_EQ(sorted_connections(host), (std::vector<ConnectionEntry>{
                                          {"a::adder", "sum", "a::setvar", "value"},
                                          {"a::getvar", "value", "sink", "r1"},
                                          {"a::setvar", "next", "b::setvar", "flow"},
                                          {"b::adder", "sum", "b::setvar", "value"},
                                          {"b::getvar", "value", "sink", "r2"},
                                          {"start", "go", "a::setvar", "flow"},
                                          {"start", "v", "a::adder", "x"},
                                      }));
}

TEST_F(MacroExpansion, OneOutsideSourceFeedsEveryWiredInnerPin) {
  auto operations = add_twice_operations();
  operations.push_back(add(node("extra", "t", {sock("p", "wildcard/0")}, {})));
  operations.push_back(connect(edge("entry", "a", "extra", "p")));
  CanonicalGraph wide = build(operations, g6::GraphMetadata{"test/add_twice", "", "", "", {}});
  CanonicalGraph host = build({
      add(node("src", "t", {}, {sock("v", "f64")})),
      add(instance("m", std::nullopt, Json(0.5))),
      add(node("s1", "t", {sock("r", "f64")}, {})),
      add(node("s2", "t", {sock("r", "f64")}, {})),
      add(node("s3", "t", {sock("r", "f64")}, {})),
      connect(edge("src", "v", "m", "x")),
      connect(edge("m", "res", "s1", "r")),
      connect(edge("m", "res", "s2", "r")),
      connect(edge("m", "res", "s3", "r")),
  });
  ASSERT_TRUE(expand_macro_node(host, "m", types, signature, wide));
  EXPECT_EQ(sorted_connections(host), (std::vector<ConnectionEntry>{
                                          {"m::adder", "sum", "m::setvar", "value"},
                                          {"m::getvar", "value", "s1", "r"},
                                          {"m::getvar", "value", "s2", "r"},
                                          {"m::getvar", "value", "s3", "r"},
                                          {"src", "v", "m::adder", "x"},
                                          {"src", "v", "m::extra", "p"},
                                      }));
}

TEST_F(MacroExpansion, NestedMacroExpandsInTheNextPass) {
  // outer: entry -> inner (an add_twice instance) -> exit
  CanonicalGraph outer = build(
      {add(node("entry", "macro/entry", {}, {sock("flow", "flow"), sock("a", "f64")})),
       add(instance("inner", Json(10.0), std::nullopt)),
       add(node("exit", "macro/exit", {sock("flow", "flow"), sock("r", "f64")}, {})),
       connect(edge("entry", "flow", "inner", "in")), connect(edge("entry", "a", "inner", "y")),
       connect(edge("inner", "out", "exit", "flow")), connect(edge("inner", "res", "exit", "r"))},
      g6::GraphMetadata{"test/outer", "", "", "", {}});
  auto outer_spec = macro_node_spec(outer);
  ASSERT_TRUE(outer_spec);
  auto outer_sig = signature_from_node_spec(*outer_spec, types);
  ASSERT_TRUE(outer_sig);

  CanonicalGraph host = build({
      add(node("src", "t", {}, {sock("go", "flow"), sock("v", "f64")})),
      add(node("outer", "test/outer", {sock("in", "flow"), sock("a", "f64")},
               {sock("out", "flow"), sock("r", "f64")})),
      add(node("sink", "t", {sock("r", "f64")}, {})),
      connect(edge("src", "go", "outer", "in")),
      connect(edge("src", "v", "outer", "a")),
      connect(edge("outer", "r", "sink", "r")),
  });
  ASSERT_TRUE(expand_macro_node(host, "outer", types, *outer_sig, outer));
  ASSERT_NE(find_node(host, "outer::inner"), nullptr);
  ASSERT_TRUE(expand_macro_node(host, "outer::inner", types, signature, macro));
  EXPECT_EQ(input_value(host, "outer::inner::setvar", "name"), Json("outer::inner::count"));
  EXPECT_EQ(input_value(host, "outer::inner::adder", "x"), Json(10.0));
  EXPECT_EQ(sorted_connections(host),
            (std::vector<ConnectionEntry>{
                {"outer::inner::adder", "sum", "outer::inner::setvar", "value"},
                {"outer::inner::getvar", "value", "sink", "r"},
                {"src", "go", "outer::inner::setvar", "flow"},
                {"src", "v", "outer::inner::adder", "y"},
            }));

  // Errors inside the nested instance name every level of the path.
  CanonicalGraph again = build({add(node("outer::inner", "test/add_twice", {}, {}))});
  auto failed = expand_macro_node(again, "outer::inner", types, signature, macro);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "expected 3 inputs, got 0");
  EXPECT_EQ(failed.error().backtrace, split_path("outer::inner"));
}

TEST_F(MacroExpansion, Errors) {
  CanonicalGraph host = build({add(instance("m", std::nullopt, std::nullopt))});
  auto missing = expand_macro_node(host, "zz", types, signature, macro);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "node does not exist");
  EXPECT_EQ(missing.error().backtrace, split_path("zz"));

  CanonicalGraph unknown = build({add(instance("m", std::nullopt, std::nullopt, "option<foo>"))});
  auto bad_type = expand_macro_node(unknown, "m", types, signature, macro);
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().message, "data type `option<foo>` not found");
  EXPECT_EQ(bad_type.error().backtrace, split_path_with("m", "x", true));

  CanonicalGraph mixed = build(
      {add(node("m", "test/add_twice", {sock("in", "flow"), sock("x", "f64"), sock("y", "i64")},
                {sock("out", "flow"), sock("res", "f64")}))});
  auto mismatch = expand_macro_node(mixed, "m", types, signature, macro);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "wrong type for input `y`: expected f64, got i64");
  EXPECT_EQ(mismatch.error().backtrace, split_path("m"));
  EXPECT_NE(find_node(mixed, "m"), nullptr);  // nothing changed before the check

  // Entry wired straight to exit: the entry side addresses the never-added exit.
  CanonicalGraph direct = build({add(node("entry", "macro/entry", {}, {sock("v", "f64")})),
                                 add(node("exit", "macro/exit", {sock("v", "f64")}, {})),
                                 connect(edge("entry", "v", "exit", "v"))});
  Signature pass =
      signature_output(signature_input(Signature{}, PinConcrete{f64}), PinConcrete{f64});
  CanonicalGraph host2 =
      build({add(node("p", "test/pass", {sock("v", "f64", Json(1.0))}, {sock("v", "f64")}))});
  auto through = expand_macro_node(host2, "p", types, pass, direct);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message, "node not found");
  EXPECT_EQ(through.error().backtrace, split_path("p::exit"));

  auto twice =
      build({add(node("e1", "macro/entry", {}, {})), add(node("e2", "macro/entry", {}, {}))});
  CanonicalGraph host3 = build({add(node("q", "t", {}, {}))});
  auto multiple = expand_macro_node(host3, "q", types, Signature{}, twice);
  ASSERT_FALSE(multiple);
  EXPECT_EQ(multiple.error().message, "multiple entry nodes");
  EXPECT_EQ(multiple.error().backtrace, split_path("q"));
}

TEST_F(MacroExpansion, MissingTunnelsDropTheInstanceWiring) {
  CanonicalGraph body = build({add(node("k", "t", {sock("x", "f64")}, {sock("y", "f64")}))});
  CanonicalGraph host = build({
      add(node("src", "t", {}, {sock("v", "f64")})),
      add(node("m", "test/body", {sock("a", "f64", Json(1))}, {sock("b", "f64")})),
      add(node("dst", "t", {sock("r", "f64")}, {})),
      connect(edge("src", "v", "m", "a")),
      connect(edge("m", "b", "dst", "r")),
  });
  Signature sig =
      signature_output(signature_input(Signature{}, PinConcrete{f64}), PinConcrete{f64});
  ASSERT_TRUE(expand_macro_node(host, "m", types, sig, body));
  EXPECT_TRUE(list_connections(host).empty());
  EXPECT_EQ(node_ids(host), (std::vector<std::string>{"src", "m::k", "dst"}));
}

TEST_F(MacroExpansion, UnboundWildcardsKeepTheirType) {
  CanonicalGraph body =
      build({add(node("entry", "macro/entry", {}, {sock("v", "wildcard/0")})),
             add(node("k", "t", {sock("x", "wildcard/0")}, {sock("y", "array<wildcard/3>")}))});
  Signature sig;
  sig.inputs.push_back(SignaturePin{PinCount::One, 0, SigWildcard{0}, false, PinContainer::Any});
  CanonicalGraph host = build({add(node("m", "t", {sock("v", "array<i64>")}, {}))});
  ASSERT_TRUE(expand_macro_node(host, "m", types, sig, body));
  const auto* k = find_node(host, "m::k");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(data_type_name(k->inputs[0].type), "i64");
  EXPECT_EQ(data_type_name(k->outputs[0].type), "array<wildcard/3>");
}

TEST_F(MacroExpansion, MacrosBuiltWithOrdinaryEditsExpandToTheirCurrentState) {
  auto operations = add_twice_operations();
  // Edits a graph editor makes while building a macro.
  operations.push_back(op::NodeMove{"adder", {40.0, 50.0}});
  operations.push_back(add(node("scratch", "t", {sock("p", "wildcard/0")}, {})));
  operations.push_back(connect(edge("entry", "b", "scratch", "p")));
  operations.push_back(op::ConnectionRemove{edge("entry", "b", "scratch", "p")});
  operations.push_back(op::NodeRemove{"scratch"});
  operations.push_back(op::ConnectionRemove{edge("entry", "b", "adder", "y")});
  operations.push_back(op::NodeSetInput{"adder", "y", Json(7.0)});
  operations.push_back(op::SetGraphType{g6::GraphType::Agent});
  CanonicalGraph edited = build(operations, g6::GraphMetadata{"test/add_twice", "", "", "", {}});

  CanonicalGraph host = build({
      add(node("src", "t", {}, {sock("go", "flow"), sock("v", "f64")})),
      add(instance("m", Json(1.0), Json(2.0))),
      connect(edge("src", "go", "m", "in")),
  });
  auto expanded = expand_macro_node(host, "m", types, signature, edited);
  ASSERT_TRUE(expanded) << error_fmt(expanded.error());
  EXPECT_EQ(find_node(host, "m::scratch"), nullptr);
  EXPECT_EQ(find_node(host, "m::adder")->position.x, 40.0);
  EXPECT_EQ(input_value(host, "m::adder", "x"), Json(1.0));
  // y is no longer wired from the entry, so the macro's own constant stays.
  EXPECT_EQ(input_value(host, "m::adder", "y"), Json(7.0));
  EXPECT_EQ(input_value(host, "m::setvar", "name"), Json("m::count"));
  EXPECT_EQ(sorted_connections(host), (std::vector<ConnectionEntry>{
                                          {"m::adder", "sum", "m::setvar", "value"},
                                          {"src", "go", "m::setvar", "flow"},
                                      }));
}

}  // namespace
}  // namespace exec_graph_toolbox
