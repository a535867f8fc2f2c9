// The graph model and builder: node metadata, generation-checked maps, builder checks and
// errors, the build's defaults, memory layout, value-stack layout and graph kind rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "graph_test_support.hpp"

namespace exec_graph_runner::graph_testing {
namespace {

using Json = nlohmann::ordered_json;

TEST(NodeMeta, KeepsFlowAndDataApartAndRestoresDeclarationOrder) {
  NodeMeta meta;
  const PinDataType f{tb::PinConcrete{1, PinContainer::Single}};
  meta.add_input("exec", flow());
  meta.add_input("a", f);
  meta.add_input("then", flow());
  meta.add_input("b", f);
  EXPECT_EQ(meta.inflows, (std::vector<std::string>{"exec", "then"}));
  EXPECT_EQ(meta.input_order, (std::vector<PinRef>{{false, 0}, {true, 0}, {false, 1}, {true, 1}}));
  std::vector<std::string> names;
  for (const NamedPin& pin : meta.input_pins()) names.push_back(pin.name);
  EXPECT_EQ(names, (std::vector<std::string>{"exec", "a", "then", "b"}));
  EXPECT_EQ(meta.input_pins()[2].type, flow());

  NodeMeta shared;
  shared.add_input("x", flow());
  shared.add_input("x", f);
  EXPECT_EQ(shared.find_input_type("x"), flow());
  EXPECT_EQ(shared.find_input_type("y"), std::nullopt);

  NodeMetaStore store;
  const NodeKey key{1, 1};
  store.nodes.insert(key, meta);
  store.key_to_name.emplace(key_to_u64(key), "n");
  EXPECT_EQ(store.node_input_name(key, 1), "b");
  EXPECT_EQ(store.node_inflow_name(key, 1), "then");
  EXPECT_EQ(store.node_inputs_len(key), 2u);
  EXPECT_EQ(store.node_inflows_len(key), 2u);
  EXPECT_EQ(store.node_input_type(key, 2), std::nullopt);
  EXPECT_EQ(store.node_name(NodeKey{1, 3}), std::nullopt);
  EXPECT_EQ(store.node_type_name(NodeKey{1, 3}), std::nullopt);
  EXPECT_EQ(store.node_name(key), "n");
}

TEST(GenerationMap, FollowsTheGenerationRules) {
  GenerationMap<int> map;
  EXPECT_TRUE(map.insert(NodeKey{3, 5}, 1));
  EXPECT_EQ(map.capacity_len(), 4u);
  EXPECT_FALSE(map.insert(NodeKey{3, 3}, 2)) << "an older generation stores nothing";
  EXPECT_EQ(*map.get(NodeKey{3, 5}), 1);
  EXPECT_TRUE(map.insert(NodeKey{3, 7}, 3));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.get(NodeKey{3, 5}), nullptr);
  EXPECT_FALSE(map.insert(NodeKey{0xffffffffu, 1}, 4));
  EXPECT_FALSE(map.remove(NodeKey{3, 5}).has_value());
  map.insert(NodeKey{1, 1}, 5);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.capacity_len(), 4u);
  EXPECT_EQ(key_from_u64(key_to_u64(NodeKey{7, 9})), (NodeKey{7, 9}));
  EXPECT_EQ(key_to_u64(NodeKey{2, 3}), (std::uint64_t{3} << 32) | 2);
  EXPECT_EQ(kMainGraphChannelKey, std::uint64_t{1} << 32);
}

// Lookups past the end find nothing, whatever the size of the stored values.
TEST(GenerationMap, LookupsPastTheEndFindNothing) {
  struct Wide {
    char bytes[37];
  };
  GenerationMap<Wide> map;
  ASSERT_TRUE(map.insert(NodeKey{2, 1}, Wide{}));
  EXPECT_NE(map.get(NodeKey{2, 1}), nullptr);
  for (std::uint32_t index : {3u, 4u, 1000u, 0xfffffffeu, 0xffffffffu}) {
    EXPECT_EQ(map.get(NodeKey{index, 1}), nullptr) << index;
  }
  EXPECT_EQ(map.get(NodeKey{1, 0}), nullptr);
  EXPECT_EQ(map.get(NodeKey{0, 0}), nullptr) << "the sentinel is always vacant";
}

