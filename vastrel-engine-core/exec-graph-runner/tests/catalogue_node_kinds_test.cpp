#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "exec_graph_runner/catalogue/catalogue.hpp"
#include "exec_graph_runner/node/core_functions.hpp"
#include "exec_graph_runner/node_kinds/pure_node.hpp"
#include "exec_graph_runner/node_kinds/trait_node.hpp"
#include "fake_node_context.hpp"
#include "registration_test_support.hpp"

namespace exec_graph_runner {
namespace {

using catalogue::NodeRow;
using catalogue::register_node_row;
using exec_graph_toolbox::PinConcrete;
using exec_graph_toolbox::PinCount;
using exec_graph_toolbox::SigScalar;

void register_rows(Registry& registry, const std::vector<NodeRow>& rows) {
  for (const NodeRow& row : rows) register_node_row(registry, row);
}

const NodeRow& row_of(std::string_view id) {
  for (const auto* rows : {&catalogue::core_node_rows(), &catalogue::geometry_node_rows()}) {
    for (const NodeRow& row : *rows) {
      if (row.id == id) return row;
    }
  }
  ADD_FAILURE() << "no catalogue row " << id;
  std::abort();
}

// The catalogue's node types on the built-in and connector data types.
const Registry& reg() {
  static const Registry registry = [] {
    Registry r = testing::filled_type_registry();
    register_rows(r, catalogue::core_node_rows());
    register_rows(r, catalogue::geometry_node_rows());
    return r;
  }();
  return registry;
}

std::size_t kinds_of(const std::vector<std::string>& ids) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> kinds;
  for (const auto& id : ids) {
    const NodeDef* def = reg().get_node_type(id);
    EXPECT_NE(def, nullptr) << id;
    if (def) kinds.insert({def->type_id().hi, def->type_id().lo});
  }
  return kinds.size();
}

std::vector<std::string> ids_with_prefixes(std::initializer_list<std::string_view> prefixes,
                                           std::initializer_list<std::string_view> extra) {
  std::vector<std::string> out;
  for (std::string_view id : reg().node_type_ids()) {
    for (std::string_view prefix : prefixes) {
      if (id.starts_with(prefix)) out.emplace_back(id);
    }
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::string type_name(const exec_graph_toolbox::SignaturePin& pin) {
  const auto* scalar = std::get_if<SigScalar>(&pin.type);
  if (scalar == nullptr) return "?";
  std::string name = reg().format_type_name(concrete(scalar->scalar, pin.container));
  if (pin.count == PinCount::ZeroOrMore) name += "*" + std::to_string(pin.default_count);
  return name;
}

// "in, in -> out" with each pin's type name ("*N" marks a variadic pin with default count N).
std::string shape(std::string_view id) {
  Signature s = reg().get_node_type(id)->signature(reg());
  std::string out;
  for (std::size_t i = 0; i < s.inputs.size(); ++i) out += (i ? ", " : "") + type_name(s.inputs[i]);
  out += " ->";
  for (const auto& pin : s.outputs) out += " " + type_name(pin);
  for (const auto& req : s.trait_requirements) out += " [" + req.trait_name + "]";
  return out;
}

TEST(FunctionNodeRegistration, IdentifierAndKindCounts) {
  std::vector<std::string> core = ids_with_prefixes(
      {"math/integer/", "math/float/", "logic/", "string/", "literal/", "convert/", "compare/"},
      {"math/is_nan", "math/is_finite", "math/lerp", "math/slerp"});
  // Node types of their own, not function nodes.
  std::erase_if(core, [](const std::string& id) {
    return id == "literal/any" || id == "convert/any" || id == "convert/any/2";
  });
  EXPECT_EQ(core.size(), 107u);
  EXPECT_EQ(kinds_of(core), 33u);

  std::vector<std::string> vectors =
      ids_with_prefixes({"geom/vec2/", "geom/vec3/", "geom/vec4/"},
                        {"geom/rotor2/rotation_between", "geom/rotor3/rotation_between"});
  EXPECT_EQ(vectors.size(), 39u);
  EXPECT_EQ(kinds_of(vectors), 24u);

  std::vector<std::string> rotors =
      ids_with_prefixes({"geom/bivec2/", "geom/bivec3/", "geom/rotor2/", "geom/rotor3/"}, {});
  std::erase_if(rotors, [](const std::string& id) { return id.ends_with("rotation_between"); });
  EXPECT_EQ(rotors.size(), 27u);
  EXPECT_EQ(kinds_of(rotors), 24u);
}

TEST(FunctionNodeRegistration, SharedAndDistinctKinds) {
  auto same = [](std::string_view a, std::string_view b) {
    return reg().get_node_type(a)->type_id() == reg().get_node_type(b)->type_id();
  };
  EXPECT_TRUE(same("math/float/sin", "literal/float"));
  EXPECT_FALSE(same("math/float/sin", "math/float/pow"));
  EXPECT_FALSE(same("math/integer/rem", "math/integer/add"));
  EXPECT_TRUE(same("compare/less", "compare/greater"));
  EXPECT_TRUE(same("string/byte_length", "convert/string/integer"));
  EXPECT_TRUE(same("geom/vec2/distance", "geom/vec2/dot"));
  EXPECT_FALSE(same("geom/vec2/dot", "geom/vec3/dot"));
  EXPECT_FALSE(same("geom/vec2/reflect", "geom/vec2/add"));
  EXPECT_TRUE(same("geom/vec3/cross", "geom/vec3/reflect"));
  EXPECT_TRUE(same("geom/rotor2/length", "geom/rotor2/to_angle"));
  EXPECT_FALSE(same("geom/rotor2/length", "geom/rotor3/length"));
  EXPECT_TRUE(same("geom/bivec2/neg", "geom/bivec2/normalize"));
  EXPECT_TRUE(same("geom/rotor2/rotation_between", "geom/vec2/geom"));
}

TEST(FunctionNodeRegistration, Signatures) {
  const std::pair<const char*, const char*> cases[] = {
      {"logic/boolean/and", "boolean, boolean, boolean*2 -> boolean"},
      {"math/integer/add", "i64, i64, i64*0 -> i64"},
      {"math/integer/max_of_array", "array<i64> -> i64 i64"},
      {"math/float/max_of_array", "array<f64> -> i64 f64"},
      {"string/concat_array", "array<string>, string -> string"},
      {"math/float/consts/pi", " -> f64"},
      {"literal/boolean", "boolean -> boolean"},
      {"geom/rotor2/rotation_between", "vec2, vec2 -> rotor2"},
      {"geom/vec3/add", "vec3, vec3, vec3*0 -> vec3"},
      {"geom/vec2/rotate", "vec2, rotor2 -> vec2"},
      {"geom/vec2/splat", "f64 -> vec2"},
      {"geom/rotor3/from_euler", "f64, f64, f64 -> rotor3"},
      {"geom/rotor3/to_euler", "rotor3 -> f64 f64 f64"},
      {"geom/rotor2/from_angle_plane", "f64, bivec2 -> rotor2"},
      {"geom/bivec3/from_axis", "vec3 -> bivec3"},
      {"compare/less", "?, ? -> boolean [Ord]"},
      {"math/lerp", "?, ?, f64 -> ? [Lerp]"},
      {"convert/to_string", "? -> string [ToString]"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(shape(id), expected) << id;
}

TEST(FunctionNodeRegistration, FreshRecordsCarryTheDerivedLabel) {
  Registry registry = testing::filled_type_registry();
  registry.register_node("math/float/consts/ln_10", row_of("math/float/consts/ln_10").make());
  const NodeType* docs = registry.get_node_docs("math/float/consts/ln_10");
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->label, "Ln 10");
  EXPECT_TRUE(docs->inputs.empty());
  EXPECT_FALSE(docs->description.has_value());
  EXPECT_EQ(docs->category.path(), std::vector<std::string_view>{"Unsorted"});
}

TEST(FunctionNodeRegistration, OperatorBuildFindsTheValueTypesRecord) {
  SharedRegistry shared(testing::filled_type_registry());
  {
    auto writer = shared.write();
    ASSERT_TRUE(writer.has_value());
    register_rows(**writer, catalogue::core_node_rows());
  }
  ScalarDataTypeId f64 = testing::scalar_named(*shared.read().value(), "f64");
  ScalarDataTypeId uuid = testing::scalar_named(*shared.read().value(), "uuid");
  std::vector<BuildInputPin> pins;
  pins.push_back({"A", concrete(f64), {}});
  pins.push_back({"B", concrete(f64), {}});
  testing::FakeBuildContext build(shared, std::move(pins));
  const NodeDef* greater = shared.read().value()->get_node_type("compare/greater");
  auto instance = greater->build(build);
  ASSERT_TRUE(instance.has_value());
  testing::FakeRunContext ctx(2, 1);
  ctx.set_input(0, 2.0);
  ctx.set_input(1, 1.0);
  ASSERT_TRUE((*std::get<node_instance::Sync>(*instance).runner)(ctx).has_value());
  EXPECT_EQ(*ctx.output_as<bool>(0), true);

  std::vector<BuildInputPin> uuid_pins;
  uuid_pins.push_back({"A", concrete(uuid), {}});
  uuid_pins.push_back({"B", concrete(uuid), {}});
  testing::FakeBuildContext uuid_build(shared, std::move(uuid_pins));
  const NodeDef* equal = shared.read().value()->get_node_type("compare/equal");
  auto missing = equal->build(uuid_build);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing trait registration");
}

TEST(DocumentedNodeRegistration, AppliesDocsThenLabelCategoryAndNote) {
  Registry registry = testing::filled_type_registry();
  auto negates = [] {
    NodeType docs;
    docs.set_description("Negates.");
    docs.add_input("Value", "");
    docs.add_output("Result", "");
    return docs;
  };
  NodeType& entry = register_node_row(
      registry, {.id = "test/float_neg",
                 .make = []() -> std::unique_ptr<NodeDef> {
                   return std::make_unique<PureFnNode<double, double>>(&core::float_neg);
                 },
                 .docs = negates});
  EXPECT_EQ(entry.label, "Float Neg");
  EXPECT_EQ(entry.description, "Negates.");

  NodeType& labelled = register_node_row(
      registry, {.id = "test/float_abs",
                 .make = []() -> std::unique_ptr<NodeDef> {
                   return std::make_unique<PureFnNode<double, double>>(&core::float_abs);
                 },
                 .docs = negates,
                 .label = "Absolute",
                 .category = CoreCategory::Utilities_Struct,
                 .deprecated = "use something else"});
  EXPECT_EQ(labelled.label, "Absolute");
  EXPECT_EQ(labelled.deprecated, "use something else");
  EXPECT_EQ(labelled.category.path(), (std::vector<std::string_view>{"Utilities", "Struct"}));

  // The description checks the documentation against the signature.
  EXPECT_TRUE(registry.node_docs("test/float_neg", {}).has_value());
  register_node_row(registry, {.id = "test/float_sqrt",
                               .make = []() -> std::unique_ptr<NodeDef> {
                                 return std::make_unique<PureFnNode<double, double>>(
                                     &core::float_sqrt);
                               },
                               .docs = [] {
                                 NodeType wrong;
                                 wrong.add_input("A", "");
                                 wrong.add_input("B", "");
                                 wrong.add_output("Result", "");
                                 return wrong;
                               }});
  auto refused = registry.node_docs("test/float_sqrt", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "input docs missing for test/float_sqrt: 1 != 2");
}

TEST(FamilyNodeRegistration, ContainerEnumAndBitmaskNodes) {
  Registry registry = testing::filled_type_registry();
  for (const NodeRow& row : catalogue::core_node_rows()) {
    if (row.id.starts_with("array/") || row.id.starts_with("option/") ||
        row.id.ends_with("/to_int") || row.id.ends_with("/from_int")) {
      register_node_row(registry, row);
    }
  }
  EXPECT_EQ(registry.get_node_docs("array/make")->label, "Make Array");
  EXPECT_EQ(registry.get_node_docs("array/for_each")->label, "For Each Loop");
  using Path = std::vector<std::string_view>;
  std::size_t arrays = 0;
  std::size_t options = 0;
  std::size_t total = 0;
  for (std::string_view id : registry.node_type_ids()) {
    if (id.starts_with("struct/")) continue;  // from the data types
    ++total;
    const NodeType* docs = registry.get_node_docs(id);
    if (id.starts_with("array/")) {
      ++arrays;
      EXPECT_EQ(docs->category.path(), (Path{"Utilities", "Array"})) << id;
    } else if (id.starts_with("option/")) {
      ++options;
      EXPECT_EQ(docs->category.path(), (Path{"Utilities", "Option"})) << id;
    } else {
      EXPECT_EQ(docs->category.path(), (Path{"Utilities", "Operators"})) << id;
    }
    EXPECT_FALSE(docs->deprecated.has_value()) << id;
    // Every family documents exactly the pins its signature has.
    auto described = registry.node_docs(id, {});
    EXPECT_TRUE(described.has_value()) << id << ": " << described.error().message;
  }
  EXPECT_EQ(arrays, 18u);
  EXPECT_EQ(options, 6u);
  EXPECT_EQ(total, 28u);
}

TEST(NodeRegistrationDeathTest, DuplicateIdentifierStops) {
  auto twice = [] {
    Registry registry;
    register_rows(registry, catalogue::geometry_node_rows());
    register_rows(registry, catalogue::geometry_node_rows());
  };
  EXPECT_DEATH(twice(), "node with name `geom/vec2/splat` already registered");
  auto signature_without_types = [] {
    Registry registry;
    register_rows(registry, catalogue::geometry_node_rows());
    (void)registry.get_node_type("geom/vec4/length")->signature(registry);
  };
  EXPECT_DEATH(signature_without_types(), "");
}

TEST(NodeRegistration, OutsideInputIsRefusedNotFatal) {
  Registry registry;
  register_rows(registry, catalogue::core_node_rows());
  auto refused = registry.try_register_node(
      "math/float/sin", std::make_unique<PureFnNode<double, double>>(&core::float_cos));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "node with name `math/float/sin` already registered");
}

}  // namespace
}  // namespace exec_graph_runner
