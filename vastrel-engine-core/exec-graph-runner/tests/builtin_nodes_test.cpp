// Data and typed built-in nodes: select, literal, JSON encode/decode, conversions, custom
// enumeration, bit-mask and structure nodes, the macro node and the timer period.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "builtin_test_support.hpp"
#include "exec_graph_runner/registration/builtin_data_types.hpp"
#include "exec_graph_runner/registry/macro_node.hpp"
#include "fake_node_context.hpp"

namespace exec_graph_runner::builtin_testing {
namespace {

using testing::FakeRunContext;

GraphBuildContext build_context(const Fixture& fx, std::vector<PinDataType> inputs,
                                std::vector<PinDataType> outputs) {
  GraphBuildContext ctx;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ctx.inputs.push_back(BuildInputPin{"in" + std::to_string(i), inputs[i], {}});
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    ctx.outputs.push_back(NamedPin{"out" + std::to_string(i), outputs[i]});
  }
  ctx.registry_handle = fx.registry;
  ctx.name = "node";
  ctx.finish_setup();
  return ctx;
}

NodeRunner runner_of(const NodeDef& def, GraphBuildContext ctx) {
  Result<NodeInstance> built = def.build(ctx);
  if (!built) {
    ADD_FAILURE() << built.error().message;
    return make_node_runner([](RunContext&) -> Result<void> { return tb::fail("not built"); });
  }
  return std::get<node_instance::Sync>(*built).runner;
}

std::string run_error(const NodeRunner& runner, FakeRunContext& ctx) {
  Result<void> ran = (*runner)(ctx);
  return ran ? std::string("ok") : ran.error().message;
}

// ---- select and literal ----

TEST(BuiltinSelect, ByIndexHandsOnTheChosenSharedValue) {
  Fixture fx = make_fixture();
  builtin::SelectByIndexNode node;
  const PinDataType f64 = concrete(fx.f64);
  NodeRunner runner = runner_of(node, build_context(fx, {concrete(fx.i64), f64, f64}, {f64}));
  struct Case {
    std::int64_t index;
    std::string want;
  };
  for (const Case& c : {Case{0, "ok"}, Case{1, "ok"}, Case{2, "index 2 is out of range"},
                        Case{-1, "index -1 is out of range"}}) {
    FakeRunContext ctx(3, 1);
    ctx.set_input<std::int64_t>(0, c.index);
    ctx.set_input<double>(1, 10.0);
    ctx.set_input<double>(2, 11.0);
    EXPECT_EQ(run_error(runner, ctx), c.want) << c.index;
    if (c.want == "ok") {
      EXPECT_EQ(ctx.outputs()[0].value(), ctx.inputs()[c.index + 1].value());
    } else {
      EXPECT_TRUE(ctx.outputs()[0].is_null());
    }
  }
  // Two extra options: four in all.
  NodeRunner four =
      runner_of(node, build_context(fx, {concrete(fx.i64), f64, f64, f64, f64}, {f64}));
  FakeRunContext ctx(5, 1);
  ctx.set_input<std::int64_t>(0, 3);
  ctx.set_input<double>(4, 3.0);
  EXPECT_EQ(run_error(four, ctx), "ok");
  EXPECT_EQ(*ctx.output_as<double>(0), 3.0);
}

TEST(BuiltinSelect, ByConditionReadsOnlyTheChosenInputAndLiteralPassesItsInputOn) {
  Fixture fx = make_fixture();
  builtin::SelectByConditionNode node;
  NodeRunner runner = runner_of(node, build_context(fx, {}, {}));
  FakeRunContext ctx(3, 1);
  ctx.set_input<bool>(0, true);
  ctx.set_input<std::string>(1, "a");
  EXPECT_EQ(run_error(runner, ctx), "ok");
  EXPECT_EQ(ctx.outputs()[0].value(), ctx.inputs()[1].value());
  EXPECT_EQ(ctx.reads(), (std::vector<std::size_t>{0, 1}));

  builtin::LiteralAnyNode literal;
  NodeRunner pass = runner_of(literal, build_context(fx, {}, {}));
  FakeRunContext lit(1, 1);
  EXPECT_EQ(run_error(pass, lit), "input is not set");
  lit.set_input<std::string>(0, "text");
  EXPECT_EQ(run_error(pass, lit), "ok");
  EXPECT_EQ(lit.outputs()[0].value(), lit.inputs()[0].value());
  EXPECT_EQ(lit.inputs()[0].strong_count(), 2u);
}

// ---- JSON ----

Json parse(std::string_view text) { return exec_graph_toolbox::parse_json(text).value(); }

TEST(BuiltinJson, EncodeUsesTheBoundTypeWithItsContainer) {
  Fixture fx = make_fixture();
  builtin::JsonEncode encode;
  const PinDataType json = concrete(fx.json);
  struct Case {
    PinDataType type;
    Data value;
    std::string want;
  };
  Case cases[] = {
      {json, Data::make(JsonValue{parse(R"({"b":1,"a":[true,null]})")}),
       R"({"b":1,"a":[true,null]})"},
      {concrete(fx.f64, PinContainer::Option), Data::make(std::optional<double>{}), "null"},
      {concrete(fx.f64, PinContainer::Array), Data::make(std::vector<double>{1.5, -2.0}),
       "[1.5,-2.0]"},
      {concrete(fx.var_name), Data::make(VarName{"my_var"}), R"("my_var")"},
  };
  for (Case& c : cases) {
    NodeRunner runner = runner_of(encode, build_context(fx, {c.type}, {json}));
    FakeRunContext ctx(1, 1);
    ctx.inputs()[0] = std::move(c.value);
    ASSERT_EQ(run_error(runner, ctx), "ok") << c.want;
    const JsonValue* out = ctx.output_as<JsonValue>(0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(exec_graph_toolbox::write_json(out->value), c.want);
  }
  // A value of another type than the bound one.
  NodeRunner runner = runner_of(encode, build_context(fx, {concrete(fx.f64)}, {json}));
  FakeRunContext ctx(1, 1);
  ctx.set_input<std::string>(0, "x");
  EXPECT_EQ(run_error(runner, ctx), "wrong data type");
  EXPECT_TRUE(ctx.outputs()[0].is_null());
  // A type the registry cannot serialise.
  NodeRunner none = runner_of(encode, build_context(fx, {concrete(fx.no_default)}, {json}));
  ctx.inputs()[0] = Data::make(NoDefault{});
  EXPECT_EQ(run_error(none, ctx), "type no_default is not serializable");
}

TEST(BuiltinJson, DecodeCopiesTheJsonIntoTheBoundType) {
  Fixture fx = make_fixture();
  builtin::JsonDecode decode;
  const PinDataType json = concrete(fx.json);
  auto run = [&](PinDataType type, Data input, FakeRunContext& ctx) {
    NodeRunner runner = runner_of(decode, build_context(fx, {json}, {type}));
    ctx.inputs()[0] = std::move(input);
    return run_error(runner, ctx);
  };
  {
    FakeRunContext ctx(1, 1);
    Data input = Data::make(JsonValue{parse(R"({"a":1})")});
    EXPECT_EQ(run(json, input.clone(), ctx), "ok");
    EXPECT_NE(ctx.outputs()[0].value(), input.value());
    EXPECT_TRUE(json_values_equal(ctx.output_as<JsonValue>(0)->value, parse(R"({"a":1})")));
  }
  {
    FakeRunContext ctx(1, 1);
    EXPECT_EQ(
        run(concrete(fx.json, PinContainer::Option), Data::make(JsonValue{Json(nullptr)}), ctx),
        "ok");
    const auto* none = ctx.output_as<std::optional<JsonValue>>(0);
    ASSERT_NE(none, nullptr);
    EXPECT_FALSE(none->has_value());
  }
  {
    FakeRunContext ctx(1, 1);
    EXPECT_EQ(run(concrete(fx.f64), Data::make(JsonValue{Json("a")}), ctx),
              R"(invalid type: string "a", expected f64)");
    EXPECT_TRUE(ctx.outputs()[0].is_null());
  }
  {
    FakeRunContext ctx(1, 1);
    EXPECT_EQ(run(concrete(fx.f64), Data::make(std::string("1.0")), ctx), "invalid input type");
  }
  {
    FakeRunContext ctx(1, 1);
    EXPECT_EQ(run(concrete(fx.no_default), Data::make(JsonValue{}), ctx),
              "type no_default is not deserializable");
  }
}

// `levels` arrays nested in one another, built in place (no recursive copy).
Json nested_arrays(int levels) {
  Json root = Json::array();
  Json* inner = &root;
  for (int i = 1; i < levels; ++i) {
    inner->push_back(Json::array());
    inner = &inner->back();
  }
  return root;
}

TEST(BuiltinJson, NestingIsBoundedByTheReadersLimit) {
  EXPECT_TRUE(check_json_depth(nested_arrays(127)).has_value());
  EXPECT_EQ(check_json_depth(nested_arrays(128)).error().message, "recursion limit exceeded");
  EXPECT_EQ(deserialize_value<JsonValue>(nested_arrays(128)).error().message,
            "recursion limit exceeded");
  EXPECT_TRUE(deserialize_value<JsonValue>(nested_arrays(127)).has_value());

  // Decoding into json refuses a value nested too deep.
  Fixture fx = make_fixture();
  NodeRunner decode =
      runner_of(builtin::JsonDecode(), build_context(fx, {concrete(fx.json)}, {concrete(fx.json)}));
  FakeRunContext ctx(1, 1);
  ctx.inputs()[0] = Data::make(JsonValue{nested_arrays(200)});
  EXPECT_EQ(run_error(decode, ctx), "recursion limit exceeded");
  EXPECT_TRUE(ctx.outputs()[0].is_null());

  // Equality walks without recursion; the debug form stops descending at the limit.
  Json a = nested_arrays(100000), b = nested_arrays(100000);
  EXPECT_TRUE(json_values_equal(a, b));
  Json* bottom = &b;
  while (!bottom->empty()) bottom = &bottom->back();
  bottom->push_back(1);
  EXPECT_FALSE(json_values_equal(a, b));
  std::string text;
  debug_json(a, text, false);
  EXPECT_NE(text.find("Array .."), std::string::npos);
}

TEST(BuiltinJson, RegistrationAndSignatures) {
  Fixture fx = make_fixture();
  {
    Registry r;
    testing_support::register_builtin_trait_names(r);
    declare_with_impls<JsonValue>(r, "json");
    SharedRegistry shared(std::move(r));
    registration::register_json_nodes(shared);
    auto guard = shared.read();
    ASSERT_TRUE(guard.has_value());
    const NodeType* encode = guard->get().get_node_docs("json/encode");
    ASSERT_NE(encode, nullptr);
    EXPECT_EQ(encode->label, "JSON Encode");
    EXPECT_EQ(encode->category, NodeCategory(CoreCategory::Utilities_Serialize));
    EXPECT_NE(guard->get().get_node_type("json/decode"), nullptr);
  }
  auto guard = fx.registry.read();
  Signature encode = builtin::JsonEncode().signature(guard->get());
  ASSERT_EQ(encode.trait_requirements.size(), 1u);
  EXPECT_EQ(encode.trait_requirements[0].trait_name, "Serialize");
  EXPECT_EQ(encode.inputs[0].container, PinContainer::Any);
  Signature decode = builtin::JsonDecode().signature(guard->get());
  EXPECT_EQ(decode.trait_requirements[0].trait_name, "Deserialize");
}

// ---- conversions ----

TEST(BuiltinConvert, BuildsOnlyForRegisteredPairsAndFailsAtRunOutOfRange) {
  Fixture fx = make_fixture();
  builtin::ConvertNode convert;
  builtin::LegacyConvertNode legacy;
  const PinDataType u8 = concrete(fx.u8), f64 = concrete(fx.f64), i64 = concrete(fx.i64);
  {
    NodeRunner runner = runner_of(convert, build_context(fx, {u8}, {f64}));
    FakeRunContext ctx(1, 1);
    ctx.set_input<std::uint8_t>(0, 200);
    EXPECT_EQ(run_error(runner, ctx), "ok");
    EXPECT_EQ(*ctx.output_as<double>(0), 200.0);
  }
  {
    NodeRunner runner = runner_of(legacy, build_context(fx, {i64}, {u8}));
    FakeRunContext ctx(1, 1);
    ctx.set_input<std::int64_t>(0, 300);
    EXPECT_EQ(run_error(runner, ctx), "out of range integral type conversion attempted");
    ctx.set_input<double>(0, 3.0);
    EXPECT_EQ(run_error(runner, ctx), "invalid type");
  }
  for (auto [from, to] : {std::pair{f64, concrete(fx.boolean)}, std::pair{f64, f64},
                          std::pair{concrete(fx.i64, PinContainer::Array), u8}}) {
    GraphBuildContext ctx = build_context(fx, {from}, {to});
    Result<NodeInstance> built = convert.build(ctx);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message, "conversion not implemented for those types");
  }
  EXPECT_EQ(builtin::convert_legacy_docs().inputs.at(0).name, "");
}

// ---- custom types ----

std::vector<EnumVariant> variants(
    std::initializer_list<std::pair<const char*, std::uint32_t>> list) {
  std::vector<EnumVariant> out;
  for (auto [name, value] : list) out.push_back(enum_variant(name, value));
  return out;
}

TEST(BuiltinEnums, SwitchFollowsTheVariantAndIntConversionsKeepTheLow32Bits) {
  Fixture fx = make_fixture();
  {
    auto guard = fx.registry.write();
    auto registered = guard->get().register_enum_type(
        std::nullopt, "flight_mode", "", variants({{"A", 1}, {"B", 2}}), DataTypeCategory::Custom);
    ASSERT_TRUE(registered.has_value()) << registered.error().message;
    const NodeType* docs = guard->get().get_node_docs("enum/flight_mode/switch");
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->label, "Switch on Flight_mode");
    ASSERT_EQ(docs->outflows.size(), 2u);
    EXPECT_EQ(docs->outflows[1].name, "B");
  }
  for (auto [value, want] : {std::pair{2, std::vector<std::string>{"\"B\""}},
                             std::pair{7, std::vector<std::string>{"!variant not found"}}}) {
    Doc doc = start_doc();
    doc.node("from", "enum/from_int", {sock("Int", "i64", Json(value))},
             {sock("Enum", "flight_mode")});
    doc.node("switch", "enum/flight_mode/switch",
             {sock("exec", "flow"), sock("Enum", "flight_mode")},
             {sock("A", "flow"), sock("B", "flow")});
    log_node(doc, "a", "A");
    log_node(doc, "b", "B");
    doc.edge("start", "exec", "switch", "exec")
        .edge("from", "Enum", "switch", "Enum")
        .edge("switch", "A", "a", "exec")
        .edge("switch", "B", "b", "exec");
    EXPECT_EQ(run_from_start(fx, std::move(doc)), want);
  }