TEST(GenerationMap, ClearEmptiesAfterRemovalsAndReinserts) {
  GenerationMap<int> map;
  for (std::uint32_t i = 1; i <= 8; ++i) map.insert(NodeKey{i, 1}, static_cast<int>(i));
  // Churn one slot far more often than the map is long; clear must still see everything.
  for (int round = 0; round < 100; ++round) {
    map.remove(NodeKey{3, 1});
    map.insert(NodeKey{3, 1}, round);
  }
  map.remove(NodeKey{5, 1});
  EXPECT_EQ(map.size(), 7u);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  int seen = 0;
  map.for_each([&](NodeKey, const int&) { ++seen; });
  EXPECT_EQ(seen, 0);
  EXPECT_TRUE(map.insert(NodeKey{5, 1}, 9));
  EXPECT_EQ(*map.get(NodeKey{5, 1}), 9);
  EXPECT_EQ(map.size(), 1u);
}

// The stamp moves with every change of where a key's value is (or whether it has one), and
// only then: an address found under one stamp holds while the stamp stays.
TEST(GenerationMap, StampMovesWhenTheLayoutChanges) {
  GenerationMap<int> map;
  ASSERT_TRUE(map.insert(NodeKey{2, 1}, 1));
  struct Case {
    const char* what;
    std::function<void(GenerationMap<int>&)> change;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"a value replaced in place", [](auto& m) { m.insert(NodeKey{2, 1}, 5); }, false},
      {"a lookup", [](auto& m) { (void)m.get(NodeKey{2, 1}); }, false},
      {"an older generation refused", [](auto& m) { m.insert(NodeKey{2, 0}, 5); }, false},
      {"a new generation", [](auto& m) { m.insert(NodeKey{2, 2}, 6); }, true},
      {"a new key", [](auto& m) { m.insert(NodeKey{1, 1}, 7); }, true},
      {"a growth", [](auto& m) { m.insert(NodeKey{40, 1}, 8); }, true},
      {"a removal", [](auto& m) { m.remove(NodeKey{40, 1}); }, true},
      {"a missing removal", [](auto& m) { m.remove(NodeKey{40, 1}); }, false},
      {"a reserve", [](auto& m) { m.reserve(1000); }, true},
      {"a clear", [](auto& m) { m.clear(); }, true},
      {"a clear of nothing", [](auto& m) { m.clear(); }, false},
      {"a copy in", [](auto& m) { m = GenerationMap<int>(); }, true},
  };
  std::vector<std::uint64_t> seen{map.stamp()};
  for (const Case& c : cases) {
    const std::uint64_t before = map.stamp();
    c.change(map);
    EXPECT_EQ(map.stamp() != before, c.moves) << c.what;
    if (map.stamp() != before) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), map.stamp()), 0) << c.what << " came back";
      seen.push_back(map.stamp());
    }
  }
  // A map made from another, and the one moved from, never take a stamp the other had.
  GenerationMap<int> source;
  source.insert(NodeKey{1, 1}, 1);
  const std::uint64_t source_stamp = source.stamp();
  GenerationMap<int> copy(source);
  EXPECT_GT(copy.stamp(), source_stamp);
  GenerationMap<int> moved(std::move(source));
  EXPECT_GT(moved.stamp(), source_stamp);
  EXPECT_GT(source.stamp(), source_stamp);
  GenerationMap<int> assigned;
  assigned.insert(NodeKey{1, 1}, 2);
  for (int i = 0; i < 10; ++i) assigned.insert(NodeKey{1, static_cast<std::uint32_t>(2 + i)}, i);
  const std::uint64_t assigned_stamp = assigned.stamp();
  assigned = std::move(moved);
  EXPECT_GT(assigned.stamp(), assigned_stamp);
  EXPECT_EQ(*assigned.get(NodeKey{1, 1}), 1);
}

