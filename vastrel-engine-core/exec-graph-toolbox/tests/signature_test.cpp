#include "exec_graph_toolbox/signature.hpp"

#include <gtest/gtest.h>

namespace exec_graph_toolbox {
namespace {

namespace spec6 = versions::node_spec_v0_6_0;

class SignatureCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    f64 = *registry_declare_type(registry, "f64");
    i64 = *registry_declare_type(registry, "i64");
    boolean = *registry_declare_type(registry, "boolean");
    registry_add_type_trait(registry, f64, "Eq");
    registry_add_type_trait(registry, f64, "Ord");
    registry_add_type_trait(registry, boolean, "Eq");
  }

  PinDataType data(ScalarDataTypeIdx idx, PinContainer c = PinContainer::Single) {
    return PinConcrete{idx, c};
  }
  static ActualPin pin(PinDataType type, std::string name = "p") {
    return ActualPin{type, std::move(name)};
  }
  static SignaturePin variadic(SignaturePinType type) {
    SignaturePin p;
    p.count = PinCount::ZeroOrMore;
    p.type = type;
    return p;
  }
  std::expected<WildcardBindings, SignatureError> check(const Signature& s,
                                                        std::vector<ActualPin> ins,
                                                        std::vector<ActualPin> outs = {}) {
    return check_signature(registry, s, ins, outs);
  }
  std::string error_text(const Signature& s, std::vector<ActualPin> ins,
                         std::vector<ActualPin> outs = {}) {
    auto r = check(s, std::move(ins), std::move(outs));
    return r ? std::string("ok") : r.error().text();
  }

  ToolboxRegistry registry;
  ScalarDataTypeIdx f64 = 0, i64 = 0, boolean = 0;
};

TEST_F(SignatureCheck, BuildersChainAndMakePlainPins) {
  auto s = signature_require_trait(
      signature_output(signature_inputs(Signature{},
                                        std::vector<PinDataType>{
                                            PinFlow{}, PinWildcard{1, PinContainer::Array}}),
                       data(f64, PinContainer::Option)),
      1, "Ord");
  ASSERT_EQ(s.inputs.size(), 2u);
  EXPECT_EQ(s.inputs[0], (SignaturePin{PinCount::One, 0, SigFlow{}, false, PinContainer::Single}));
  EXPECT_EQ(s.inputs[1],
            (SignaturePin{PinCount::One, 0, SigWildcard{1}, false, PinContainer::Array}));
  EXPECT_EQ(s.outputs[0],
            (SignaturePin{PinCount::One, 0, SigScalar{f64}, false, PinContainer::Option}));
  EXPECT_EQ(s.trait_requirements, (std::vector<TraitRequirement>{{1, "Ord"}}));
}

