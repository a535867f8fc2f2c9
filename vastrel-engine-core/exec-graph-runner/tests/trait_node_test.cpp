#include "exec_graph_runner/node_kinds/trait_node.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "fake_node_context.hpp"
#include "node_test_registry.hpp"

namespace exec_graph_runner {
namespace {

using exec_graph_toolbox::fail;
using testing::FakeBuildContext;
using testing::FakeRunContext;
namespace ops = nodes::operators;

int g_op_calls = 0;

// f64 records as a built-in value type carries them in its type registration.
Result<bool> f64_lt(DataRef a, DataRef b) {
  ++g_op_calls;
  const double* x = a.downcast_ref<double>();
  const double* y = b.downcast_ref<double>();
  if (!x || !y) return fail(ops::kInvalidType);
  return *x < *y;
}
Result<bool> f64_gt(DataRef a, DataRef b) { return f64_lt(b, a); }
Result<bool> never(DataRef, DataRef) { return fail("unexpected entry"); }
Result<bool> f64_eq(DataRef a, DataRef b) {
  ++g_op_calls;
  const double* x = a.downcast_ref<double>();
  const double* y = b.downcast_ref<double>();
  if (!x || !y) return fail(ops::kInvalidType);
  return *x == *y;
}
Result<bool> f64_ne(DataRef a, DataRef b) {
  auto r = f64_eq(a, b);
  if (!r) return r;
  return !*r;
}
Result<bool> f64_is_nan(DataRef v) {
  const double* x = v.downcast_ref<double>();
  if (!x) return fail(ops::kInvalidType);
  return std::isnan(*x);
}
Result<bool> f64_is_finite(DataRef v) {
  const double* x = v.downcast_ref<double>();
  if (!x) return fail(ops::kInvalidType);
  return std::isfinite(*x);
}
Result<std::string> f64_to_string(DataRef v) {
  const double* x = v.downcast_ref<double>();
  if (!x) return fail(ops::kInvalidType);
  return std::to_string(*x);
}
Result<Data> f64_lerp(DataRef a, DataRef b, double t) {
  ++g_op_calls;
  const double* x = a.downcast_ref<double>();
  const double* y = b.downcast_ref<double>();
  if (!x || !y) return fail(ops::kInvalidType);
  return Data::make(*x + (*y - *x) * t);
}
// A registry-table record that wins over the type registration's.
Result<bool> always_true(DataRef, DataRef) { return true; }

class TraitNodeTest : public ::testing::Test {
 protected:
  TraitNodeTest() {
    Registry registry;
    types_ = testing::declare_scalar_types(registry);
    registry.register_trait_name<ReflectToString>("ToString");
    registry.register_trait_name<ReflectCheckNaN>("NaN");
    registry.register_trait_name<ReflectEq>("Eq");
    registry.register_trait_name<ReflectOrd>("Ord");
    registry.register_trait_name<ReflectLerp>("Lerp");
    registry.register_trait_name<ReflectSlerp>("Slerp");
    TypeRegistration& f64 = registry.reflection_registration_mut(type_id_of<double>());
    f64.insert(ReflectOrd{f64_lt, never, f64_gt, never});
    f64.insert(ReflectEq{f64_eq, f64_ne});
    f64.insert(ReflectCheckNaN{f64_is_nan, f64_is_finite});
    f64.insert(ReflectToString{f64_to_string});
    f64.insert(ReflectLerp{f64_lerp});
    // A run-time type with its "Eq" record in the registry's own table.
    auto custom = exec_graph_toolbox::registry_declare_type(registry.types(), "my_enum");
    custom_ = *custom;
    registry.insert_impl(concrete(custom_), ReflectEq{always_true, always_true});
    shared_ = SharedRegistry(std::move(registry));
  }

  Signature signature_of(const NodeDef& def) {
    auto guard = shared_.read();
    return def.signature(guard->get());
  }
  Result<NodeInstance> build(const NodeDef& def, std::size_t inputs, PinDataType type) {
    FakeBuildContext ctx(shared_, testing::pins_of(inputs, type));
    return def.build(ctx);
  }
  NodeRunner runner(const NodeDef& def, std::size_t inputs, PinDataType type) {
    Result<NodeInstance> instance = build(def, inputs, type);
    EXPECT_TRUE(instance.has_value()) << instance.error().message;
    const auto& sync = std::get<node_instance::Sync>(*instance);
    EXPECT_TRUE(sync.memory.empty());
    return sync.runner;
  }
  PinDataType f64() const { return concrete(types_.f64); }