std::vector<PinDecl> decls(std::vector<std::pair<std::string, PinDataType>> pins) {
  std::vector<PinDecl> out;
  for (auto& [name, type] : pins) out.push_back(PinDecl{name, type});
  return out;
}

TEST(GraphBuilderNodes, ChecksTypeNameAndDuplicates) {
  Fixture fx = make_fixture();
  GraphBuilder builder(fx.registry);
  auto start = decls({{"exec", flow()}});
  EXPECT_TRUE(builder.add_node("a::b", "event/on_start", {}, start));
  struct Case {
    std::string name, type, message;
    tb::StackTrace trace;
  };
  const Case cases[] = {
      {"a::", "event/on_start", "invalid node name: identifier cannot be empty",
       tb::split_path("")},
      {"a b", "event/on_start",
       "invalid node name: identifier can only contain A-Z, a-z, 0-9, `_` and `-`",
       tb::split_path("a b")},
      {"a b", "no/such", "unknown node type: no/such", tb::split_path("a b")},
      {"a::b", "event/on_start", "duplicate node name", tb::split_path("a::b")},
  };
  for (const Case& c : cases) {
    auto added = builder.add_node(c.name, c.type, {}, start);
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error(), Error(c.message, c.trace)) << c.name;
  }
  auto bad = builder.add_node("x", "event/on_start", {}, decls({{"v", fx.f64()}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("invalid signature for event/on_start: "))
      << bad.error().message;
  EXPECT_EQ(builder.meta().nodes.size(), 1u);
}

TEST(GraphBuilderNodes, ConstantsAndEdges) {
  Fixture fx = make_fixture();
  GraphBuilder b(fx.registry);
  ASSERT_TRUE(b.add_node("add", "test/add", decls({{"a", fx.f64()}, {"b", fx.f64()}}),
                         decls({{"sum", fx.f64()}})));
  ASSERT_TRUE(b.add_node("counter", "test/counter", decls({{"exec", flow()}}),
                         decls({{"next", flow()}, {"count", fx.i64()}})));
  ASSERT_TRUE(b.add_node("log", "test/log", decls({{"exec", flow()}, {"v", fx.f64()}}),
                         decls({{"next", flow()}})));
  ASSERT_TRUE(b.set_constant("add", "a", Json("1.5")));
  const auto& a = b.nodes().get(*b.meta().key_of("add"))->inputs[0];
  ASSERT_TRUE(std::holds_alternative<input_source::Constant>(a));
  EXPECT_EQ(*std::get<input_source::Constant>(a).value.downcast_ref<double>(), 1.5);

  auto bad = b.set_constant("add", "b", Json("abc"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            Error("invalid type: expected f64", tb::split_path_with("add", "b", true)));
  EXPECT_EQ(b.set_constant("nope", "b", Json(1)).error().message, "unknown node");
  EXPECT_EQ(b.set_constant("add", "c", Json(1)).error(),
            Error("unknown pin", tb::split_path_with("add", "c", true)));

  auto mismatch = b.connect_data("log", "v", "counter", "count");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(),
            Error("type mismatch: i64 != f64", tb::split_path_with("log", "v", true)));

  ASSERT_TRUE(b.set_constant("log", "v", Json(2.0)));
  ASSERT_TRUE(b.connect_data("log", "v", "add", "sum"));
  const auto& v = b.nodes().get(*b.meta().key_of("log"))->inputs[0];
  ASSERT_TRUE(std::holds_alternative<input_source::Link>(v));
  EXPECT_EQ(std::get<input_source::Link>(v).node, *b.meta().key_of("add"));

  ASSERT_TRUE(b.connect_flow("counter", "next", "log", "exec"));
  EXPECT_EQ(b.connect_flow("counter", "nope", "log", "exec").error(),
            Error("unknown pin", tb::split_path_with("counter", "nope", true)));
  EXPECT_EQ(b.connect_flow("counter", "next", "log", "nope").error(),
            Error("unknown pin", tb::split_path_with("log", "nope", false)));
  EXPECT_FALSE(b.is_macro());
}

TEST(GraphBuild, HashIgnoresDefaultsAndFollowsStructure) {
  Fixture fx = make_fixture();
  auto make = [&](std::optional<std::int64_t> limit, double unhashable, bool linked) {
    GraphBuilder b(fx.registry);
    EXPECT_TRUE(b.add_node("less", "test/less", decls({{"a", fx.i64()}, {"b", fx.i64()}}),
                           decls({{"ok", fx.boolean()}})));
    EXPECT_TRUE(b.add_node("add", "test/add", decls({{"a", fx.f64()}, {"b", fx.f64()}}),
                           decls({{"sum", fx.f64()}})));
    EXPECT_TRUE(b.add_node("sum", "test/add", decls({{"a", fx.f64()}, {"b", fx.f64()}}),
                           decls({{"sum", fx.f64()}})));
    if (limit) {
      EXPECT_TRUE(b.set_constant("less", "b", Json(*limit)));
    }
    EXPECT_TRUE(b.set_constant("add", "a", Json(unhashable)));
    if (linked) {
      EXPECT_TRUE(b.connect_data("sum", "a", "add", "sum"));
    }
    return b;
  };
  const std::uint64_t base = make(1, 1.0, false).graph_hash();
  EXPECT_EQ(base, make(1, 1.0, false).graph_hash());
  EXPECT_NE(base, make(2, 1.0, false).graph_hash());
  EXPECT_NE(base, make(std::nullopt, 1.0, false).graph_hash());
  EXPECT_NE(base, make(1, 1.0, true).graph_hash());
  // f64 values have no hash of their own: any value contributes 0.
  EXPECT_EQ(base, make(1, 2.0, false).graph_hash());

  GraphBuilder unset = make(std::nullopt, 1.0, false);
  const std::uint64_t before = unset.graph_hash();
  auto graph = GraphBuilder::finish(std::move(unset), ResourceSet(), 0);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->graph_hash(), before);
  EXPECT_EQ(graph->state_template().graph_hash, before);
}

