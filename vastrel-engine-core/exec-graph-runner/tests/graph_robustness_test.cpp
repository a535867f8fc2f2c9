// Generated graphs a careless or hostile author could write: deep JSON, many pins and
// connections, many pure sources, macros that multiply what they copy. Each must load, run
// or fail with a clear error, and cost no more than its size.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exec_graph_runner/catalogue/catalogue.hpp"
#include "exec_graph_runner/graph/debug_log.hpp"
#include "exec_graph_runner/graph/graph_loading.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "exec_graph_runner/graph/runner.hpp"
#include "exec_graph_runner/values/json_value.hpp"
#include "exec_graph_runner/registration/builtin_data_types.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/load_graph.hpp"
#include "exec_graph_toolbox/macro_expansion.hpp"

namespace exec_graph_runner {
namespace {

namespace tb = exec_graph_toolbox;

Json socket(const std::string& id, const std::string& type,
            std::optional<Json> value = std::nullopt) {
  Json s = Json::object();
  s["id"] = id;
  s["label"] = id;
  s["valueType"] = type;
  if (value) s["value"] = std::move(*value);
  return s;
}

// A 0.6.0 document written operation by operation.
struct Document {
  Json operations = Json::array();

  void node(const std::string& id, const std::string& type, std::vector<Json> inputs,
            std::vector<Json> outputs) {
    Json node = Json::object();
    node["id"] = id;
    node["type"] = type;
    node["position"] = Json::array({0.0, 0.0});
    node["inputs"] = Json(std::move(inputs));
    node["outputs"] = Json(std::move(outputs));
    operations.push_back(Json{{"NodeAdd", std::move(node)}});
  }
  void edge(const std::string& source, const std::string& source_pin, const std::string& target,
            const std::string& target_pin) {
    Json edge = Json::object();
    edge["source"] = source;
    edge["sourceHandle"] = source_pin;
    edge["target"] = target;
    edge["targetHandle"] = target_pin;
    operations.push_back(Json{{"ConnectionAdd", std::move(edge)}});
  }
  std::string text() const {
    Json doc = Json::object();
    doc["vastrelVersion"] = "0.6.0";
    doc["operations"] = operations;
    return tb::write_json(doc);
  }
};

const SharedRegistry& catalogue_registry() {
  static const SharedRegistry shared = [] {
    auto made = catalogue::default_shared_registry();
    if (!made) ADD_FAILURE() << tb::error_fmt(made.error());
    // The connector's value types too: they are read from JSON text.
    auto guard = made->write();
    if (!guard) ADD_FAILURE() << guard.error().message;
    registration::register_ros2_types(guard->get());
    registration::register_mavlink_types(guard->get());
    return std::move(*made);
  }();
  return shared;
}

Result<Graph> load_text(const std::string& text) {
  auto canonical = canonical_graph_from_text(text);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return load_graph(std::move(*canonical), catalogue_registry(), ResourceSet(), 0);
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Error texts the run logged.
std::vector<std::string> logged_errors(const GraphState& state) {
  std::vector<std::string> out;
  auto log = state.resource_mut<DebugLog>();
  if (!log) return out;
  for (const DebugMessage& message : (*log)->drain()) {
    const auto* text = std::get_if<debug_content::Text>(&message.content);
    if (text != nullptr && text->level != 0) out.push_back(text->text);
  }
  return out;
}

// ---- JSON nesting ----

// A constant whose type is read from JSON text, given as a string holding deeply nested
// arrays: the second reading goes through the JSON reader and its nesting limit.
TEST(GraphRobustness, DeepJsonTextInAStringConstantFailsTheLoad) {
  for (const char* type : {"ros2_qos", "mavlink_header", "mavlink_frame", "f64"}) {
    SCOPED_TRACE(type);
    for (std::size_t depth : {std::size_t{128}, std::size_t{200'000}}) {
      Document d;
      d.node("lit", "literal/any", {socket("Value", type, Json(nested_arrays(depth)))},
             {socket("Result", type)});
      auto graph = load_text(d.text());
      ASSERT_FALSE(graph);
      // The first reading's text, as for any string that holds no value of the type (compared
      // without printing: it quotes the whole string).
      auto registry = catalogue_registry().read();
      ASSERT_TRUE(registry);
      auto parsed = tb::parse_data_type(type);
      ASSERT_TRUE(parsed);
      auto pin_type = tb::resolve_type_name(registry->get().types(), *parsed);
      ASSERT_TRUE(pin_type);
      auto first = registry->get().deserialize_value(*pin_type, Json(nested_arrays(depth)));
      ASSERT_FALSE(first);
      EXPECT_TRUE(graph.error().message == first.error().message);
      EXPECT_LT(graph.error().message.size(), 2 * depth + 100);
    }
  }
  // Within the limit the string's text is still read as the value.
  Document d;
  d.node("lit", "literal/any", {socket("Value", "f64", Json("1.5"))}, {socket("Result", "f64")});
  EXPECT_TRUE(load_text(d.text()));
}

// v = json/encode([v]) in a loop nests one level per pass; the pass that would go past the
// readers' limit fails the node and v keeps the deepest value allowed.
TEST(GraphRobustness, JsonEncodeFailsPastTheNestingLimit) {
  Document d;
  d.node("start", "event/on_start", {}, {socket("exec", "flow")});
  d.node("init", "variable/set/2",
         {socket("flow", "flow"), socket("Name", "var_name", Json("v")),
          socket("Value", "json", Json(0))},
         {socket("flow", "flow")});
  d.node("loop", "flow/for_loop",
         {socket("flow", "flow"), socket("First Index", "integer", Json(1)),
          socket("Last Index", "integer", Json(300))},
         {socket("Loop Body", "flow"), socket("Index", "integer"), socket("Completed", "flow")});
  d.node("get", "variable/get/2", {socket("Name", "var_name", Json("v"))},
         {socket("Value", "json")});
  d.node("make", "array/make", {socket("a", "json")}, {socket("Array", "array<json>")});
  d.node("enc", "json/encode", {socket("data", "array<json>")}, {socket("json", "json")});
  d.node("set", "variable/set/2",
         {socket("flow", "flow"), socket("Name", "var_name", Json("v")), socket("Value", "json")},
         {socket("flow", "flow")});
  d.edge("start", "exec", "init", "flow");
  d.edge("init", "flow", "loop", "flow");
  d.edge("loop", "Loop Body", "set", "flow");
  d.edge("get", "Value", "make", "a");
  d.edge("make", "Array", "enc", "data");
  d.edge("enc", "json", "set", "Value");
  auto graph = load_text(d.text());
  ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
  GraphState state(*graph);
  auto start = graph->meta().key_of("start");
  ASSERT_TRUE(start);
  auto ran = Runner::run_entry(*graph, state, *start, {});
  std::vector<std::string> errors = logged_errors(state);
  if (!ran) errors.push_back(ran.error().message);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("recursion limit exceeded"), std::string::npos) << errors.back();

  auto globals = state.resource<GlobalVariables>();
  ASSERT_TRUE(globals);
  auto it = (*globals)->variables.find("v");
  ASSERT_NE(it, (*globals)->variables.end());
  const JsonValue* v = it->second.downcast_ref<JsonValue>();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(check_json_depth(v->value));
  std::size_t depth = 0;
  for (const Json* at = &v->value; at->is_array(); at = &(*at)[0]) ++depth;
  EXPECT_EQ(depth, static_cast<std::size_t>(tb::kJsonMaxDepth));
}

// ---- wide nodes and many pure sources ----

// One node reading thousands of inputs, each from a pure node of its own: every input
// arrives in order, and the value stack stays linear in the inputs although the node waits
// once per source.
TEST(GraphRobustness, ManyPureSourcesRunWithAStackLinearInThem) {
  constexpr std::size_t kSources = 2000;
  Document d;
  d.node("start", "event/on_start", {}, {socket("exec", "flow")});
  std::vector<Json> elements;
  for (std::size_t i = 0; i < kSources; ++i) {
    const std::string s = std::to_string(i);
    d.node("c" + s, "math/float/add",
           {socket("A", "float", Json(static_cast<double>(i))), socket("B", "float", Json(0.5))},
           {socket("Result", "float")});
    elements.push_back(socket("e" + s, "float"));
  }
  d.node("make", "array/make", std::move(elements), {socket("Array", "array<f64>")});
  d.node("set", "variable/set/2",
         {socket("flow", "flow"), socket("Name", "var_name", Json("v")),
          socket("Value", "array<f64>")},
         {socket("flow", "flow")});
  for (std::size_t i = 0; i < kSources; ++i) {
    const std::string s = std::to_string(i);
    d.edge("c" + s, "Result", "make", "e" + s);
  }
  d.edge("make", "Array", "set", "Value");
  d.edge("start", "exec", "set", "flow");
  auto graph = load_text(d.text());
  ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
  GraphState state(*graph);
  auto start = graph->meta().key_of("start");
  ASSERT_TRUE(start);
  auto ran = Runner::run_entry(*graph, state, *start, {});
  ASSERT_TRUE(ran) << tb::error_fmt(ran.error());
  EXPECT_TRUE(logged_errors(state).empty());

  auto globals = state.resource<GlobalVariables>();
  ASSERT_TRUE(globals);
  auto it = (*globals)->variables.find("v");
  ASSERT_NE(it, (*globals)->variables.end());
  const auto* values = it->second.downcast_ref<std::vector<double>>();
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->size(), kSources);
  for (std::size_t i = 0; i < kSources; ++i) {
    ASSERT_EQ((*values)[i], static_cast<double>(i) + 0.5) << i;
  }
  // Keeping every retry's inputs would need about kSources^2 / 2 slots.
  EXPECT_LT(state.values.capacity(), 8 * kSources);
}

// ---- macro expansion size ----

// A macro document: entry with a flow and one string input, exit with a flow.
struct MacroBody {
  Document d;
  MacroBody() {
    d.node("entry", "macro/entry", {}, {socket("exec", "flow"), socket("x", "string")});
    d.node("exit", "macro/exit", {socket("then", "flow")}, {});
  }
  Result<void> register_in(const SharedRegistry& registry, const std::string& type) const {
    Json document = Json::object();
    document["vastrelVersion"] = "0.6.0";
    document["metadata"] =
        Json{{"type", type}, {"category", "Graph/Macro"}, {"label", type}, {"helpText", ""}};
    document["operations"] = d.operations;
    auto graph = tb::migrate_graph_json(document);
    if (!graph) return std::unexpected(std::move(graph.error()));
    auto guard = registry.write();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return guard->get().register_macro(std::move(*graph));
  }
};

Document macro_use(const std::string& type, const Json& constant) {
  Document d;
  d.node("start", "event/on_start", {}, {socket("exec", "flow")});
  d.node("m", type, {socket("exec", "flow"), socket("x", "string", constant)},
         {socket("then", "flow")});
  d.edge("start", "exec", "m", "exec");
  return d;
}

Result<GraphBuilder> load_with(const SharedRegistry& registry, const Document& d,
                               const LoadLimits& limits) {
  auto canonical = canonical_graph_from_text(d.text());
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return load_graph_builder(std::move(*canonical), registry, limits);
}

// Macros whose copies weigh much although they are few: a body of large constants holding
// two instances of itself, and one large constant on an instance that reaches many inner
// pins. Both stop at the size budget, long before the node or expansion counts.
TEST(GraphRobustness, MacroExpansionStopsAtTheSizeBudget) {
  auto made = catalogue::default_shared_registry();
  ASSERT_TRUE(made);
  const SharedRegistry& registry = *made;

  MacroBody twice;
  for (int i = 0; i < 10; ++i) {
    twice.d.node("lit" + std::to_string(i), "literal/any",
                 {socket("Value", "string", Json(std::string(20'000, 'a')))},
                 {socket("Result", "string")});
  }
  for (int i = 0; i < 2; ++i) {
    twice.d.node("self" + std::to_string(i), "test/twice",
                 {socket("exec", "flow"), socket("x", "string")}, {socket("then", "flow")});
  }
  auto registered = twice.register_in(registry, "test/twice");
  ASSERT_TRUE(registered) << tb::error_fmt(registered.error());
  LoadLimits small;
  small.expanded_bytes = 4u << 20;
  auto refused = load_with(registry, macro_use("test/twice", Json("x")), small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error("graph exceeds the limit of 4194304 bytes"));

  MacroBody fan;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "lit" + std::to_string(i);
    fan.d.node(id, "literal/any", {socket("Value", "string")}, {socket("Result", "string")});
    fan.d.edge("entry", "x", id, "Value");
  }
  ASSERT_TRUE(fan.register_in(registry, "test/fan"));
  auto heavy = load_with(registry, macro_use("test/fan", Json(std::string(1 << 20, 'b'))), {});
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error(), Error("graph exceeds the limit of 268435456 bytes"));
  EXPECT_EQ(kExpandedGraphByteLimit, 268435456u);

  // The same macro with an ordinary constant expands as before.
  auto light = load_with(registry, macro_use("test/fan", Json("hello")), {});
  ASSERT_TRUE(light) << tb::error_fmt(light.error());
  auto inner = light->meta().key_of("m::lit299");
  EXPECT_TRUE(inner);
}

// Ordinary nodes count against the node limit, not the size budget: a tree of macros that
// makes about a hundred thousand plain nodes in 104 expansions loads, and the same tree ten
// times as wide (about a million nodes in 1,040 expansions) stays well inside the budget.
TEST(GraphRobustness, MacroTreesOfPlainNodesStayInsideTheBudget) {
  auto made = catalogue::default_shared_registry();
  ASSERT_TRUE(made);
  const SharedRegistry& registry = *made;

  constexpr int kLeafNodes = 998, kLeavesPerMid = 25;
  MacroBody leaf;
  for (int i = 0; i < kLeafNodes; ++i) {
    const std::string id = "add" + std::to_string(i);
    leaf.d.node(id, "math/float/add",
                {socket("A", "float", Json(1.0)), socket("B", "float", Json(2.0))},
                {socket("Result", "float")});
    if (i > 0) leaf.d.edge("add" + std::to_string(i - 1), "Result", id, "B");
  }
  ASSERT_TRUE(leaf.register_in(registry, "test/leaf"));
  MacroBody mid;
  for (int i = 0; i < kLeavesPerMid; ++i) {
    mid.d.node("leaf" + std::to_string(i), "test/leaf",
               {socket("exec", "flow"), socket("x", "string")}, {socket("then", "flow")});
  }
  ASSERT_TRUE(mid.register_in(registry, "test/mid"));
  auto tree = [](int mids) {
    Document top;
    for (int i = 0; i < mids; ++i) {
      top.node("mid" + std::to_string(i), "test/mid",
               {socket("exec", "flow"), socket("x", "string")}, {socket("then", "flow")});
    }
    return top;
  };

  auto loaded = load_with(registry, tree(4), {});
  ASSERT_TRUE(loaded) << tb::error_fmt(loaded.error());
  EXPECT_TRUE(loaded->meta().key_of("mid3::leaf24::add997"));
  EXPECT_TRUE(loaded->meta().key_of("mid0::leaf0::add0"));

  // The wide tree's 1,040 expansions, counted as the load counts them (the longest
  // instance names, so every expansion weighs at most this much).
  auto host = canonical_graph_from_text(tree(40).text());
  ASSERT_TRUE(host);
  Document leaf_host;
  leaf_host.node("mid39::leaf24", "test/leaf", {socket("exec", "flow"), socket("x", "string")},
                 {socket("then", "flow")});
  auto deep = canonical_graph_from_text(leaf_host.text());
  ASSERT_TRUE(deep);
  auto guard = registry.read();
  ASSERT_TRUE(guard);
  const std::uint64_t mids =
      40 * tb::macro_expansion_size(*host, "mid39", *guard->get().get_macro("test/mid"));
  const std::uint64_t leaves = 40 * kLeavesPerMid *
                               tb::macro_expansion_size(*deep, "mid39::leaf24",
                                                        *guard->get().get_macro("test/leaf"));
  EXPECT_GT(leaves, 0u);
  EXPECT_LT(mids + leaves, kExpandedGraphByteLimit / 4);
}

}  // namespace
}  // namespace exec_graph_runner
