// Node types of remote plug-ins: time-out normalisation, registration of discovered nodes
// (documentation, signatures, failures part-way), and the init data a graph node gathers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "exec_graph_connector/plugins/remote_plugin.hpp"
#include "exec_graph_runner/catalogue/catalogue.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"

namespace exec_graph_connector::plugins {
namespace {

namespace tb = exec_graph_toolbox;
namespace schema = exec_graph_toolbox::versions::node_spec_v0_6_0;
using exec_graph_runner::BuildInputPin;
using exec_graph_runner::Data;
using exec_graph_runner::GraphBuilder;
using exec_graph_runner::NamedPin;
using exec_graph_runner::NodeType;
using exec_graph_runner::PinDecl;
using exec_graph_runner::ResourceSet;

constexpr const char* kUrl = "http://127.0.0.1:9/nodes";

SharedRegistry default_registry() {
  auto registry = exec_graph_runner::catalogue::default_shared_registry();
  if (!registry) ADD_FAILURE() << registry.error().message;
  return registry ? *registry : SharedRegistry();
}

schema::PinSpec pin(std::string label, schema::PinType type,
                    std::optional<std::string> help = std::nullopt) {
  schema::PinSpec out;
  out.label = std::move(label);
  out.pin_type = std::move(type);
  out.description = std::move(help);
  return out;
}
schema::PinType data(std::string name) { return schema::pin_type::Data{std::move(name)}; }
const schema::PinType kFlow = schema::pin_type::Flow{};

NodeSpec node_spec(std::string type, std::vector<schema::PinSpec> inputs = {},
                   std::vector<schema::PinSpec> outputs = {}, std::string label = "") {
  NodeSpec out;
  out.node_type = std::move(type);
  out.label = std::move(label);
  out.inputs = std::move(inputs);
  out.outputs = std::move(outputs);
  return out;
}

const RemoteNodeDef* remote_def(const Registry& registry, std::string_view id) {
  return dynamic_cast<const RemoteNodeDef*>(registry.get_node_type(id));
}

PinDataType type_of(const SharedRegistry& registry, std::string_view name) {
  auto guard = registry.read();
  auto type = (*guard)->get_type_id(name);
  if (!type) ADD_FAILURE() << "no type " << name;
  return type.value_or(exec_graph_runner::flow());
}

tb::ScalarDataTypeIdx scalar_of(const SharedRegistry& registry, std::string_view name) {
  return std::get<tb::PinConcrete>(type_of(registry, name)).scalar;
}

// Leaves the registry's lock poisoned, as a writer that unwound would.
void poison(const SharedRegistry& registry) {
  try {
    auto guard = registry.write();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(registry.is_poisoned());
}

// ---- time-outs ----

TEST(RemoteTimeout, NormalisesServerValues) {
  struct Case {
    double seconds;
    Duration expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double two_to_64 = 18446744073709551616.0;
  const Case cases[] = {
      {0.5, {0, 500'000'000}},
      {0.25, {0, 250'000'000}},
      {30.0, {30, 0}},
      {119.5, {119, 500'000'000}},
      {120.000001, {120, 0}},
      {500.0, {120, 0}},
      {std::nextafter(two_to_64, 0.0), {120, 0}},
      // Huge values are long, not absent: cut to 120 seconds.
      {1e30, {120, 0}},
      {two_to_64, {120, 0}},
      {inf, {120, 0}},
      // Nothing usable: 2 seconds.
      {0.0, {2, 0}},
      {-0.0, {2, 0}},
      {-1.0, {2, 0}},
      {std::numeric_limits<double>::quiet_NaN(), {2, 0}},
      {-inf, {2, 0}},
      {1e-12, {2, 0}},
      {std::numeric_limits<double>::denorm_min(), {2, 0}},
      // Exact halves of a nanosecond go to the even neighbour.
      {1.0 / 1024, {0, 976'562}},
      {3.0 / 1024, {0, 2'929'688}},
      // Rounding up to a whole second carries.
      {0.9999999996, {1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_remote_timeout(c.seconds), c.expected) << c.seconds;
  }
}

// ---- registration ----

TEST(RegisterPluginNodes, StopsAtTheFirstUnresolvedPinKeepingEarlierNodes) {
  SharedRegistry registry = default_registry();
  const std::size_t before = (*registry.read())->node_type_count();
  RemotePlugin plugin{
      kUrl,
      {node_spec("remote-test/first", {pin("x", data("f64"))}),
       node_spec("remote-test/second", {}, {pin("y", data("string"))}),
       node_spec("remote-test/third", {pin("ok", data("f64"))}, {pin("bad", data("no_such_type"))}),
       node_spec("remote-test/fourth")},
      0.0,
      500.0};

  auto result = register_plugin_nodes(plugin, registry);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "data type `no_such_type` not found");

  auto guard = registry.read();
  ASSERT_TRUE(guard);
  const Registry& reg = guard->get();
  EXPECT_EQ(reg.node_type_count(), before + 2);
  EXPECT_FALSE(reg.has_node_type("remote-test/third"));
  EXPECT_FALSE(reg.has_node_type("remote-test/fourth"));
  for (const char* id : {"remote-test/first", "remote-test/second"}) {
    const RemoteNodeDef* def = remote_def(reg, id);
    ASSERT_NE(def, nullptr) << id;
    EXPECT_EQ(def->url(), kUrl);
    EXPECT_EQ(def->node_type(), id);
    EXPECT_EQ(def->kind(), exec_graph_runner::NodeDefKind::Regular);
    EXPECT_EQ(def->init_timeout(), (Duration{2, 0}));
    EXPECT_EQ(def->exec_timeout(), (Duration{120, 0}));
  }
}

TEST(RegisterPluginNodes, FlowPinsAreFlowEntriesAndEveryPinEntersTheSignature) {
  SharedRegistry registry = default_registry();
  schema::PinSpec with_default = pin("x", data("f64"), "The value");
  with_default.default_value = Json(4.5);
  NodeSpec node = node_spec(
      "remote-test/mixed",
      {pin("exec", kFlow, "Runs it"), with_default, pin("w", schema::pin_type::Wildcard{1}),
       pin("u", schema::pin_type::UserDefined{})},
      {pin("done", kFlow), pin("text", data("string"), "Result text"),
       pin("failed", kFlow, "On failure"), pin("either", schema::pin_type::UserDefinedOrFlow{})},
      "Mixed Pins");
  node.description = "Calls the server.";
  node.traits = {{1, "Eq"}};
  ASSERT_TRUE(register_plugin_nodes(RemotePlugin{kUrl, {node}, 1.0, 1.0}, registry));

  auto guard = registry.read();
  const Registry& reg = guard->get();
  NodeType expected_docs;
  expected_docs.label = "Mixed Pins";
  expected_docs.description = "Calls the server.";
  expected_docs.add_inflow("exec", "Runs it");
  expected_docs.add_input("x", "The value");  // no default, whatever the server sent
  expected_docs.add_input("w", "");
  expected_docs.add_input("u", "");
  expected_docs.add_outflow("done", "");
  expected_docs.add_output("text", "Result text");
  expected_docs.add_outflow("failed", "On failure");
  expected_docs.add_output("either", "");  // may carry flow, but is not a flow pin
  ASSERT_NE(reg.get_node_docs("remote-test/mixed"), nullptr);
  EXPECT_EQ(*reg.get_node_docs("remote-test/mixed"), expected_docs);
  EXPECT_EQ(reg.get_node_docs("remote-test/mixed")->category,
            exec_graph_runner::unsorted_category());

  tb::Signature expected;
  expected.inputs = {tb::SignaturePin{.type = tb::SigFlow{}},
                     tb::SignaturePin{.type = tb::SigScalar{scalar_of(registry, "f64")}},
                     tb::SignaturePin{.type = tb::SigWildcard{1}},
                     tb::SignaturePin{.type = tb::SigAny{}}};
  expected.outputs = {tb::SignaturePin{.type = tb::SigFlow{}},
                      tb::SignaturePin{.type = tb::SigScalar{scalar_of(registry, "string")}},
                      tb::SignaturePin{.type = tb::SigFlow{}},
                      tb::SignaturePin{.type = tb::SigAnyOrFlow{}}};
  expected.trait_requirements = {{1, "Eq"}};
  const RemoteNodeDef* def = remote_def(reg, "remote-test/mixed");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->signature(reg), expected);
  EXPECT_EQ(def->init_timeout(), (Duration{1, 0}));
}

TEST(RegisterPluginNodes, PinShapesCarryIntoTheSignature) {
  // Container, count, default count and const-ness come from each discovered pin.
  struct Case {
    schema::PinType type;
    tb::PinContainer container;
    schema::PinCount count;
    std::optional<std::uint32_t> default_count;
    bool is_const;
  };
  const Case cases[] = {
      {data("f64"), tb::PinContainer::Array, schema::PinCount::One, std::nullopt, true},
      {data("string"), tb::PinContainer::Option, schema::PinCount::One, std::nullopt, false},
      {schema::pin_type::Wildcard{2}, tb::PinContainer::Any, schema::PinCount::ZeroOrMore, 3,
       false},
      {schema::pin_type::UserDefined{}, tb::PinContainer::Any, schema::PinCount::ZeroOrMore, 1,
       true},
  };
  std::vector<schema::PinSpec> pins;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    schema::PinSpec p = pin("p" + std::to_string(i), cases[i].type);
    p.container = cases[i].container;
    p.count = cases[i].count;
    p.default_count = cases[i].default_count;
    p.is_const = cases[i].is_const;
    pins.push_back(std::move(p));
  }
  // A category or deprecation note the server sends is not taken over.
  NodeSpec node = node_spec("remote-test/shapes", pins, pins);
  node.category = "Math/Float";
  node.deprecated = "old";
  SharedRegistry registry = default_registry();
  ASSERT_TRUE(register_plugin_nodes(RemotePlugin{kUrl, {node}, 1.0, 1.0}, registry));
  auto guard = registry.read();
  const Registry& reg = guard->get();
  const RemoteNodeDef* def = remote_def(reg, "remote-test/shapes");
  ASSERT_NE(def, nullptr);
  const Signature signature = def->signature(reg);
  ASSERT_EQ(signature.inputs.size(), std::size(cases));
  ASSERT_EQ(signature.outputs.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (const tb::SignaturePin* got : {&signature.inputs[i], &signature.outputs[i]}) {
      EXPECT_EQ(got->container, cases[i].container) << i;
      EXPECT_EQ(got->count, cases[i].count) << i;
      EXPECT_EQ(got->default_count, cases[i].default_count.value_or(0)) << i;
      EXPECT_EQ(got->is_const, cases[i].is_const) << i;
    }
  }
  // The documentation keeps names and help texts only.
  const NodeType* docs = reg.get_node_docs("remote-test/shapes");
  ASSERT_NE(docs, nullptr);
  ASSERT_EQ(docs->inputs.size(), std::size(cases));
  EXPECT_EQ(docs->inputs[2].name, "p2");
  EXPECT_FALSE(docs->inputs[0].default_value.has_value());
  EXPECT_EQ(docs->category, exec_graph_runner::unsorted_category());
  EXPECT_FALSE(docs->deprecated.has_value());
}

TEST(RegisterPluginNodes, NodeWithoutPinsOrLabelGetsEmptyListsAndTheDerivedLabel) {
  SharedRegistry registry = default_registry();
  ASSERT_TRUE(register_plugin_nodes(
      RemotePlugin{kUrl, {node_spec("remote-test/do_nothing")}, 0.5, 0.5}, registry));
  auto guard = registry.read();
  const Registry& reg = guard->get();
  const NodeType* docs = reg.get_node_docs("remote-test/do_nothing");
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->label, "Do Nothing");
  EXPECT_EQ(docs->description, std::nullopt);
  EXPECT_TRUE(docs->inflows.empty() && docs->inputs.empty() && docs->outflows.empty() &&
              docs->outputs.empty());
  const RemoteNodeDef* def = remote_def(reg, "remote-test/do_nothing");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->signature(reg), tb::Signature{});
  EXPECT_EQ(def->exec_timeout(), (Duration{0, 500'000'000}));
}

TEST(RegisterPluginNodes, TakenIdentifierIsRefusedAndTheExistingNodeTypeKept) {
  SharedRegistry registry = default_registry();
  const exec_graph_runner::NodeDef* builtin = nullptr;
  NodeType builtin_docs;
  {
    auto guard = registry.read();
    builtin = guard->get().get_node_type("flow/branch");
    ASSERT_NE(builtin, nullptr);
    builtin_docs = *guard->get().get_node_docs("flow/branch");
  }
  RemotePlugin plugin{kUrl,
                      {node_spec("remote-test/before"),
                       node_spec("flow/branch", {pin("in", data("f64"))}, {}, "Hijacked"),
                       node_spec("remote-test/after")},
                      1.0,
                      1.0};
  auto result = register_plugin_nodes(plugin, registry);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "node with name `flow/branch` already registered");