// Registers node types with 2, 0 and 3 data outputs behind a flow pin.
void register_output_nodes(Fixture& fx) {
  auto writer = fx.registry.write();
  ASSERT_TRUE(writer);
  for (int n : {0, 2, 3}) {
    std::vector<PinDataType> outputs{flow()};
    for (int i = 0; i < n; ++i) outputs.push_back(fx.f64());
    (*writer)->register_node(
        "test/out" + std::to_string(n),
        std::make_unique<TestNode>(sig({flow()}, outputs), [](BuildContext&) {
          return Result<NodeInstance>(sync_of([](RunContext&) -> Result<void> { return {}; },
                                              MemoryRequests{std::nullopt, std::string("x")}));
        }));
  }
}

TEST(GraphBuild, LaysOutStaticOutputsAndMemorySlots) {
  Fixture fx = make_fixture();
  register_output_nodes(fx);
  GraphBuilder b(fx.registry);
  auto outs = [&](int n) {
    std::vector<std::pair<std::string, PinDataType>> pins{{"next", flow()}};
    for (int i = 0; i < n; ++i) pins.push_back({"o" + std::to_string(i), fx.f64()});
    return decls(pins);
  };
  ASSERT_TRUE(b.add_node("two", "test/out2", decls({{"exec", flow()}}), outs(2)));
  ASSERT_TRUE(b.add_node("pure", "test/add", decls({{"a", fx.f64()}, {"b", fx.f64()}}),
                         decls({{"sum", fx.f64()}})));
  ASSERT_TRUE(b.add_node("zero", "test/out0", decls({{"exec", flow()}}), outs(0)));
  ASSERT_TRUE(b.add_node("three", "test/out3", decls({{"exec", flow()}}), outs(3)));
  auto graph = GraphBuilder::finish(std::move(b), ResourceSet(), 42);
  ASSERT_TRUE(graph) << tb::error_fmt(graph.error());
  auto node = [&](std::string_view name) { return graph->node(key_of(*graph, name)); };
  EXPECT_EQ(node("two")->output_offset, 0u);
  EXPECT_EQ(node("zero")->output_offset, 2u);
  EXPECT_EQ(node("three")->output_offset, 2u);
  EXPECT_TRUE(node("pure")->on_demand);
  EXPECT_EQ(node("pure")->output_offset, kNoIndex);
  EXPECT_EQ(graph->state_template().static_value_count, 5u);
  EXPECT_EQ(graph->channel_key(), 42u);
  // Unnamed slots are private; the slot named x is shared.
  EXPECT_NE(node("two")->memory_keys[0], node("zero")->memory_keys[0]);
  EXPECT_EQ(node("two")->memory_keys[1], node("three")->memory_keys[1]);
  EXPECT_EQ(graph->meta().memory_names.size(), 1u);
  // Defaults fill unconnected inputs.
  EXPECT_TRUE(std::holds_alternative<input_source::Constant>(node("pure")->inputs[0]));
  EXPECT_TRUE(std::holds_alternative<graph_kind::Event>(graph->kind()));
  EXPECT_TRUE(graph->entry_nodes().empty());
  EXPECT_EQ(graph->node(NodeKey{0, 0}), nullptr);
  EXPECT_EQ(graph->node(NodeKey{99, 1}), nullptr);

  GraphState state(*graph);
  EXPECT_EQ(state.values.size(), 5u);
  EXPECT_EQ(state.step_count, 0u);
  EXPECT_EQ(state.channel_key, 42u);
  GraphState other(*graph);
  EXPECT_TRUE(state.resources.same_set(other.resources));
}