  testing::TestTypes types_;
  ScalarDataTypeId custom_ = 0;
  SharedRegistry shared_;
};

TEST_F(TraitNodeTest, Signatures) {
  using exec_graph_toolbox::SigScalar;
  using exec_graph_toolbox::SigWildcard;
  const Signature to_string = signature_of(ToStringTraitNode(trait_select::to_string));
  ASSERT_EQ(to_string.inputs.size(), 1u);
  EXPECT_EQ(to_string.inputs[0], trait_node_detail::wildcard_pin());
  EXPECT_EQ(to_string.inputs[0].type, exec_graph_toolbox::SignaturePinType(SigWildcard{0}));
  EXPECT_EQ(to_string.outputs[0].type,
            exec_graph_toolbox::SignaturePinType(SigScalar{types_.string}));
  EXPECT_EQ(to_string.trait_requirements,
            (std::vector<exec_graph_toolbox::TraitRequirement>{{0, "ToString"}}));

  const Signature eq = signature_of(EqTraitNode(trait_select::eq));
  EXPECT_EQ(eq.inputs.size(), 2u);
  EXPECT_EQ(eq.outputs[0].type, exec_graph_toolbox::SignaturePinType(SigScalar{types_.boolean}));
  EXPECT_EQ(eq.trait_requirements[0].trait_name, "Eq");

  const Signature lerp = signature_of(LerpTraitNode(trait_select::lerp));
  ASSERT_EQ(lerp.inputs.size(), 3u);
  EXPECT_EQ(lerp.inputs[2].type, exec_graph_toolbox::SignaturePinType(SigScalar{types_.f64}));
  EXPECT_EQ(lerp.outputs[0], trait_node_detail::wildcard_pin());
  EXPECT_EQ(signature_of(SlerpTraitNode(trait_select::slerp)).trait_requirements[0].trait_name,
            "Slerp");
  EXPECT_EQ(signature_of(NaNTraitNode(trait_select::is_nan)).trait_requirements[0].trait_name,
            "NaN");

  // One implementation per instance.
  const auto key = [](const NodeDef& d) { return std::pair{d.type_id().hi, d.type_id().lo}; };
  const std::set<std::pair<uint64_t, uint64_t>> ids = {
      key(ToStringTraitNode(trait_select::to_string)),
      key(NaNTraitNode(trait_select::is_nan)),
      key(EqTraitNode(trait_select::eq)),
      key(OrdTraitNode(trait_select::lt)),
      key(LerpTraitNode(trait_select::lerp)),
      key(SlerpTraitNode(trait_select::slerp)),
  };
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(OrdTraitNode(trait_select::lt).type_id(), OrdTraitNode(trait_select::ge).type_id());
}

TEST_F(TraitNodeTest, SelectorsPickEntriesOfOneRecord) {
  const OrdTraitNode less(trait_select::lt), greater(trait_select::gt);
  FakeRunContext ctx(2, 1);
  ctx.set_input(0, 1.0);
  ctx.set_input(1, 2.0);
  ASSERT_TRUE((*runner(less, 2, f64()))(ctx));
  EXPECT_TRUE(*ctx.output_as<bool>(0));
  ASSERT_TRUE((*runner(greater, 2, f64()))(ctx));
  EXPECT_FALSE(*ctx.output_as<bool>(0));
  // Entries 1 and 3 of this test record fail on purpose, showing which entry ran.
  EXPECT_EQ((*runner(OrdTraitNode(trait_select::le), 2, f64()))(ctx).error().message,
            "unexpected entry");
  EXPECT_EQ((*runner(OrdTraitNode(trait_select::ge), 2, f64()))(ctx).error().message,
            "unexpected entry");
}

TEST_F(TraitNodeTest, RecordLookupOrderAndMissingTrait) {
  // The registry's table holds the custom type's record.
  FakeRunContext ctx(2, 1);
  ctx.set_input(0, 1.0);
  ctx.set_input(1, 2.0);
  ASSERT_TRUE((*runner(EqTraitNode(trait_select::eq), 2, concrete(custom_)))(ctx));
  EXPECT_TRUE(*ctx.output_as<bool>(0));

  // The table wins over the type registration when both hold one.
  {
    auto guard = shared_.write();
    guard->get().insert_impl(f64(), ReflectEq{always_true, always_true});
  }
  ASSERT_TRUE((*runner(EqTraitNode(trait_select::eq), 2, f64()))(ctx));
  EXPECT_TRUE(*ctx.output_as<bool>(0));

  // A type without the trait: the build fails, nothing is built.
  for (PinDataType type : {concrete(types_.string), concrete(custom_)}) {
    Result<NodeInstance> built = build(OrdTraitNode(trait_select::lt), 2, type);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, "missing trait registration");
  }
  EXPECT_FALSE(build(LerpTraitNode(trait_select::lerp), 3, concrete(types_.i64)));
  EXPECT_FALSE(build(SlerpTraitNode(trait_select::slerp), 3, f64()));
  // The lock is released on every path: a writer gets in afterwards.
  EXPECT_TRUE(shared_.write().has_value());
}

TEST_F(TraitNodeTest, PoisonedRegistryFailsTheBuild) {
  try {
    auto guard = shared_.write();
    throw 1;
  } catch (int) {
  }
  ASSERT_TRUE(shared_.is_poisoned());
  Result<NodeInstance> built = build(EqTraitNode(trait_select::eq), 2, f64());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "registry lock poisoned");
}