  auto guard = registry.read();
  const Registry& reg = guard->get();
  EXPECT_EQ(reg.get_node_type("flow/branch"), builtin);
  EXPECT_EQ(*reg.get_node_docs("flow/branch"), builtin_docs);
  EXPECT_NE(remote_def(reg, "remote-test/before"), nullptr);
  EXPECT_FALSE(reg.has_node_type("remote-test/after"));
}

TEST(RegisterPluginNodes, LogsEachNewNodeUnderThePluginsTarget) {
  SharedRegistry registry = default_registry();
  std::ostringstream out;
  auto previous = spdlog::default_logger();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n|%l|%v");
  auto logger = std::make_shared<spdlog::logger>("test", sink);
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  auto result = register_plugin_nodes(
      RemotePlugin{kUrl, {node_spec("remote-test/a"), node_spec("remote-test/b")}, 1.0, 1.0},
      registry);
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(result);
  EXPECT_EQ(out.str(),
            std::string("exec_graph_connector::plugins|debug|new node remote-test/a from ") + kUrl +
                "\n" + "exec_graph_connector::plugins|debug|new node remote-test/b from " + kUrl +
                "\n");
}

TEST(RegisterPluginNodes, PoisonedRegistryIsAnErrorAndRegistersNothing) {
  SharedRegistry registry;
  poison(registry);
  auto result =
      register_plugin_nodes(RemotePlugin{kUrl, {node_spec("remote-test/a")}, 1, 1}, registry);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "registry lock poisoned");
}