struct KindCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> nodes;  // id, type
  std::string message;
};

TEST(GraphBuild, EnforcesTheGraphKindRules) {
  Fixture fx = make_fixture();
  {
    auto writer = fx.registry.write();
    (*writer)->register_node("test/return2",
                             std::make_unique<ReturnNode>(sig({flow(), fx.f64(), fx.f64()}, {})));
    (*writer)->register_node("test/return_int",
                             std::make_unique<ReturnNode>(sig({flow(), fx.i64()}, {})));
  }
  auto pins_of =
      [&](const std::string& type) -> std::pair<std::vector<PinDecl>, std::vector<PinDecl>> {
    if (type == "event/on_start") return {{}, decls({{"exec", flow()}})};
    if (type == "function/entry") return {{}, decls({{"exec", flow()}, {"x", fx.f64()}})};
    if (type == "function/return") return {decls({{"exec", flow()}, {"v", fx.f64()}}), {}};
    if (type == "test/return2")
      return {decls({{"exec", flow()}, {"v", fx.f64()}, {"w", fx.f64()}}), {}};
    if (type == "test/return_int") return {decls({{"exec", flow()}, {"v", fx.i64()}}), {}};
    return {decls({{"exec", flow()}, {"x", fx.f64()}}), decls({{"next", flow()}, {"y", fx.f64()}})};
  };
  const KindCase cases[] = {
      {"two entries",
       {{"e1", "function/entry"}, {"e2", "function/entry"}, {"s", "event/on_start"}},
       "function must have exactly one entry node"},
      {"return counts",
       {{"e", "function/entry"}, {"r1", "function/return"}, {"r2", "test/return2"}},
       "function exit nodes must have the same number of inputs"},
      {"return types",
       {{"e", "function/entry"}, {"r1", "function/return"}, {"r2", "test/return_int"}},
       "function exit nodes must have the same input types"},
      {"event in function",
       {{"e", "function/entry"}, {"s", "event/on_start"}},
       "function cannot have event nodes"},
      {"async in function",
       {{"e", "function/entry"}, {"a", "test/async"}},
       "function cannot have async nodes"},
      {"return in event graph",
       {{"r", "function/return"}},
       "event graph cannot have function nodes"},
  };
  for (const KindCase& c : cases) {
    GraphBuilder b(fx.registry);
    for (const auto& [id, type] : c.nodes) {
      auto [in, out] = pins_of(type);
      ASSERT_TRUE(b.add_node(id, type, in, out)) << c.name;
    }
    auto graph = GraphBuilder::finish(std::move(b), ResourceSet(), 0);
    ASSERT_FALSE(graph) << c.name;
    EXPECT_EQ(graph.error(), Error(c.message)) << c.name;
  }

  GraphBuilder b(fx.registry);
  auto [in, out] = pins_of("function/entry");
  ASSERT_TRUE(b.add_node("e", "function/entry", in, out));
  auto graph = GraphBuilder::finish(std::move(b), ResourceSet(), 0);
  ASSERT_TRUE(graph);
  const auto& function = std::get<graph_kind::Function>(graph->kind());
  EXPECT_TRUE(function.outputs.empty());
  EXPECT_EQ(function.inputs, std::vector<PinDataType>{fx.f64()});
}