  PinDataType mode;
  {
    auto guard = fx.registry.read();
    mode = guard->get().get_type_id("flight_mode").value();
  }
  NodeRunner from =
      runner_of(builtin::EnumFromIntNode(), build_context(fx, {concrete(fx.i64)}, {mode}));
  NodeRunner to =
      runner_of(builtin::EnumToIntNode(), build_context(fx, {mode}, {concrete(fx.i64)}));
  for (auto [in, want] :
       {std::pair<std::int64_t, std::int64_t>{7, 7}, {-1, 4294967295}, {4294967296, 0}}) {
    FakeRunContext ctx(1, 1);
    ctx.set_input<std::int64_t>(0, in);
    ASSERT_EQ(run_error(from, ctx), "ok");
    EXPECT_EQ(ctx.output_as<EnumValue>(0)->value, static_cast<std::uint32_t>(want));
    FakeRunContext back(1, 1);
    back.inputs()[0] = ctx.outputs()[0].clone();
    ASSERT_EQ(run_error(to, back), "ok");
    EXPECT_EQ(*back.output_as<std::int64_t>(0), want);
  }
  FakeRunContext wrong(1, 1);
  wrong.set_input<std::int64_t>(0, 1);
  EXPECT_EQ(run_error(to, wrong), "expected enum");

