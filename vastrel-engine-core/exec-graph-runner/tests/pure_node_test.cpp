#include "exec_graph_runner/node_kinds/pure_node.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "exec_graph_runner/node/core_functions.hpp"
#include "fake_node_context.hpp"
#include "node_test_registry.hpp"

// Counts heap allocations while `g_counting` is set, to check the one-allocation run.
// Sanitizer builds bring their own allocator, so the count is taken only without them.
#if defined(__SANITIZE_ADDRESS__)
#define VSR_COUNT_ALLOCATIONS 0
#else
#define VSR_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<int> g_allocations{0};
}  // namespace

#if VSR_COUNT_ALLOCATIONS
namespace {
void* counted_alloc(std::size_t size, std::size_t align) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  if (size == 0) size = 1;
  void* p = align <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(align, (size + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return counted_alloc(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t align) {
  return counted_alloc(size, static_cast<std::size_t>(align));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif

namespace exec_graph_runner {
namespace {

using exec_graph_toolbox::PinCount;
using exec_graph_toolbox::SigScalar;
using testing::FakeBuildContext;
using testing::FakeRunContext;
using testing::sync_runner;

class PureNodeTest : public ::testing::Test {
 protected:
  PureNodeTest() {
    Registry registry;
    types_ = testing::declare_scalar_types(registry);
    shared_ = SharedRegistry(std::move(registry));
  }

  const Registry& registry() {
    guard_.emplace(*shared_.read());
    return guard_->get();
  }
  Signature signature_of(const NodeDef& def) {
    Signature s = def.signature(registry());
    guard_.reset();
    return s;
  }
  // Builds `def` for a node with `n` inputs of type `type` and returns its runner.
  NodeRunner build(const NodeDef& def, std::size_t n = 0, PinDataType type = concrete(1)) {
    FakeBuildContext ctx(shared_, testing::pins_of(n, type));
    Result<NodeInstance> instance = def.build(ctx);
    EXPECT_TRUE(instance.has_value());
    EXPECT_EQ(instance->index(), 2u) << "expected a Sync instance";
    const auto& sync = std::get<node_instance::Sync>(*instance);
    EXPECT_TRUE(sync.memory.empty());
    return sync.runner;
  }

  testing::TestTypes types_;
  SharedRegistry shared_;
  std::optional<RegistryReadGuard> guard_;
};

int g_calls = 0;
const void* g_seen = nullptr;

Result<double> counting_add(const double& a, const double& b) {
  ++g_calls;
  return a + b;
}
Result<double> failing_fn(const double&) { return exec_graph_toolbox::fail("boom"); }
Result<std::string> remember_address(const std::string& s) {
  g_seen = &s;
  return std::string("ok");
}

TEST_F(PureNodeTest, SignaturesFollowTheValueTypes) {
  const PureFnNode<double, double, double> rem(core::float_rem);
  Signature expected = exec_graph_toolbox::signature_output(
      exec_graph_toolbox::signature_input(
          exec_graph_toolbox::signature_input(Signature{}, concrete(types_.f64)),
          concrete(types_.f64)),
      concrete(types_.f64));
  EXPECT_EQ(signature_of(rem), expected);

  const PureFnNode<double> pi(core::const_pi);
  const Signature s = signature_of(pi);
  EXPECT_TRUE(s.inputs.empty());
  ASSERT_EQ(s.outputs.size(), 1u);
  EXPECT_EQ(s.outputs[0].type, exec_graph_toolbox::SignaturePinType(SigScalar{types_.f64}));
  EXPECT_TRUE(s.trait_requirements.empty());

  const PureFnNode<bool, std::string, std::string> contains(core::string_contains);
  const Signature c = signature_of(contains);
  ASSERT_EQ(c.inputs.size(), 2u);
  EXPECT_EQ(c.inputs[1].type, exec_graph_toolbox::SignaturePinType(SigScalar{types_.string}));
  EXPECT_EQ(c.outputs[0].type, exec_graph_toolbox::SignaturePinType(SigScalar{types_.boolean}));
}

TEST_F(PureNodeTest, TypeIdentifiersPerImplementation) {
  const PureFnNode<double, double> sin(core::float_sin), cos(core::float_cos);
  const PureFnNode<int64_t, int64_t> neg(core::integer_neg);
  const PureFnNode<int64_t, double> to_int(core::float_to_integer);
  const VariadicFoldNode<double> add(core::float_add);
  const VariadicFoldNode<int64_t> iadd(core::integer_add);
  EXPECT_EQ(sin.type_id(), cos.type_id());
  EXPECT_FALSE(sin.type_id() == neg.type_id());
  EXPECT_FALSE(neg.type_id() == to_int.type_id());
  EXPECT_FALSE(sin.type_id() == add.type_id());
  EXPECT_FALSE(add.type_id() == iadd.type_id());
  EXPECT_EQ(sin.kind(), NodeDefKind::Regular);
  EXPECT_EQ(add.kind(), NodeDefKind::Regular);
  // Same implementation, own function: each keeps its pointer.
  EXPECT_NE(sin.function(), cos.function());
}

TEST_F(PureNodeTest, RunReadsInputsInOrderAndKeepsOutputOnFailure) {
  const PureFnNode<double, double, double> node(counting_add);
  NodeRunner runner = build(node);

  FakeRunContext ctx(2, 1);
  ctx.outputs()[0] = Data::make(7.0);
  g_calls = 0;
  // Both unset: the error is the one of input 0, and input 1 is not read.
  Result<void> r = (*runner)(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "input is not set");
  EXPECT_EQ(ctx.reads(), std::vector<std::size_t>{0});
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(*ctx.output_as<double>(0), 7.0);

  // No conversion: an i64 on an f64 pin is refused.
  ctx.set_input<double>(0, 1.0);
  ctx.set_input<int64_t>(1, 2);
  r = (*runner)(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid input type");
  EXPECT_EQ(g_calls, 0);

  ctx.set_input<double>(1, 2.5);
  Data old = ctx.outputs()[0].clone();
  EXPECT_EQ(old.strong_count(), 2u);
  ASSERT_TRUE((*runner)(ctx));
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(*ctx.output_as<double>(0), 3.5);
  EXPECT_EQ(old.strong_count(), 1u) << "the previous output value was not released";
}

TEST_F(PureNodeTest, FunctionErrorIsReturnedUnchanged) {
  const PureFnNode<double, double> node(failing_fn);
  FakeRunContext ctx(1, 1);
  ctx.set_input<double>(0, 1.0);
  ctx.outputs()[0] = Data::make(7.0);
  Result<void> r = (*build(node))(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), exec_graph_toolbox::Error("boom"));
  EXPECT_EQ(*ctx.output_as<double>(0), 7.0);

  // A node with too few output slots reports the store error.
  const PureFnNode<double, double> ok(core::float_neg);
  FakeRunContext no_outputs(1, 0);
  no_outputs.set_input<double>(0, 1.0);
  r = (*build(ok))(no_outputs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid output index");
}

TEST_F(PureNodeTest, InputsAreReadInPlaceAndARunAllocatesOnlyItsOutput) {
  const PureFnNode<std::string, std::string> node(remember_address);
  NodeRunner runner = build(node);
  FakeRunContext ctx(1, 1);
  ctx.set_input<std::string>(0, std::string(100, 'x'));
  ASSERT_TRUE((*runner)(ctx));
  EXPECT_EQ(g_seen, ctx.inputs()[0].value()) << "the input was copied";

  const PureFnNode<double, double, double> add(core::float_add);
  NodeRunner add_runner = build(add);
  FakeRunContext actx(2, 1);
  actx.set_input<double>(0, 1.0);
  actx.set_input<double>(1, 2.0);
  actx.reserve_reads(16);
  ASSERT_TRUE((*add_runner)(actx));  // warm-up: the previous output is now set
  if (!VSR_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation counting is off under sanitizers";
  g_allocations = 0;
  g_counting = true;
  Result<void> r = (*add_runner)(actx);
  g_counting = false;
  ASSERT_TRUE(r);
  EXPECT_EQ(g_allocations.load(), 1);
}

TEST_F(PureNodeTest, VariadicSignatures) {
  const VariadicFoldNode<int64_t> fold(core::integer_add);
  const VariadicListNode<bool, bool> list(core::boolean_and);
  const Signature f = signature_of(fold);
  const Signature l = signature_of(list);
  ASSERT_EQ(f.inputs.size(), 3u);
  ASSERT_EQ(l.inputs.size(), 3u);
  EXPECT_EQ(f.inputs[0].count, PinCount::One);
  EXPECT_EQ(f.inputs[2].count, PinCount::ZeroOrMore);
  EXPECT_EQ(f.inputs[2].default_count, 0u);
  EXPECT_EQ(f.inputs[2].type, exec_graph_toolbox::SignaturePinType(SigScalar{types_.i64}));
  EXPECT_EQ(f.inputs[2].container, PinContainer::Single);
  EXPECT_FALSE(f.inputs[2].is_const);
  EXPECT_EQ(l.inputs[2].default_count, 2u);
  ASSERT_EQ(l.outputs.size(), 1u);

  // The builder's check refuses a node with one input before any runner exists.
  const std::vector<exec_graph_toolbox::ActualPin> one = {{concrete(types_.i64), "A"}};
  const std::vector<exec_graph_toolbox::ActualPin> out = {{concrete(types_.i64), "Result"}};
  auto checked = exec_graph_toolbox::check_signature(registry().types(), f, one, out);
  guard_.reset();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "expected at least 2 inputs, got 1");
}

TEST_F(PureNodeTest, FoldIsLeftToRightAndStopsAtTheFirstError) {
  struct Case {
    VariadicFoldNode<int64_t>::Fn fn;
    std::vector<int64_t> inputs;
    bool ok;
    int64_t value;
    const char* error;
    std::vector<std::size_t> reads;
  };
  const std::vector<Case> cases = {
      {core::integer_sub, {10, 3, 2}, true, 5, nullptr, {0, 1, 2}},
      {core::integer_sub, {10, 3}, true, 7, nullptr, {0, 1}},
      {core::integer_div, {1, 0, 5}, false, 0, "division by zero", {0, 1}},
      {core::integer_sub,
       {std::numeric_limits<int64_t>::min(), 1, -5},
       false,
       0,
       "integer overflow",
       {0, 1}},
      {core::integer_max, {3, 9, -2, 9}, true, 9, nullptr, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    const VariadicFoldNode<int64_t> node(c.fn);
    NodeRunner runner = build(node, c.inputs.size(), concrete(types_.i64));
    FakeRunContext ctx(c.inputs.size(), 1);
    for (std::size_t i = 0; i < c.inputs.size(); ++i) ctx.set_input<int64_t>(i, c.inputs[i]);
    ctx.outputs()[0] = Data::make<int64_t>(-1);
    Result<void> r = (*runner)(ctx);
    EXPECT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*ctx.output_as<int64_t>(0), c.value);
    } else {
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(*ctx.output_as<int64_t>(0), -1);
    }
    EXPECT_EQ(ctx.reads(), c.reads);
  }

  const VariadicFoldNode<double> div(core::float_div);
  FakeRunContext ctx(3, 1);
  ctx.set_input(0, 8.0);
  ctx.set_input(1, 2.0);
  ctx.set_input(2, 2.0);
  ASSERT_TRUE((*build(div, 3, concrete(types_.f64)))(ctx));
  EXPECT_EQ(*ctx.output_as<double>(0), 2.0);
}

// A pure function node's kernel: inputs of their types give the function's result in place;
// a wrong type, a missing input or the function's failure leave the output alone.
TEST_F(PureNodeTest, FunctionKernelComputesOrDeclines) {
  const PureFnNode<double, double, double> add(counting_add);
  const NodeRunner add_runner = build(add, 2, concrete(types_.f64));
  const FastRun fast = fast_run_of(add_runner);
  ASSERT_NE(fast.kernel, nullptr);
  const Data one = Data::make<double>(1.0);
  const Data two = Data::make<double>(2.0);
  const Data text = Data::make<std::string>("2");
  const Data unset{};
  Data out = Data::make<double>(-1.0);
  const Data* both[] = {&one, &two};
  g_calls = 0;
  EXPECT_TRUE(fast.kernel(fast.bound, both, 2, &out, 1));
  EXPECT_EQ(*out.downcast_ref<double>(), 3.0);
  EXPECT_EQ(g_calls, 1);
  out = Data::make<double>(-1.0);
  const Data* mixed[] = {&one, &text};
  const Data* missing[] = {&one, &unset};
  EXPECT_FALSE(fast.kernel(fast.bound, mixed, 2, &out, 1));
  EXPECT_FALSE(fast.kernel(fast.bound, missing, 2, &out, 1));
  EXPECT_FALSE(fast.kernel(fast.bound, both, 1, &out, 1));
  EXPECT_EQ(g_calls, 1);

  const PureFnNode<double, double> failing(failing_fn);
  const NodeRunner failing_runner = build(failing, 1, concrete(types_.f64));
  const FastRun failing_fast = fast_run_of(failing_runner);
  EXPECT_FALSE(failing_fast.kernel(failing_fast.bound, both, 1, &out, 1));
  EXPECT_EQ(*out.downcast_ref<double>(), -1.0);
}

// The kernel the graph runner calls without a run context: it takes two inputs of the node's
// type and writes the output, and in every other case changes nothing and declines.
TEST_F(PureNodeTest, FoldKernelTakesTwoInputsOrDeclines) {
  const VariadicFoldNode<int64_t> add(core::integer_add);
  const NodeRunner two = build(add, 2, concrete(types_.i64));
  const FastRun fast = fast_run_of(two);
  ASSERT_NE(fast.kernel, nullptr);
  struct Case {
    Data a, b;
    bool done;
    int64_t out;
  };
  const Case cases[] = {
      {Data::make<int64_t>(40), Data::make<int64_t>(2), true, 42},
      {Data::make<int64_t>(std::numeric_limits<int64_t>::max()), Data::make<int64_t>(1), false, -1},
      {Data::make<int64_t>(1), Data::make<double>(1.0), false, -1},
  };
  for (const Case& c : cases) {
    const Data* inputs[] = {&c.a, &c.b};
    Data out = Data::make<int64_t>(-1);
    EXPECT_EQ(fast.kernel(fast.bound, inputs, 2, &out, 1), c.done);
    EXPECT_EQ(*out.downcast_ref<int64_t>(), c.out);
  }
  // Three inputs, or no output slot: the runner's own way.
  const Data one = Data::make<int64_t>(1);
  const Data* three[] = {&one, &one, &one};
  Data out = Data::make<int64_t>(-1);
  const NodeRunner three_inputs = build(add, 3, concrete(types_.i64));
  const FastRun wide = fast_run_of(three_inputs);
  EXPECT_FALSE(wide.kernel(wide.bound, three, 3, &out, 1));
  EXPECT_FALSE(fast.kernel(fast.bound, three, 2, &out, 0));
  EXPECT_EQ(*out.downcast_ref<int64_t>(), -1);
}

// The arithmetic folds the catalogue registers run inline in the direct form: every result
// and every error (overflow, a wrong or missing input) is the one the function or the general
// way gives, and a failed run leaves the output alone.
TEST_F(PureNodeTest, InlineFoldsGiveTheFunctionsOwnResults) {
  const auto run_direct = [](const NodeRunner& runner, Data a, Data b) {
    std::vector<Data> inputs;
    inputs.push_back(std::move(a));
    inputs.push_back(std::move(b));
    testing::DirectRunContext ctx(std::move(inputs), 1);
    ctx.outputs()[0] = Data::make<std::string>("before");
    const FastRun fast = fast_run_of(runner);
    Result<void> ran = fast.call(fast.bound, ctx);
    if (!ran) {
      EXPECT_EQ(*ctx.output_as<std::string>(0), "before");
    }
    return std::make_pair(std::move(ran), std::move(ctx.outputs()[0]));
  };

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<std::pair<int64_t, int64_t>> ints = {
      {7, -3}, {0, 0}, {kMax, 1}, {kMin, 1}, {kMin, -1}, {kMax / 2 + 1, 2}, {-1, kMin}};
  for (VariadicFoldNode<int64_t>::Fn fn :
       {core::integer_add, core::integer_sub, core::integer_mul}) {
    NodeRunner runner = build(VariadicFoldNode<int64_t>(fn), 2, concrete(types_.i64));
    for (const auto& [a, b] : ints) {
      auto [ran, out] = run_direct(runner, Data::make<int64_t>(a), Data::make_inline<int64_t>(b));
      Result<int64_t> expected = fn(a, b);
      ASSERT_EQ(ran.has_value(), expected.has_value()) << a << " " << b;
      if (expected) {
        EXPECT_EQ(*out.downcast_ref<int64_t>(), *expected) << a << " " << b;
      } else {
        EXPECT_EQ(ran.error().message, expected.error().message);
      }
    }
  }

  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<double, double>> floats = {
      {1.5, 0.25}, {inf, -inf}, {nan, 1.0}, {-0.0, 0.0}, {1e308, 10.0}};
  for (VariadicFoldNode<double>::Fn fn : {core::float_add, core::float_sub, core::float_mul}) {
    NodeRunner runner = build(VariadicFoldNode<double>(fn), 2, concrete(types_.f64));
    for (const auto& [a, b] : floats) {
      auto [ran, out] = run_direct(runner, Data::make_inline<double>(a), Data::make<double>(b));
      ASSERT_TRUE(ran);
      const double got = *out.downcast_ref<double>();
      const double expected = *fn(a, b);
      EXPECT_TRUE(std::isnan(expected)
                      ? std::isnan(got)
                      : got == expected && std::signbit(got) == std::signbit(expected))
          << a << " " << b;
    }
    EXPECT_EQ(
        run_direct(runner, Data::make<double>(1.0), Data::make<int64_t>(1)).first.error().message,
        "invalid input type");
    EXPECT_EQ(run_direct(runner, Data(), Data::make<double>(1.0)).first.error().message,
              "input is not set");
  }
}

TEST_F(PureNodeTest, FoldAndListWithAnUnsetThirdInput) {
  const VariadicFoldNode<int64_t> fold(core::integer_add);
  FakeRunContext f(3, 1);
  f.set_input<int64_t>(0, 1);
  f.set_input<int64_t>(1, 2);
  f.outputs()[0] = Data::make<int64_t>(-1);
  Result<void> r = (*build(fold, 3, concrete(types_.i64)))(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "input is not set");
  EXPECT_EQ(*f.output_as<int64_t>(0), -1);

  const VariadicListNode<bool, bool> list(core::boolean_xor);
  FakeRunContext l(3, 1);
  l.set_input(0, true);
  l.set_input(1, true);
  r = (*build(list, 3, concrete(types_.boolean)))(l);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "input is not set");
  EXPECT_TRUE(l.outputs()[0].is_null());

  l.set_input(2, true);
  ASSERT_TRUE((*build(list, 3, concrete(types_.boolean)))(l));
  EXPECT_TRUE(*l.output_as<bool>(0));

  const VariadicListNode<std::string, std::string> concat(core::string_concat);
  FakeRunContext c(4, 1);
  for (std::size_t i = 0; i < 4; ++i) c.set_input(i, std::string(1, static_cast<char>('a' + i)));
  ASSERT_TRUE((*build(concat, 4, concrete(types_.string)))(c));
  EXPECT_EQ(*c.output_as<std::string>(0), "abcd");
}

Result<std::tuple<double, double, double>> split3(const double& v) {
  return std::tuple{v, v * 2, v * 3};
}

TEST_F(PureNodeTest, ArrayAndMultiOutputShapes) {
  const ArrayReduceFnNode<double, double> sum(core::float_sum_of_array);
  const Signature s = signature_of(sum);
  ASSERT_EQ(s.inputs.size(), 1u);
  EXPECT_EQ(s.inputs[0].container, PinContainer::Array);
  EXPECT_EQ(s.inputs[0].count, PinCount::One);
  EXPECT_EQ(s.inputs[0].type, exec_graph_toolbox::SignaturePinType(SigScalar{types_.f64}));

  // Wrong array element type, or a single value, is refused.
  NodeRunner sum_runner = build(sum);
  for (int which = 0; which < 2; ++which) {
    FakeRunContext ctx(1, 1);
    if (which == 0) ctx.set_input(0, std::vector<int64_t>{1, 2});
    if (which == 1) ctx.set_input(0, 1.5);
    Result<void> r = (*sum_runner)(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid input type");
  }
  FakeRunContext ok(1, 1);
  ok.set_input(0, std::vector<double>{1.0, 2.5});
  ASSERT_TRUE((*sum_runner)(ok));
  EXPECT_EQ(*ok.output_as<double>(0), 3.5);

  // The separator is read only after the array was accepted.
  const ArrayArgFnNode<std::string, std::string, std::string> join(core::string_concat_array);
  NodeRunner join_runner = build(join);
  FakeRunContext unset(2, 1);
  unset.set_input(1, std::string("/"));
  EXPECT_EQ((*join_runner)(unset).error().message, "input is not set");
  EXPECT_EQ(unset.reads(), std::vector<std::size_t>{0});
  FakeRunContext wrong(2, 1);
  wrong.set_input(0, std::vector<int64_t>{});
  EXPECT_EQ((*join_runner)(wrong).error().message, "invalid input type");
  EXPECT_EQ(wrong.reads(), std::vector<std::size_t>{0});
  wrong.set_input(0, std::vector<std::string>{"a", "b"});
  wrong.set_input(1, std::string("/"));
  ASSERT_TRUE((*join_runner)(wrong));
  EXPECT_EQ(*wrong.output_as<std::string>(0), "a/b");

  // Index first, then the value; a failing second store leaves the first written.
  const ArrayIndexFnNode<int64_t> min(core::integer_min_of_array);
  const Signature m = signature_of(min);
  ASSERT_EQ(m.outputs.size(), 2u);
  EXPECT_EQ(m.outputs[0].type, exec_graph_toolbox::SignaturePinType(SigScalar{types_.i64}));
  FakeRunContext idx(1, 2);
  idx.set_input(0, std::vector<int64_t>{3, 1, 1});
  ASSERT_TRUE((*build(min))(idx));
  EXPECT_EQ(*idx.output_as<int64_t>(0), 1);
  EXPECT_EQ(*idx.output_as<int64_t>(1), 1);
  FakeRunContext short_outputs(1, 1);
  short_outputs.set_input(0, std::vector<int64_t>{5, 4});
  EXPECT_EQ((*build(min))(short_outputs).error().message, "invalid output index");
  EXPECT_EQ(*short_outputs.output_as<int64_t>(0), 1);

  const TripleOutputFnNode<double, double, double, double> triple(split3);
  EXPECT_EQ(signature_of(triple).outputs.size(), 3u);
  FakeRunContext t(1, 3);
  t.set_input(0, 1.5);
  ASSERT_TRUE((*build(triple))(t));
  EXPECT_EQ(*t.output_as<double>(0), 1.5);
  EXPECT_EQ(*t.output_as<double>(1), 3.0);
  EXPECT_EQ(*t.output_as<double>(2), 4.5);
}

TEST_F(PureNodeTest, RegisteredNodeTypesKeepTheirOwnFunctions) {
  {
    auto guard = shared_.write();
    Registry& registry = guard->get();
    registry.register_node("math/float/sin",
                           std::make_unique<PureFnNode<double, double>>(core::float_sin));
    registry.register_node("math/float/neg",
                           std::make_unique<PureFnNode<double, double>>(core::float_neg));
    registry.register_node("math/integer/sub",
                           std::make_unique<VariadicFoldNode<int64_t>>(core::integer_sub));
  }
  auto guard = shared_.read();
  const NodeDef* sin = guard->get().get_node_type("math/float/sin");
  const NodeDef* neg = guard->get().get_node_type("math/float/neg");
  const NodeDef* sub = guard->get().get_node_type("math/integer/sub");
  ASSERT_TRUE(sin && neg && sub);
  EXPECT_EQ(sin->type_id(), neg->type_id());
  EXPECT_EQ(sin->signature(guard->get()), neg->signature(guard->get()));
  EXPECT_EQ(sub->signature(guard->get()).inputs.size(), 3u);

  FakeRunContext ctx(1, 1);
  ctx.set_input(0, 2.0);
  ASSERT_TRUE((*build(*neg))(ctx));
  EXPECT_EQ(*ctx.output_as<double>(0), -2.0);
  ASSERT_TRUE((*build(*sin))(ctx));
  EXPECT_EQ(*ctx.output_as<double>(0), std::sin(2.0));
}

double half(const double& v) noexcept { return v / 2; }
std::tuple<double, double, double> spread(const double& v) { return {v, -v, 0.0}; }

TEST_F(PureNodeTest, InfallibleFunctionsFitTheShapes) {
  const PureFnNode<double, double> node(infallible<&half>);
  FakeRunContext ctx(1, 1);
  ctx.set_input(0, 3.0);
  ASSERT_TRUE((*build(node))(ctx));
  EXPECT_EQ(*ctx.output_as<double>(0), 1.5);

  const TripleOutputFnNode<double, double, double, double> triple(infallible<&spread>);
  FakeRunContext t(1, 3);
  t.set_input(0, 2.0);
  ASSERT_TRUE((*build(triple))(t));
  EXPECT_EQ(*t.output_as<double>(1), -2.0);
}

}  // namespace
}  // namespace exec_graph_runner