TEST_F(TraitNodeTest, RunnersCheckInputsInOrder) {
  NodeRunner equal = runner(EqTraitNode(trait_select::eq), 2, f64());
  FakeRunContext b_unset(2, 1);
  b_unset.set_input(0, 1.0);
  g_op_calls = 0;
  EXPECT_EQ((*equal)(b_unset).error().message, "input is not set");
  EXPECT_EQ(b_unset.reads(), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(g_op_calls, 0);
  EXPECT_TRUE(b_unset.outputs()[0].is_null());

  FakeRunContext one_input(1, 1);
  one_input.set_input(0, 1.0);
  EXPECT_EQ((*equal)(one_input).error().message, "invalid input index");

  // The operation's own error: a value of another type than the record's.
  FakeRunContext mixed(2, 1);
  mixed.set_input(0, 1.0);
  mixed.set_input(1, std::string("1"));
  EXPECT_EQ((*equal)(mixed).error().message, "invalid type");

  NodeRunner lerp = runner(LerpTraitNode(trait_select::lerp), 3, f64());
  FakeRunContext bad_alpha(3, 1);
  bad_alpha.set_input(0, 0.0);
  bad_alpha.set_input(1, 10.0);
  bad_alpha.set_input(2, int64_t{1});
  g_op_calls = 0;
  EXPECT_EQ((*lerp)(bad_alpha).error().message, "invalid input type");
  EXPECT_EQ(g_op_calls, 0);
  bad_alpha.set_input(2, 0.25);
  ASSERT_TRUE((*lerp)(bad_alpha));
  EXPECT_EQ(*bad_alpha.output_as<double>(0), 2.5);

  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  NodeRunner is_finite = runner(NaNTraitNode(trait_select::is_finite), 1, f64());
  NodeRunner is_nan = runner(NaNTraitNode(trait_select::is_nan), 1, f64());
  for (double v : {inf, nan, 1.0}) {
    FakeRunContext ctx(1, 1);
    ctx.set_input(0, v);
    ASSERT_TRUE((*is_finite)(ctx));
    EXPECT_EQ(*ctx.output_as<bool>(0), std::isfinite(v));
    ASSERT_TRUE((*is_nan)(ctx));
    EXPECT_EQ(*ctx.output_as<bool>(0), std::isnan(v));
  }

  FakeRunContext text(1, 1);
  text.set_input(0, 1.5);
  ASSERT_TRUE((*runner(ToStringTraitNode(trait_select::to_string), 1, f64()))(text));
  EXPECT_EQ(*text.output_as<std::string>(0), "1.500000");
}

// The comparison's kernel: two inputs compared in place, or nothing changed and the call left
// to the runner (which reports the failure).
TEST_F(TraitNodeTest, CompareKernelComparesOrDeclines) {
  const NodeRunner less_than = runner(OrdTraitNode(trait_select::lt), 2, f64());
  const FastRun fast = fast_run_of(less_than);
  ASSERT_NE(fast.kernel, nullptr);
  const Data one = Data::make<double>(1.0);
  const Data two = Data::make<double>(2.0);
  const Data text = Data::make<std::string>("2");
  Data out;
  const Data* less[] = {&one, &two};
  EXPECT_TRUE(fast.kernel(fast.bound, less, 2, &out, 1));
  EXPECT_EQ(*out.downcast_ref<bool>(), true);
  const Data* greater[] = {&two, &one};
  EXPECT_TRUE(fast.kernel(fast.bound, greater, 2, &out, 1));
  EXPECT_EQ(*out.downcast_ref<bool>(), false);
  out.reset();
  const Data* mixed[] = {&one, &text};
  EXPECT_FALSE(fast.kernel(fast.bound, mixed, 2, &out, 1));
  EXPECT_FALSE(fast.kernel(fast.bound, less, 1, &out, 1));
  EXPECT_FALSE(fast.kernel(fast.bound, less, 2, &out, 0));
  EXPECT_TRUE(out.is_null());
}

// Orderings of the plain numbers run inline in the direct form; they must agree with the
// type's own operations, NaN included, and anything else keeps the general way's errors.
TEST(PlainOrderings, DirectFormsAgreeWithTheOperations) {
  Registry registry;
  const testing::TestTypes types = testing::declare_scalar_types(registry);
  registry.register_trait_name<ReflectOrd>("Ord");
  registry.reflection_registration_mut(type_id_of<std::int64_t>())
      .insert(ops::ord_record<std::int64_t>());
  registry.reflection_registration_mut(type_id_of<double>()).insert(ops::ord_record<double>());
  const SharedRegistry shared(std::move(registry));

  const auto direct_form = [&](ops::CompareOp (*select)(const ReflectOrd&), ScalarDataTypeId type) {
    FakeBuildContext build(shared, testing::pins_of(2, concrete(type)));
    Result<NodeInstance> instance = OrdTraitNode(select).build(build);
    EXPECT_TRUE(instance) << instance.error().message;
    return std::get<node_instance::Sync>(*instance).runner;
  };
  const auto run = [](const NodeRunner& runner, Data a, Data b) {
    std::vector<Data> inputs;
    inputs.push_back(std::move(a));
    inputs.push_back(std::move(b));
    testing::DirectRunContext ctx(std::move(inputs), 1);
    const FastRun fast = fast_run_of(runner);
    Result<void> ran = fast.call(fast.bound, ctx);
    return ran ? Result<bool>(*ctx.output_as<bool>(0)) : Result<bool>(std::unexpected(ran.error()));
  };

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<std::int64_t, std::int64_t>> ints = {{1, 2}, {2, 2}, {3, -2}};
  const std::vector<std::pair<double, double>> floats = {
      {1.0, 2.0}, {2.0, 2.0}, {-0.0, 0.0}, {nan, 1.0}, {1.0, nan}};
  for (auto select : {trait_select::lt, trait_select::le, trait_select::gt, trait_select::ge}) {
    const NodeRunner on_ints = direct_form(select, types.i64);
    const ops::CompareOp int_op = select(ops::ord_record<std::int64_t>());
    for (const auto& [a, b] : ints) {
      EXPECT_EQ(*run(on_ints, Data::make<std::int64_t>(a), Data::make_inline<std::int64_t>(b)),
                *int_op(DataRef::of(a), DataRef::of(b)));
    }
    const NodeRunner on_floats = direct_form(select, types.f64);
    const ops::CompareOp float_op = select(ops::ord_record<double>());
    for (const auto& [a, b] : floats) {
      EXPECT_EQ(*run(on_floats, Data::make_inline<double>(a), Data::make<double>(b)),
                *float_op(DataRef::of(a), DataRef::of(b)));
    }
    EXPECT_EQ(run(on_ints, Data::make<std::int64_t>(1), Data::make<double>(1.0)).error().message,
              "invalid type");
    EXPECT_EQ(run(on_floats, Data(), Data::make<double>(1.0)).error().message, "input is not set");
  }
}

TEST_F(TraitNodeTest, GraphsGetTheirOwnRunners) {
  const EqTraitNode node(trait_select::eq);
  NodeRunner a = runner(node, 2, f64());
  NodeRunner b = runner(node, 2, f64());
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a.use_count(), 1);
}

}  // namespace
}  // namespace exec_graph_runner