  // A type without the "Enum" implementation.
  GraphBuildContext plain = build_context(fx, {concrete(fx.i64)}, {concrete(fx.f64)});
  EXPECT_EQ(builtin::EnumFromIntNode().build(plain).error().message, "missing trait registration");
}

TEST(BuiltinBitmasks, MakeBreakAndIntConversions) {
  Fixture fx = make_fixture();
  PinDataType flags_type;
  {
    auto guard = fx.registry.write();
    auto registered = guard->get().register_bitmask_type(
        std::nullopt, "mode_flags", "", variants({{"Z", 0}, {"A", 1}, {"B", 2}, {"AB", 3}}),
        DataTypeCategory::Custom);
    ASSERT_TRUE(registered.has_value()) << registered.error().message;
    flags_type = concrete(*registered);
    EXPECT_EQ(guard->get().get_node_docs("bitmask/mode_flags/make")->label, "Make Mode_flags");
    EXPECT_EQ(guard->get().get_node_docs("bitmask/mode_flags/break")->label, "Break Mode_flags");
  }
  std::optional<RegistryReadGuard> guard(fx.registry.read().value());
  const NodeDef* make = guard->get().get_node_type("bitmask/mode_flags/make");
  const NodeDef* split = guard->get().get_node_type("bitmask/mode_flags/break");
  ASSERT_NE(make, nullptr);
  ASSERT_NE(split, nullptr);
  NodeRunner make_runner = runner_of(*make, build_context(fx, {}, {}));
  NodeRunner break_runner = runner_of(*split, build_context(fx, {}, {}));
  guard.reset();

  FakeRunContext made(4, 1);
  for (std::size_t i = 0; i < 4; ++i) made.set_input<bool>(i, i == 1 || i == 3);
  ASSERT_EQ(run_error(make_runner, made), "ok");
  EXPECT_EQ(made.output_as<BitmaskValue>(0)->bits, 3u);

  const EnumVariants flags = made.output_as<BitmaskValue>(0)->flags;
  for (auto [bits, want] : {std::pair{3u, std::vector<bool>{true, true, true, true}},
                            std::pair{1u, std::vector<bool>{true, true, false, false}},
                            std::pair{0u, std::vector<bool>{true, false, false, false}}}) {
    FakeRunContext split_ctx(1, 4);
    split_ctx.inputs()[0] = Data::make(BitmaskValue{flags, bits});
    ASSERT_EQ(run_error(break_runner, split_ctx), "ok");
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(*split_ctx.output_as<bool>(i), want[i]) << bits;
  }
  FakeRunContext not_mask(1, 4);
  not_mask.inputs()[0] = Data::make(EnumValue{flags, 1});
  EXPECT_EQ(run_error(break_runner, not_mask), "expected enum");

  NodeRunner from =
      runner_of(builtin::BitmaskFromIntNode(), build_context(fx, {concrete(fx.i64)}, {flags_type}));
  NodeRunner to =
      runner_of(builtin::BitmaskToIntNode(), build_context(fx, {flags_type}, {concrete(fx.i64)}));
  for (auto [in, want] : {std::pair<std::int64_t, std::int64_t>{256, 256}, {-1, 4294967295}}) {
    FakeRunContext ctx(1, 1);
    ctx.set_input<std::int64_t>(0, in);
    ASSERT_EQ(run_error(from, ctx), "ok");
    FakeRunContext back(1, 1);
    back.inputs()[0] = ctx.outputs()[0].clone();
    ASSERT_EQ(run_error(to, back), "ok");
    EXPECT_EQ(*back.output_as<std::int64_t>(0), want);
  }
  GraphBuildContext enum_out = build_context(fx, {concrete(fx.i64)}, {concrete(fx.f64)});
  EXPECT_EQ(builtin::BitmaskFromIntNode().build(enum_out).error().message,
            "missing trait registration");
}