TEST_F(SignatureCheck, CountsAndVariadicRules) {
  Signature empty;
  EXPECT_TRUE(check(empty, {}));
  EXPECT_TRUE(check(empty, {})->empty());
  EXPECT_EQ(error_text(empty, {pin(data(f64))}), "expected 0 inputs, got 1");

  auto two = signature_inputs(Signature{}, std::vector<PinDataType>{data(f64), data(f64)});
  EXPECT_EQ(error_text(two, {pin(data(f64)), pin(data(f64)), pin(data(f64))}),
            "expected 2 inputs, got 3");

  auto var = signature_input_pin(signature_input(Signature{}, data(f64)), variadic(SigScalar{i64}));
  EXPECT_EQ(error_text(var, {pin(data(f64))}), "ok");
  EXPECT_EQ(error_text(var, {pin(data(f64)), pin(data(i64)), pin(data(i64))}), "ok");
  EXPECT_EQ(error_text(var, {}), "expected at least 1 inputs, got 0");
  EXPECT_EQ(error_text(var, {pin(data(f64)), pin(data(i64)), pin(data(f64), "third")}),
            "wrong type for input `third`: expected i64, got f64");

  auto not_last = signature_input(signature_input_pin(Signature{}, variadic(SigAny{})), data(f64));
  auto r = check(not_last, {pin(data(f64))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SignatureError::Kind::InvalidSpec);
  EXPECT_EQ(r.error().text(), "invalid spec: variadic input must be last");

  Signature two_variadic;
  two_variadic.outputs = {variadic(SigAny{}), variadic(SigAny{})};
  EXPECT_EQ(error_text(two_variadic, {}, {}), "invalid spec: must only have one variadic output");
}

TEST_F(SignatureCheck, WildcardsBindOnFirstConcretePin) {
  auto s =
      signature_inputs(Signature{}, std::vector<PinDataType>{PinWildcard{0, PinContainer::Single},
                                                             PinWildcard{0, PinContainer::Single}});
  EXPECT_EQ(error_text(s, {pin(data(f64), "a"), pin(data(i64), "b")}),
            "wrong type for input `b`: expected f64, got i64");
  auto ok = check(s, {pin(data(f64)), pin(data(f64))});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (WildcardBindings{{0, f64}}));

  // An input binding constrains the outputs.
  auto io = signature_output(signature_input(Signature{}, PinWildcard{0, PinContainer::Single}),
                             PinWildcard{0, PinContainer::Single});
  EXPECT_EQ(error_text(io, {pin(data(f64))}, {pin(data(boolean), "out")}),
            "wrong type for output `out`: expected f64, got boolean");

  // Unbound: an actual wildcard of the same number only.
  auto one = signature_input(Signature{}, PinWildcard{0, PinContainer::Single});
  EXPECT_EQ(error_text(one, {pin(PinWildcard{0, PinContainer::Single})}), "ok");
  EXPECT_EQ(error_text(one, {pin(PinWildcard{1, PinContainer::Single}, "w")}),
            "wrong type for input `w`: expected wildcard/0, got wildcard/1");
  EXPECT_EQ(error_text(one, {pin(PinFlow{}, "w")}),
            "wrong type for input `w`: expected wildcard/0, got flow");
}

TEST_F(SignatureCheck, ContainersConstAndUnknownNames) {
  SignaturePin array_pin{PinCount::One, 0, SigScalar{f64}, false, PinContainer::Array};
  auto arr = signature_input_pin(Signature{}, array_pin);
  EXPECT_EQ(error_text(arr, {pin(data(f64), "x")}),
            "wrong type for input `x`: expected array<f64>, got f64");

  SignaturePin any_pin{PinCount::One, 0, SigScalar{f64}, false, PinContainer::Any};
  auto any = signature_input_pin(Signature{}, any_pin);
  for (auto c : {PinContainer::Single, PinContainer::Option, PinContainer::Array}) {
    EXPECT_EQ(error_text(any, {pin(data(f64, c))}), "ok");
  }
  EXPECT_EQ(error_text(any, {pin(data(i64, PinContainer::Option), "x")}),
            "wrong type for input `x`: expected any<f64>, got option<i64>");

  SignaturePin const_pin{PinCount::One, 0, SigScalar{f64}, true, PinContainer::Single};
  auto konst = signature_input_pin(Signature{}, const_pin);
  EXPECT_EQ(error_text(konst, {pin(data(i64), "x")}),
            "wrong type for input `x`: expected const f64, got i64");

  SignaturePin unbound_any{PinCount::One, 0, SigWildcard{1}, false, PinContainer::Any};
  EXPECT_EQ(error_text(signature_input_pin(Signature{}, unbound_any), {pin(PinFlow{}, "x")}),
            "wrong type for input `x`: expected any<wildcard/1>, got flow");

  // Indices outside the table only show as "unknown".
  auto stray = signature_input(Signature{}, data(99));
  EXPECT_EQ(error_text(stray, {pin(data(f64), "x")}),
            "wrong type for input `x`: expected unknown, got f64");

  // Any and AnyOrFlow accept every kind, flow included.
  auto anything = signature_input_pin(
      signature_input_pin(Signature{},
                          SignaturePin{PinCount::One, 0, SigAny{}, false, PinContainer::Single}),
      SignaturePin{PinCount::One, 0, SigAnyOrFlow{}, false, PinContainer::Single});
  EXPECT_EQ(error_text(anything, {pin(PinFlow{}), pin(data(i64))}), "ok");
}