TEST(GraphBuild, RefusesWhatCannotRun) {
  Fixture fx = make_fixture();
  {
    auto writer = fx.registry.write();
    (*writer)->register_node(
        "test/any",
        std::make_unique<TestNode>(sig({wildcard(0)}, {wildcard(0)}), [](BuildContext&) {
          return Result<NodeInstance>(sync_of([](RunContext&) -> Result<void> { return {}; }));
        }));
    (*writer)->register_node("test/broken",
                             std::make_unique<TestNode>(sig({}, {}), [](BuildContext&) {
                               return Result<NodeInstance>(tb::fail("no hardware"));
                             }));
  }
  {
    GraphBuilder b(fx.registry);
    ASSERT_TRUE(
        b.add_node("w", "test/any", decls({{"in", wildcard(0)}}), decls({{"out", wildcard(0)}})));
    auto graph = GraphBuilder::finish(std::move(b), ResourceSet(), 0);
    ASSERT_FALSE(graph);
    EXPECT_EQ(graph.error(),
              Error("unable to get default value", tb::split_path_with("w", "in", true)));
  }
  {
    GraphBuilder b(fx.registry);
    ASSERT_TRUE(b.add_node("x::hw", "test/broken", {}, {}));
    auto graph = GraphBuilder::finish(std::move(b), ResourceSet(), 0);
    ASSERT_FALSE(graph);
    EXPECT_EQ(graph.error(), Error("failed to build node: no hardware", tb::split_path("x::hw")));
  }
  {
    // Two pure data nodes feeding each other.
    GraphBuilder b(fx.registry);
    for (std::string id : {"p", "q"}) {
      ASSERT_TRUE(b.add_node(id, "test/add", decls({{"a", fx.f64()}, {"b", fx.f64()}}),
                             decls({{"sum", fx.f64()}})));
    }
    ASSERT_TRUE(b.connect_data("p", "a", "q", "sum"));
    ASSERT_TRUE(b.connect_data("q", "a", "p", "sum"));
    auto graph = GraphBuilder::finish(std::move(b), ResourceSet(), 0);
    ASSERT_FALSE(graph);
    EXPECT_EQ(graph.error().message, "cycle among data nodes");
    ASSERT_EQ(graph.error().backtrace.size(), 1u);
    EXPECT_TRUE(graph.error().backtrace[0].name == "p" || graph.error().backtrace[0].name == "q");
  }
}

TEST(GraphBuild, TheAwaitedBuildCompletesAtItsFirstPoll) {
  Fixture fx = make_fixture();
  GraphBuilder b(fx.registry);
  ASSERT_TRUE(b.add_node("s", "event/on_start", {}, decls({{"exec", flow()}})));
  auto future = GraphBuilder::build(std::move(b), ResourceSet(), kMainGraphChannelKey);
  auto polled = async::poll_once(future);
  ASSERT_TRUE(polled.has_value());
  ASSERT_TRUE(*polled);
  EXPECT_EQ((*polled)->entry_nodes().size(), 1u);
  EXPECT_EQ((*polled)->channel_key(), kMainGraphChannelKey);
}

}  // namespace
}  // namespace exec_graph_runner::graph_testing