TEST(BuiltinStructs, MakeAndBreakOfUserStructures) {
  Fixture fx = make_fixture();
  std::vector<StructField> fields{StructField("a", concrete(fx.f64)),
                                  StructField("b", concrete(fx.string)).with_description("B.")};
  {
    auto guard = fx.registry.write();
    ASSERT_TRUE(
        guard->get()
            .register_struct_type(std::nullopt, "pose", "", fields, DataTypeCategory::Custom)
            .has_value());
    ASSERT_TRUE(
        guard->get()
            .register_struct_type(std::nullopt, "2d_point", "", fields, DataTypeCategory::Custom)
            .has_value());
    const NodeType* make = guard->get().get_node_docs("struct/pose/make");
    const NodeType* split = guard->get().get_node_docs("struct/pose/break");
    ASSERT_NE(make, nullptr);
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(make->label, "Make Pose");
    EXPECT_EQ(make->description, "Creates Pose from its components.");
    EXPECT_EQ(make->inputs.at(1).description, "B.");
    EXPECT_EQ(make->outputs.at(0).name, "Result");
    EXPECT_EQ(split->label, "Break Pose");
    EXPECT_EQ(split->description, "Breaks Pose into its components.");
    EXPECT_EQ(split->inputs.at(0).name, "Value");
    EXPECT_EQ(split->outputs.at(0).description, "");
    EXPECT_EQ(guard->get().get_node_docs("struct/2d_point/make")->label, "Make 2d_point");
  }
  std::optional<RegistryReadGuard> guard(fx.registry.read().value());
  NodeRunner make =
      runner_of(*guard->get().get_node_type("struct/pose/make"), build_context(fx, {}, {}));
  NodeRunner split =
      runner_of(*guard->get().get_node_type("struct/pose/break"), build_context(fx, {}, {}));
  guard.reset();

  FakeRunContext made(2, 1);
  made.set_input<double>(0, 1.5);
  made.set_input<std::string>(1, "x");
  ASSERT_EQ(run_error(make, made), "ok");
  DataRef structure = made.outputs()[0].ref();
  ASSERT_EQ(structure.field_count(), 2u);
  EXPECT_EQ(structure.field_name_at(0), "a");
  EXPECT_EQ(structure.field_name_at(1), "b");
  EXPECT_EQ(*structure.field("b").downcast_ref<std::string>(), "x");

  FakeRunContext split_ctx(1, 2);
  split_ctx.inputs()[0] = made.outputs()[0].clone();
  ASSERT_EQ(run_error(split, split_ctx), "ok");
  EXPECT_EQ(*split_ctx.output_as<double>(0), 1.5);
  EXPECT_EQ(*split_ctx.output_as<std::string>(1), "x");

  DynamicStruct partial;
  partial.insert("a", Data::make(2.0));
  FakeRunContext missing(1, 2);
  missing.inputs()[0] = Data::make(std::move(partial));
  EXPECT_EQ(run_error(split, missing), "field not found");
  EXPECT_TRUE(missing.outputs()[0].is_null());
  missing.set_input<double>(0, 1.0);
  EXPECT_EQ(run_error(split, missing), "expected struct");
}