// ---- init data of a graph node ----

}  // namespace

// Readable failures for the init record.
void PrintTo(const RemoteNodeInit& init, std::ostream* os) {
  auto flows = [&](const std::vector<RemoteExecPin>& pins) {
    for (const auto& p : pins) *os << " " << p.name << "@" << p.position;
  };
  *os << "{id " << init.node_id << ", type " << init.node_type << ", exec in";
  flows(init.exec_inputs);
  *os << ", exec out";
  flows(init.exec_outputs);
  *os << ", in";
  for (const auto& p : init.data_inputs) {
    *os << " " << p.name << ":" << p.type_name << "="
        << (p.constant ? p.constant->dump() : std::string("none"));
  }
  *os << ", out";
  for (const auto& p : init.data_outputs) *os << " " << p.name << ":" << p.type_name;
  *os << "}";
}

namespace {

// Builds like the remote node and keeps what the collection gave.
class ProbeNode final : public exec_graph_runner::NodeDefOf<ProbeNode> {
 public:
  ProbeNode(const RemoteNodeDef& remote, std::shared_ptr<std::optional<RemoteNodeInit>> seen)
      : remote_(remote), seen_(std::move(seen)) {}
  Signature signature(const Registry& registry) const override {
    return remote_.signature(registry);
  }
  Result<NodeInstance> build(BuildContext& context) const override {
    auto* graph = exec_graph_runner::as_graph_build_context(context);
    auto guard = context.registry().read();
    if (graph != nullptr && guard) {
      auto init = collect_remote_node_init(remote_, *graph, guard->get());
      if (init) *seen_ = std::move(*init);
    }
    return remote_.build(context);
  }