TEST_F(SignatureCheck, TraitRequirements) {
  auto s = signature_require_trait(
      signature_require_trait(signature_input(Signature{}, PinWildcard{0, PinContainer::Single}), 0,
                              "Eq"),
      0, "Ord");
  EXPECT_EQ(error_text(s, {pin(data(f64))}), "ok");
  EXPECT_EQ(error_text(s, {pin(data(boolean))}), "type `boolean` does not implement `Ord`");
  EXPECT_EQ(error_text(s, {pin(data(i64))}), "type `i64` does not implement `Eq`");
  // A requirement on a wildcard no pin bound is not checked.
  EXPECT_EQ(error_text(s, {pin(PinWildcard{0, PinContainer::Single})}), "ok");
  EXPECT_EQ(error_text(s, {pin(data(42))}), "type `<unknown>` does not implement `Eq`");
}

TEST_F(SignatureCheck, PinsFromSpecifications) {
  ASSERT_TRUE(registry_declare_alias(registry, "float", f64));
  spec6::PinSpec spec;
  spec.pin_type = spec6::pin_type::Data{"float"};
  spec.count = PinCount::ZeroOrMore;
  spec.default_count = 3;
  spec.is_const = true;
  spec.container = PinContainer::Any;
  auto p = signature_pin_from_spec(spec, registry);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (SignaturePin{PinCount::ZeroOrMore, 3, SigScalar{f64}, true, PinContainer::Any}));

  struct Case {
    spec6::PinType type;
    SignaturePinType expected;
  };
  const Case kinds[] = {{spec6::pin_type::Flow{}, SigFlow{}},
                        {spec6::pin_type::Wildcard{4}, SigWildcard{4}},
                        {spec6::pin_type::UserDefined{}, SigAny{}},
                        {spec6::pin_type::UserDefinedOrFlow{}, SigAnyOrFlow{}}};
  for (const auto& c : kinds) {
    spec6::PinSpec s;
    s.pin_type = c.type;
    auto r = signature_pin_from_spec(s, registry);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, c.expected);
    EXPECT_EQ(r->default_count, 0u);
  }

  struct Error {
    std::string name;
    std::string message;
  };
  const Error errors[] = {
      {"array<f64>", "invalid container while parsing `array<f64>`"},
      {"array<float>", "invalid container while parsing `array<f64>`"},
      {"flow", "unexpected flow while parsing `flow`"},
      {"wildcard/2", "unexpected wildcard while parsing `wildcard/2`"},
      {"nothing", "data type `nothing` not found"},
      {"my type", "invalid data type `my type`"},
  };
  for (const auto& e : errors) {
    spec6::PinSpec s;
    s.pin_type = spec6::pin_type::Data{e.name};
    auto r = signature_pin_from_spec(s, registry);
    ASSERT_FALSE(r) << e.name;
    EXPECT_EQ(versions::data_type_error_text(r.error()), e.message);
  }
}

TEST_F(SignatureCheck, SignatureFromNodeSpecStopsAtFirstBadPin) {
  spec6::NodeSpec spec;
  spec6::PinSpec flow;
  flow.pin_type = spec6::pin_type::Flow{};
  spec6::PinSpec value;
  value.pin_type = spec6::pin_type::Data{"i64"};
  spec.inputs = {flow, value};
  spec.outputs = {value};
  auto s = signature_from_node_spec(spec, registry);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->inputs.size(), 2u);
  EXPECT_EQ(s->outputs[0].type, SignaturePinType(SigScalar{i64}));

  spec6::PinSpec bad;
  bad.pin_type = spec6::pin_type::Data{"missing"};
  spec.outputs.push_back(bad);
  auto failed = signature_from_node_spec(spec, registry);
  ASSERT_FALSE(failed);
  EXPECT_EQ(versions::data_type_error_text(failed.error()), "data type `missing` not found");
}

}  // namespace
}  // namespace exec_graph_toolbox