// ---- macro node, timer period ----

TEST(BuiltinMacroNode, KeepsItsSignatureAndRefusesToBuild) {
  Fixture fx = make_fixture();
  Signature boundary;
  boundary.inputs = {tb::SignaturePin{}};
  boundary.outputs = {tb::signature_pin_from_type(concrete(fx.f64))};
  MacroNode node("my_macro", boundary);
  auto guard = fx.registry.read();
  EXPECT_EQ(node.signature(guard->get()), boundary);
  EXPECT_EQ(node.signature(guard->get()), node.signature(guard->get()));
  GraphBuildContext ctx = build_context(fx, {}, {});
  EXPECT_EQ(node.build(ctx).error().message, "macro node my_macro cannot be expanded");
}

TEST(BuiltinEvents, TimerPeriodFromTheHzConstant) {
  using namespace std::chrono_literals;
  Data two = Data::make(2.0), half = Data::make(0.5);
  EXPECT_EQ(builtin::timer_period(&two).value(), 500ms);
  EXPECT_EQ(builtin::timer_period(&half).value(), 2s);
  EXPECT_EQ(builtin::timer_period(nullptr).error().message, "frequency must be constant");
  Data integer = Data::make(std::int64_t{2});
  EXPECT_EQ(builtin::timer_period(&integer).error().message, "unable to get frequency");
  for (double hz : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), 1e-300}) {
    Data value = Data::make(hz);
    EXPECT_EQ(builtin::timer_period(&value).error().message, "invalid frequency, must be > 0")
        << hz;
  }
  // A period of zero would fire in a busy loop.
  Data infinite = Data::make(std::numeric_limits<double>::infinity());
  EXPECT_EQ(builtin::timer_period(&infinite).error().message,
            "invalid frequency inf: too high for a period of at least 1 ns");
  Fixture fx = make_fixture();
  auto guard = fx.registry.read();
  Signature timer = builtin::OnTimerNode().signature(guard->get());
  ASSERT_EQ(timer.inputs.size(), 1u);
  EXPECT_TRUE(timer.inputs[0].is_const);
  GraphBuildContext ctx = build_context(fx, {}, {});
  EXPECT_TRUE(
      std::holds_alternative<node_instance::EventEntry>(builtin::OnTickNode().build(ctx).value()));
}

}  // namespace
}  // namespace exec_graph_runner::builtin_testing
