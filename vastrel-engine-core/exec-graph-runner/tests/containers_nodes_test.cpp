#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec_graph_runner/containers/array_nodes.hpp"
#include "exec_graph_runner/containers/option_nodes.hpp"
#include "exec_graph_runner/containers/type_data.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"
#include "exec_graph_runner/graph/graph_run_context.hpp"
#include "exec_graph_runner/graph/graph_state.hpp"
#include "fake_node_context.hpp"

namespace exec_graph_runner::nodes::containers {
namespace {

using array::ArrayNodeKind;
using option::OptionNodeKind;
using testing::FakeBuildContext;
using testing::FakeRunContext;
namespace tb = exec_graph_toolbox;

struct TestTypes {
  ScalarDataTypeId boolean, i64, f64, string, plain;
};

template <class T>
ScalarDataTypeId declare(Registry& registry, std::string_view name, bool containers = true) {
  auto index = tb::registry_declare_type(registry.types(), name);
  if (!index) tb::invariant_failed("test registry: cannot declare type");
  registry.insert_value_type(type_id_of<T>(), concrete(*index));
  registry.insert_value_type(type_id_of<std::optional<T>>(),
                             concrete(*index, PinContainer::Option));
  registry.insert_value_type(type_id_of<std::vector<T>>(), concrete(*index, PinContainer::Array));
  if (containers) {
    exec_graph_runner::containers::register_container_type_data<T>(registry);
  } else {
    exec_graph_runner::containers::register_reflected_type<T>(registry);
  }
  return *index;
}

// A value type registered without container records, as user structures are.
struct Plain {
  int value = 0;
  bool operator==(const Plain&) const = default;
};

}  // namespace
}  // namespace exec_graph_runner::nodes::containers

template <>
struct exec_graph_runner::ValueType<exec_graph_runner::nodes::containers::Plain> {
  static constexpr std::string_view type_path = "tests::Plain";
  static constexpr ReflectKind kind = ReflectKind::Opaque;
  static void debug(const nodes::containers::Plain&, std::string& out, bool) { out += "Plain"; }
};

namespace exec_graph_runner::nodes::containers {
namespace {

class ContainerNodesTest : public ::testing::Test {
 protected:
  ContainerNodesTest() {
    Registry registry;
    types_.boolean = declare<bool>(registry, "boolean");
    types_.i64 = declare<std::int64_t>(registry, "i64");
    types_.f64 = declare<double>(registry, "f64");
    types_.string = declare<std::string>(registry, "string");
    types_.plain = declare<Plain>(registry, "plain", false);
    shared_ = SharedRegistry(std::move(registry));
  }

  PinDataType i64(PinContainer c = PinContainer::Single) const { return concrete(types_.i64, c); }
  PinDataType str(PinContainer c = PinContainer::Single) const {
    return concrete(types_.string, c);
  }

  // A plain build context whose inputs have the given types.
  FakeBuildContext inputs(std::vector<PinDataType> types) const {
    std::vector<BuildInputPin> pins;
    for (const PinDataType& t : types) pins.push_back(BuildInputPin{"in", t, {}});
    return FakeBuildContext(shared_, std::move(pins));
  }
  // The graph builder's context, with resolved outputs.
  GraphBuildContext graph_context(std::vector<PinDataType> in, std::vector<PinDataType> out) const {
    GraphBuildContext ctx;
    ctx.registry_handle = shared_;
    for (const PinDataType& t : in) ctx.inputs.push_back(BuildInputPin{"in", t, {}});
    for (const PinDataType& t : out) ctx.outputs.push_back(NamedPin{"out", t});
    ctx.name = "node";
    ctx.finish_setup();
    return ctx;
  }

  Result<NodeInstance> build_array(ArrayNodeKind kind, BuildContext& ctx) const {
    return array::build_array_node(kind, ctx);
  }

  // Builds `kind` over arrays of i64 and runs it on `ctx`.
  Result<void> run_i64(ArrayNodeKind kind, FakeRunContext& ctx) {
    FakeBuildContext build = inputs({i64(PinContainer::Array), i64(), i64()});
    Result<NodeInstance> node = build_array(kind, build);
    EXPECT_TRUE(node.has_value());
    return testing::sync_runner(*node)(ctx);
  }