 private:
  const RemoteNodeDef& remote_;  // owned by the same registry
  std::shared_ptr<std::optional<RemoteNodeInit>> seen_;
};

std::vector<PinDecl> calc_inputs(const SharedRegistry& registry) {
  const PinDataType f64 = type_of(registry, "f64");
  return {{"exec", exec_graph_runner::flow()},
          {"a", f64},
          {"again", exec_graph_runner::flow()},
          {"b", f64}};
}
std::vector<PinDecl> calc_outputs(const SharedRegistry& registry) {
  return {{"then", exec_graph_runner::flow()},
          {"sum", type_of(registry, "f64")},
          {"else", exec_graph_runner::flow()},
          {"label", type_of(registry, "string")}};
}

SharedRegistry registry_with_calc() {
  SharedRegistry registry = default_registry();
  NodeSpec calc = node_spec(
      "remote-test/calc",
      {pin("exec", kFlow), pin("a", data("f64")), pin("again", kFlow), pin("b", data("f64"))},
      {pin("then", kFlow), pin("sum", data("f64")), pin("else", kFlow),
       pin("label", data("string"))});
  auto registered = register_plugin_nodes(RemotePlugin{kUrl, {calc}, 1.0, 1.0}, registry);
  EXPECT_TRUE(registered) << registered.error().message;
  return registry;
}

TEST(RemoteNodeBuild, CollectsFlowsPinsAndConstantsFromTheGraph) {
  SharedRegistry registry = registry_with_calc();
  auto seen = std::make_shared<std::optional<RemoteNodeInit>>();
  {
    auto guard = registry.write();
    const RemoteNodeDef* calc = remote_def(guard->get(), "remote-test/calc");
    ASSERT_NE(calc, nullptr);
    guard->get().register_node("remote-test/probe", std::make_unique<ProbeNode>(*calc, seen));
  }
  GraphBuilder builder(registry);
  ASSERT_TRUE(
      builder.add_node("calc", "remote-test/probe", calc_inputs(registry), calc_outputs(registry)));
  ASSERT_TRUE(builder.set_constant("calc", "a", Json(1.5)));
  // A linked input has no constant (an unlinked one would get its type's default).
  const PinDataType f64 = type_of(registry, "f64");
  const std::vector<PinDecl> source_inputs{{"a", f64}, {"b", f64}};
  const std::vector<PinDecl> source_outputs{{"sum", f64}};
  ASSERT_TRUE(builder.add_node("source", "math/float/add", source_inputs, source_outputs));
  ASSERT_TRUE(builder.connect_data("calc", "b", "source", "sum"));
  auto graph = GraphBuilder::finish(std::move(builder), ResourceSet(), 0);
  ASSERT_FALSE(graph);
  EXPECT_EQ(graph.error().message, "failed to build node: URL error: URL scheme not supported");

  ASSERT_TRUE(seen->has_value());
  const PinDataType string = type_of(registry, "string");
  RemoteNodeInit expected{
      "calc",
      "remote-test/calc",
      {{"exec", 0}, {"again", 1}},
      {{"then", 0}, {"else", 1}},
      {{"a", f64, "f64", Json(1.5)}, {"b", f64, "f64", std::nullopt}},
      {{"sum", f64, "f64"}, {"label", string, "string"}},
  };
  EXPECT_EQ(**seen, expected);
}

TEST(RemoteNodeBuild, AnHttpAddressFailsTheGraphBuildAtConnect) {
  SharedRegistry registry = registry_with_calc();
  GraphBuilder builder(registry);
  ASSERT_TRUE(
      builder.add_node("calc", "remote-test/calc", calc_inputs(registry), calc_outputs(registry)));
  auto graph = GraphBuilder::finish(std::move(builder), ResourceSet(), 0);
  ASSERT_FALSE(graph);
  EXPECT_EQ(graph.error().message, "failed to build node: URL error: URL scheme not supported");
}

// A build context made by hand, for what a checked graph cannot hold.
// Values cannot be copied, so the one optional input pin is built in place.
GraphBuildContext hand_context(const SharedRegistry& registry,
                               std::optional<PinDataType> input = std::nullopt,
                               Data constant = Data(), std::vector<NamedPin> outputs = {}) {
  GraphBuildContext context;
  if (input) context.inputs.push_back(BuildInputPin{"in", *input, std::move(constant)});
  context.outputs = std::move(outputs);
  context.name = "node";
  context.extra_text = "outer";
  context.registry_handle = registry;
  context.finish_setup();
  return context;
}

TEST(RemoteNodeBuild, CollectionErrorsComeBeforeTheSessionAndTypesMayBeUnknown) {
  SharedRegistry registry = default_registry();
  PinDataType unserialisable;
  {
    auto guard = registry.write();
    auto id = guard->get().declare_data_type(std::nullopt, "remote_test_opaque", "",
                                             exec_graph_runner::DataTypeCategory::Custom);
    ASSERT_TRUE(id) << id.error().message;
    unserialisable = exec_graph_runner::concrete(*id);
  }
  const PinDataType unknown = exec_graph_runner::concrete(60000);
  RemoteNodeDef def(kUrl, "remote-test/hand", Signature{}, {1, 0}, {1, 0});

  GraphBuildContext plain = hand_context(registry, unknown, Data(), {{"out", unknown}});
  {
    auto guard = registry.read();
    auto init = collect_remote_node_init(def, plain, guard->get());
    ASSERT_TRUE(init) << init.error().message;
    EXPECT_EQ(init->node_id, "outer::node");
    EXPECT_EQ(init->data_inputs.at(0).type_name, "<unknown>");
    EXPECT_EQ(init->data_outputs.at(0).type_name, "<unknown>");
  }

  GraphBuildContext bad = hand_context(registry, unserialisable, Data::make<double>(2.0));
  std::string serialise_error;
  {
    auto guard = registry.read();
    auto direct = guard->get().serialize_value(unserialisable, Data::make<double>(2.0).ref());
    ASSERT_FALSE(direct);
    serialise_error = direct.error().message;
    auto init = collect_remote_node_init(def, bad, guard->get());
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().message, serialise_error);
  }
  auto built = build_remote_node(def, bad);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, serialise_error);
}

TEST(RemoteNodeBuild, PoisonedRegistryFailsTheBuild) {
  SharedRegistry registry;
  poison(registry);
  RemoteNodeDef def(kUrl, "remote-test/hand", Signature{}, {1, 0}, {1, 0});
  GraphBuildContext context = hand_context(registry);
  auto built = build_remote_node(def, context);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "registry lock poisoned");
}

// A build context that is not the graph builder's: no flows or outputs to tell the server.
class BareContext final : public BuildContext {
 public:
  std::string_view node_id() const override { return "bare"; }
  const SharedRegistry& registry() const override { return registry_; }
  std::size_t input_count() const override { return 0; }
  const BuildInputPin& input_pin(std::size_t) const override { std::abort(); }

 private:
  SharedRegistry registry_;
};

TEST(RemoteNodeBuild, OtherBuildContextsAreRefused) {
  RemoteNodeDef def(kUrl, "remote-test/hand", Signature{}, {1, 0}, {1, 0});
  BareContext context;
  auto built = def.build(context);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message,
            "remote node remote-test/hand needs the graph builder's context");
}

}  // namespace
}  // namespace exec_graph_connector::plugins