  TestTypes types_{};
  SharedRegistry shared_;
};

using I64s = std::vector<std::int64_t>;

// Data is move-only, so no initializer lists.
template <class... D>
std::vector<Data> datas(D... values) {
  std::vector<Data> out;
  (out.push_back(std::move(values)), ...);
  return out;
}

TEST_F(ContainerNodesTest, ArrayNodeTable) {
  struct Case {
    ArrayNodeKind kind;
    I64s array;
    std::vector<std::int64_t> more;  // further i64 inputs after the array
    std::optional<I64s> result_array;
    std::optional<std::int64_t> result_int;
    std::optional<bool> result_bool;
  };
  using K = ArrayNodeKind;
  const std::vector<Case> cases = {
      {K::Add, {}, {5}, I64s{5}, 0, {}},
      {K::Add, {1, 2, 3, 4, 5}, {6}, I64s{1, 2, 3, 4, 5, 6}, 5, {}},
      {K::Contains, {1, 2}, {2}, {}, {}, true},
      {K::Find, {3, 1, 3}, {3}, {}, 0, {}},
      {K::Find, {3, 1, 3}, {7}, {}, -1, {}},
      {K::Get, {3, 1, 3}, {1}, {}, 1, {}},
      {K::Insert, {1, 2}, {9, 2}, I64s{1, 2, 9}, {}, {}},
      {K::Set, {1, 2, 3}, {7, 1}, I64s{1, 7, 3}, {}, {}},
      {K::Swap, {1, 2, 3}, {0, 2}, I64s{3, 2, 1}, {}, {}},
      {K::RemoveIndex, {1, 2, 3}, {1}, I64s{1, 3}, {}, {}},
      {K::Remove, {4, 1, 4}, {4}, I64s{1}, {}, true},
      {K::Remove, {4, 1, 4}, {2}, I64s{4, 1, 4}, {}, false},
      {K::Reverse, {1, 2, 3}, {}, I64s{3, 2, 1}, {}, {}},
      {K::Length, {1, 2, 3}, {}, {}, 3, {}},
      {K::IsEmpty, {}, {}, {}, {}, true},
      {K::IsNotEmpty, {}, {}, {}, {}, false},
      {K::IsNotEmpty, {1}, {}, {}, {}, true},
      {K::IsValidIndex, {1}, {0}, {}, {}, true},
      {K::IsValidIndex, {1}, {1}, {}, {}, false},
      {K::IsValidIndex, {1}, {-1}, {}, {}, false},
      {K::IsValidIndex, {}, {0}, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(array::array_node_id(c.kind)));
    FakeRunContext ctx(1 + c.more.size(), 2);
    ctx.set_input(0, c.array);
    for (std::size_t i = 0; i < c.more.size(); ++i) ctx.set_input(1 + i, c.more[i]);
    Result<void> r = run_i64(c.kind, ctx);
    ASSERT_TRUE(r) << r.error().message;
    std::size_t out = 0;
    if (c.result_array) {
      ASSERT_NE(ctx.output_as<I64s>(out), nullptr);
      EXPECT_EQ(*ctx.output_as<I64s>(out), *c.result_array);
      ++out;
    }
    if (c.result_int) {
      ASSERT_NE(ctx.output_as<std::int64_t>(out), nullptr);
      EXPECT_EQ(*ctx.output_as<std::int64_t>(out), *c.result_int);
    }
    if (c.result_bool) {
      ASSERT_NE(ctx.output_as<bool>(out), nullptr);
      EXPECT_EQ(*ctx.output_as<bool>(out), *c.result_bool);
    }
    // The input array is never changed.
    EXPECT_EQ(*ctx.inputs()[0].downcast_ref<I64s>(), c.array);
  }
}

TEST_F(ContainerNodesTest, ArrayNodeErrors) {
  using K = ArrayNodeKind;
  struct Case {
    K kind;
    std::vector<Data> inputs;
    std::string error;
  };
  auto arr = [](I64s v) { return Data::make<I64s>(std::move(v)); };
  auto num = [](std::int64_t v) { return Data::make<std::int64_t>(v); };
  std::vector<Case> cases;
  cases.push_back({K::Get, datas(), "invalid input index"});
  cases.push_back({K::Get, datas(Data(), num(0)), "input is not set"});
  cases.push_back({K::Get, datas(arr({1}), num(1)), "index out of bounds"});
  cases.push_back({K::Get, datas(arr({1}), num(-1)), "index out of bounds"});
  cases.push_back({K::Get, datas(arr({1}), Data::make<std::int32_t>(0)), "invalid input type"});
  cases.push_back(
      {K::Set, datas(arr({1}), num(1), Data::make<std::int32_t>(0)), "invalid input type"});
  cases.push_back({K::Insert, datas(arr({1}), num(1), num(2)), "index out of bounds"});
  cases.push_back({K::Swap, datas(arr({1, 2}), num(0), num(2)), "index out of bounds"});
  cases.push_back({K::RemoveIndex, datas(arr({}), num(0)), "index out of bounds"});
  cases.push_back({K::Contains, datas(arr({1}), Data::make<std::int32_t>(1)), "invalid type"});
  cases.push_back({K::Length, datas(Data::make<std::vector<double>>({1.0})), "invalid type"});
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(array::array_node_id(c.kind)) + " -> " + c.error);
    FakeRunContext ctx(c.inputs.size(), 2);
    for (std::size_t i = 0; i < c.inputs.size(); ++i) ctx.inputs()[i] = std::move(c.inputs[i]);
    Result<void> r = run_i64(c.kind, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_TRUE(ctx.outputs()[0].is_null());
  }
}

TEST_F(ContainerNodesTest, MakeArrayCountsItsElementInputs) {
  GraphBuildContext build = graph_context({i64(), i64(), i64()}, {i64(PinContainer::Array)});
  Result<NodeInstance> node = build_array(ArrayNodeKind::Make, build);
  ASSERT_TRUE(node);
  FakeRunContext ctx(3, 1);
  ctx.set_input<std::int64_t>(0, 1);
  ctx.set_input<std::int64_t>(1, 2);
  ctx.set_input<std::int64_t>(2, 3);
  ASSERT_TRUE(testing::sync_runner(*node)(ctx));
  EXPECT_EQ(*ctx.output_as<I64s>(0), (I64s{1, 2, 3}));
  ctx.inputs()[1] = Data::make<std::string>("x");
  Result<void> bad = testing::sync_runner(*node)(ctx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid element at index 1");

  GraphBuildContext none = graph_context({}, {str(PinContainer::Array)});
  Result<NodeInstance> empty = build_array(ArrayNodeKind::Make, none);
  ASSERT_TRUE(empty);
  FakeRunContext ectx(0, 1);
  ASSERT_TRUE(testing::sync_runner(*empty)(ectx));
  EXPECT_TRUE(ectx.output_as<std::vector<std::string>>(0)->empty());
}

TEST_F(ContainerNodesTest, BuildErrors) {
  using K = ArrayNodeKind;
  FakeBuildContext plain = inputs({concrete(types_.plain, PinContainer::Array)});
  EXPECT_EQ(build_array(K::Get, plain).error().message, "input is not an array");
  FakeBuildContext unknown = inputs({concrete(999, PinContainer::Array)});
  EXPECT_EQ(build_array(K::Get, unknown).error().message, "unknown type");
  GraphBuildContext make = graph_context({}, {concrete(types_.plain, PinContainer::Array)});
  EXPECT_EQ(build_array(K::Make, make).error().message, "output is not an array");
  array::ArrayForEachNode for_each;
  EXPECT_EQ(for_each.build(plain).error().message, "input is not an array");

  FakeBuildContext opt_plain = inputs({concrete(types_.plain, PinContainer::Option)});
  EXPECT_EQ(option::build_option_node(OptionNodeKind::IsSome, opt_plain).error().message,
            "input is not an option");
  GraphBuildContext some =
      graph_context({concrete(types_.plain)}, {concrete(types_.plain, PinContainer::Option)});
  EXPECT_EQ(option::build_option_node(OptionNodeKind::MakeSome, some).error().message,
            "output is not an option");
  FakeBuildContext opt_unknown = inputs({concrete(999, PinContainer::Option)});
  EXPECT_EQ(option::build_option_node(OptionNodeKind::UnwrapOr, opt_unknown).error().message,
            "unknown type");

  // A writer that unwound leaves the lock poisoned.
  try {
    auto guard = shared_.write();
    throw 1;
  } catch (int) {
  }
  FakeBuildContext ok = inputs({i64(PinContainer::Array)});
  EXPECT_EQ(build_array(K::Length, ok).error().message, "registry lock poisoned");
}

TEST_F(ContainerNodesTest, OptionNodes) {
  using K = OptionNodeKind;
  GraphBuildContext some_ctx = graph_context({str()}, {str(PinContainer::Option)});
  Result<NodeInstance> make_some = option::build_option_node(K::MakeSome, some_ctx);
  ASSERT_TRUE(make_some);
  FakeRunContext run_some(1, 1);
  run_some.set_input<std::string>(0, "abc");
  ASSERT_TRUE(testing::sync_runner(*make_some)(run_some));
  Data held = run_some.outputs()[0].clone();
  EXPECT_EQ(*held.downcast_ref<std::optional<std::string>>(), "abc");

  GraphBuildContext none_ctx = graph_context({}, {concrete(types_.f64, PinContainer::Option)});
  Result<NodeInstance> make_none = option::build_option_node(K::MakeNone, none_ctx);
  ASSERT_TRUE(make_none);
  FakeRunContext run_none(0, 1);
  ASSERT_TRUE(testing::sync_runner(*make_none)(run_none));
  Data empty_f64 = run_none.outputs()[0].clone();
  EXPECT_EQ(*empty_f64.downcast_ref<std::optional<double>>(), std::nullopt);

  auto run = [&](K kind, std::vector<Data> in, PinDataType type) -> FakeRunContext {
    FakeBuildContext build = inputs({type, type});
    Result<NodeInstance> node = option::build_option_node(kind, build);
    EXPECT_TRUE(node);
    FakeRunContext ctx(in.size(), 1);
    for (std::size_t i = 0; i < in.size(); ++i) ctx.inputs()[i] = std::move(in[i]);
    Result<void> r = testing::sync_runner(*node)(ctx);
    if (!r) ctx.outputs()[0] = Data::make<std::string>("error: " + r.error().message);
    return ctx;
  };
  const PinDataType opt_str = str(PinContainer::Option);
  const PinDataType opt_i64 = i64(PinContainer::Option);
  EXPECT_TRUE(*run(K::IsSome, datas(held.clone()), opt_str).output_as<bool>(0));
  EXPECT_FALSE(*run(K::IsNone, datas(held.clone()), opt_str).output_as<bool>(0));
  EXPECT_EQ(*run(K::UnwrapOrError, datas(held.clone()), opt_str).output_as<std::string>(0), "abc");
  EXPECT_FALSE(*run(K::IsSome, datas(empty_f64.clone()), concrete(types_.f64, PinContainer::Option))
                    .output_as<bool>(0));

  Data empty = Data::make<std::optional<std::int64_t>>(std::nullopt);
  Data three = Data::make<std::optional<std::int64_t>>(3);
  Data five = Data::make<std::int64_t>(5);
  EXPECT_EQ(
      *run(K::UnwrapOr, datas(empty.clone(), five.clone()), opt_i64).output_as<std::int64_t>(0), 5);
  EXPECT_EQ(*run(K::UnwrapOr, datas(three.clone(), Data::make<std::string>("x")), opt_i64)
                 .output_as<std::int64_t>(0),
            3);
  // Default is read first even when the option holds a value.
  EXPECT_EQ(*run(K::UnwrapOr, datas(three.clone(), Data()), opt_i64).output_as<std::string>(0),
            "error: input is not set");
  EXPECT_EQ(*run(K::UnwrapOr, datas(empty.clone(), Data()), opt_i64).output_as<std::string>(0),
            "error: input is not set");
  EXPECT_EQ(*run(K::UnwrapOrError, datas(empty.clone()), opt_i64).output_as<std::string>(0),
            "error: attempted to unwrap None");
  EXPECT_EQ(*run(K::IsSome, datas(five.clone()), opt_i64).output_as<std::string>(0),
            "error: invalid type");
}

TEST_F(ContainerNodesTest, SignaturesAndDocs) {
  Result<RegistryReadGuard> guard = shared_.read();
  ASSERT_TRUE(guard);
  const Registry& registry = guard->get();
  Signature make = array::array_node_signature(ArrayNodeKind::Make, registry);
  ASSERT_EQ(make.inputs.size(), 1u);
  EXPECT_EQ(make.inputs[0].count, tb::PinCount::ZeroOrMore);
  EXPECT_EQ(make.inputs[0].default_count, 2u);
  EXPECT_EQ(make.outputs[0].container, PinContainer::Array);
  Signature add = array::array_node_signature(ArrayNodeKind::Add, registry);
  ASSERT_EQ(add.outputs.size(), 2u);
  EXPECT_EQ(add.outputs[1].type, (tb::SignaturePinType{tb::SigScalar{types_.i64}}));
  NodeType get_docs = array::array_node_docs(ArrayNodeKind::Get);
  EXPECT_EQ(get_docs.description, "Gets the element at the given index.");
  ASSERT_EQ(get_docs.inputs.size(), 2u);
  EXPECT_EQ(get_docs.inputs[1].name, "Index");
  EXPECT_TRUE(get_docs.label.empty());

  array::ArrayForEachNode for_each;
  Signature loop = for_each.signature(registry);
  ASSERT_EQ(loop.inputs.size(), 3u);
  ASSERT_EQ(loop.outputs.size(), 4u);
  EXPECT_EQ(loop.inputs[1].container, PinContainer::Array);
  EXPECT_EQ(loop.outputs[0].type, (tb::SignaturePinType{tb::SigWildcard{0}}));
  EXPECT_EQ(loop.outputs[2].type, (tb::SignaturePinType{tb::SigScalar{types_.i64}}));
  NodeType loop_docs = array::array_for_each_docs();
  ASSERT_EQ(loop_docs.inflows.size(), 2u);
  EXPECT_EQ(loop_docs.inflows[1].name, "Break");
  EXPECT_EQ(loop_docs.outflows[0].name, "Loop Body");

  Signature unwrap_or = option::option_node_signature(OptionNodeKind::UnwrapOr, registry);
  ASSERT_EQ(unwrap_or.inputs.size(), 2u);
  EXPECT_EQ(unwrap_or.inputs[0].container, PinContainer::Option);
  EXPECT_EQ(unwrap_or.inputs[1].container, PinContainer::Single);
  NodeType unwrap_docs = option::option_node_docs(OptionNodeKind::UnwrapOrError);
  EXPECT_EQ(unwrap_docs.inputs[0].name, "Option");
  EXPECT_EQ(unwrap_docs.outputs[0].name, "Result");
}

// ---- array/for_each through the graph's run context ----

class ForEachHarness {
 public:
  static constexpr NodeKey kSelf{1, 1};
  static constexpr NodeKey kBody{2, 1};
  static constexpr NodeKey kDone{3, 1};

  ForEachHarness(const SharedRegistry& registry, PinDataType array_type, bool body_connected,
                 bool done_connected)
      : state_(StateTemplate{}) {
    GraphBuildContext build;
    build.registry_handle = registry;
    build.inputs.push_back(BuildInputPin{"Array", array_type, {}});
    build.finish_setup();
    Result<NodeInstance> node = array::ArrayForEachNode{}.build(build);
    if (!node) tb::invariant_failed("for_each harness: " + node.error().message);
    auto& sync = std::get<node_instance::Sync>(*node);
    EXPECT_EQ(sync.memory.size(), 1u);
    EXPECT_FALSE(sync.memory[0].has_value());
    runner_ = sync.runner;
    outflows_ = {FlowTarget{body_connected ? kBody : NodeKey{}, 0},
                 FlowTarget{done_connected ? kDone : NodeKey{}, 0}};
    state_.values.resize(3);  // input Array, outputs Element and Index
  }

  void set_array(Data array) { state_.values[0] = std::move(array); }

  // Runs the loop as the runner would, from entry pin 0; the body's chain triggers Break
  // once it has seen `break_at`.
  std::vector<std::string> drive(std::optional<std::int64_t> break_at = std::nullopt) {
    std::vector<std::string> log;
    Result<void> r = run(0);
    while (true) {
      if (!r) {
        log.push_back("error: " + r.error().message);
        break;
      }
      if (next_) {
        const NodeKey target = next_->node;
        next_.reset();
        if (target == kBody) {
          const std::int64_t index = *state_.values[2].downcast_ref<std::int64_t>();
          log.push_back("body " + state_.values[1].debug_text() + " " + std::to_string(index));
          if (break_at && index == *break_at) {
            r = run(1);
            continue;
          }
        } else if (target == kDone) {
          log.push_back("completed");
        }
      }
      if (state_.flow_stack.empty()) break;
      FlowFrame frame = state_.flow_stack.back();
      state_.flow_stack.pop_back();
      EXPECT_EQ(frame.node, kSelf);
      r = run(frame.pin);
    }
    return log;
  }

  std::int64_t stored_index() const {
    return *state_.memory_slots.get(kMemory)->downcast_ref<std::int64_t>();
  }

 private:
  static constexpr MemoryKey kMemory{1, 1};

  Result<void> run(std::uint64_t pin) {
    next_.reset();
    // The runner presets the continuation to outflow 0.
    if (outflows_[0].connected()) next_ = FlowFrame{kBody, 0, kSelf, 0, 0};
    GraphRunContext ctx(kSelf, pin, outflows_, memory_, state_, next_, 0, 1, 1, 3);
    return (*runner_)(ctx);
  }

  GraphState state_;
  NodeRunner runner_;
  std::vector<FlowTarget> outflows_;
  std::vector<MemoryKey> memory_{kMemory};
  NextFlow next_;
};

TEST_F(ContainerNodesTest, ForEachVisitsEveryElementThenCompletes) {
  ForEachHarness loop(shared_, str(PinContainer::Array), true, true);
  loop.set_array(Data::make<std::vector<std::string>>({"a", "b", "c"}));
  EXPECT_EQ(loop.drive(), (std::vector<std::string>{"body \"a\" 0", "body \"b\" 1", "body \"c\" 2",
                                                    "completed"}));
  EXPECT_EQ(loop.stored_index(), 3);
  // Entering again starts over.
  EXPECT_EQ(loop.drive().size(), 4u);

  ForEachHarness empty(shared_, str(PinContainer::Array), true, true);
  empty.set_array(Data::make<std::vector<std::string>>({}));
  EXPECT_EQ(empty.drive(), (std::vector<std::string>{"completed"}));
}

TEST_F(ContainerNodesTest, ForEachWithUnconnectedOutflows) {
  ForEachHarness no_body(shared_, i64(PinContainer::Array), false, true);
  no_body.set_array(Data::make<I64s>({7, 8}));
  EXPECT_EQ(no_body.drive(), (std::vector<std::string>{"completed"}));
  EXPECT_EQ(no_body.stored_index(), 2);

  ForEachHarness no_done(shared_, i64(PinContainer::Array), true, false);
  no_done.set_array(Data::make<I64s>({7}));
  EXPECT_EQ(no_done.drive(), (std::vector<std::string>{"body 7 0"}));
}

TEST_F(ContainerNodesTest, ForEachBreakStopsWithoutRestarting) {
  ForEachHarness loop(shared_, i64(PinContainer::Array), true, true);
  loop.set_array(Data::make<I64s>({10, 20, 30, 40}));
  EXPECT_EQ(loop.drive(1), (std::vector<std::string>{"body 10 0", "body 20 1", "completed"}));
  // A later entry through "flow" runs the whole array again.
  EXPECT_EQ(loop.drive().size(), 5u);
}

TEST_F(ContainerNodesTest, ForEachNeedsItsArray) {
  ForEachHarness loop(shared_, i64(PinContainer::Array), true, true);
  EXPECT_EQ(loop.drive(), (std::vector<std::string>{"error: input is not set"}));
  loop.set_array(Data::make<std::vector<std::string>>({"x"}));
  EXPECT_EQ(loop.drive(), (std::vector<std::string>{"error: invalid type"}));
}

}  // namespace
}  // namespace exec_graph_runner::nodes::containers
