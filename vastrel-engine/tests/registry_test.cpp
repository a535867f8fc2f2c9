// Registry lookups, macros, pin schemas, node type registration and registry descriptions.
#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace vastrel_engine;

namespace {

const std::string kMacro = binding_test::graph_json(
    {binding_test::node_json("in", "macro/entry", {}, {{"exec", "flow", ""}}),
     binding_test::node_json("out", "macro/exit", {{"then", "flow", ""}}, {})});

std::string macro_text() {
  std::string text = kMacro;
  text.insert(text.find("\"operations\""),
              R"("metadata":{"type":"test/double_it","category":"Math/Float","label":"Double it",)"
              R"("helpText":"Doubles."},)");
  return text;
}

}  // namespace

TEST(RegistryTest, TypeLookupsAndCopies) {
  const Registry registry = Registry::init();
  EXPECT_TRUE(registry.type_id("string").has_value());
  EXPECT_EQ(registry.type_id("no such type"), std::nullopt);

  // A copy shares the registry; dropping one copy leaves the other usable.
  std::optional<Registry> copy(registry);
  EXPECT_EQ(*copy->raw(), *registry.raw());
  copy.reset();
  EXPECT_TRUE(registry.type_id("f64").has_value());
}

TEST(RegistryTest, NetworkNodesChangeNothing) {
  const Registry registry = Registry::init();
  const std::string before = RegistryInfo::init(registry, "core")->save();
  registry.add_network_nodes();
  EXPECT_EQ(RegistryInfo::init(registry, "core")->save(), before);
}

TEST(RegistryTest, MacroTextsWithNulNeverReachTheEngine) {
  const Registry registry = Registry::init();
  const auto refused = registry.register_macro(std::string("{\0}", 3));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().is_engine());
  EXPECT_EQ(refused.error().display().rfind("nul byte found in provided data at position: ", 0),
            0u);

  const auto bad = registry.register_macro("{not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_engine());
}

TEST(RegistryTest, PinSchemaRecords) {
  struct Case {
    PinSchema schema;
    std::uint8_t kind, container, count_byte, const_byte;
    FfiDataType type;
  };
  const Case cases[] = {
      {{.kind = 4, .data_type = 9, .container = 0, .is_const = false, .count = 1},
       16,
       32,
       48,
       1,
       9},
      {{.kind = 4, .data_type = 9, .container = 5, .is_const = true, .count = 1}, 16, 32, 49, 1, 9},
      {{.kind = 4, .data_type = 9, .container = 2, .is_const = false, .count = 0},
       16,
       34,
       48,
       0,
       9},
      {{.kind = 0, .data_type = 9, .container = 0}, 19, 32, 48, 1, 0},
      {{.kind = 1, .container = 3}, 20, 35, 48, 1, 0},
      {{.kind = 2, .container = 1}, 18, 33, 48, 1, 0},
      {{.kind = 3}, 17, 32, 48, 1, 0},
  };
  for (const Case& c : cases) {
    const auto record = to_engine_pin_schema(c.schema);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, c.kind);
    EXPECT_EQ(record->container, c.container);
    EXPECT_EQ(record->count, c.count_byte);
    EXPECT_EQ(record->is_const, c.const_byte);
    EXPECT_EQ(record->data_type, c.type);
  }
  EXPECT_FALSE(to_engine_pin_schema({.kind = 5}));
  EXPECT_FALSE(to_engine_pin_schema({.kind = 1, .container = 4}));
}

TEST(RegistryTest, NodeTypesDescribeThemselves) {
  const Registry registry = Registry::init();
  std::atomic<int> kind_releases{0};
  const auto registered = registry.register_node(NodeKind{
      .id = "test/proximity",
      .describe = [](NodeTypeDescription& node) -> EngineResult<void> {
        node.set_label("Proximity");
        node.set_description("Four sides.");
        const FfiDataType boolean = *node.type_id("boolean");
        for (const char* side : {"front", "back"}) {
          if (auto pin = node.add_input_schema({.kind = 4, .data_type = boolean}, side, ""); !pin) {
            return pin;
          }
        }
        node.add_output(*node.type_id("f64"), "distance", "metres");
        return {};
      },
      .build = Builder([token = binding_test::counted_token(kind_releases)](
                           BuildContextView&) -> EngineResult<Runner> {
        return Runner([](RunContextView&) -> EngineResult<void> { return {}; });
      })});
  ASSERT_TRUE(registered) << registered.error();

  const std::string json = RegistryInfo::init(registry, "simulator")->save();
  EXPECT_NE(json.find("test/proximity"), std::string::npos);
  EXPECT_NE(json.find("Four sides."), std::string::npos);

  // The same id again is refused, and the refused kind's builder is released at once.
  std::atomic<int> second_releases{0};
  const auto again = registry.register_node(
      NodeKind{.id = "test/proximity",
               .build = Builder([token = binding_test::counted_token(second_releases)](
                                    BuildContextView&) -> EngineResult<Runner> {
                 return std::unexpected(EngineError::from_message("unused"));
               })});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("already registered"), std::string::npos);
  EXPECT_EQ(second_releases, 1);

  // A description that fails registers nothing.
  const auto failed = registry.register_node(NodeKind{
      .id = "test/broken",
      .describe = [](NodeTypeDescription& node) -> EngineResult<void> {
        return node.add_input_schema({.kind = 4, .data_type = 0}, "x", "");
      },
      .build = Builder([](BuildContextView&) -> EngineResult<Runner> { return Runner(); })});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "type id not defined for concrete kind");
  EXPECT_EQ(RegistryInfo::init(registry, "x")->save().find("test/broken"), std::string::npos);

  EXPECT_FALSE(registry.register_node(NodeKind{.id = std::string("a\0b", 3)}));
  EXPECT_EQ(kind_releases, 0);
}

TEST(RegistryTest, UserDataGoesWithTheLastRegistryHandle) {
  std::atomic<int> releases{0};
  {
    const Registry registry = Registry::init();
    ASSERT_TRUE(registry.register_node(NodeKind{
        .id = "test/held",
        .build = Builder([token = binding_test::counted_token(releases)](
                             BuildContextView&) -> EngineResult<Runner> { return Runner(); })}));
    const Registry copy = registry;
    EXPECT_EQ(releases, 0);
  }
  EXPECT_EQ(releases, 1);
}

TEST(RegistryInfoTest, DescriptionsMergeAndSave) {
  const Registry core = Registry::init();
  const Registry drone = Registry::init();
  const Registry simulator = Registry::init();
  const auto macro = simulator.register_macro(macro_text());
  ASSERT_TRUE(macro) << macro.error();
  const auto twice = simulator.register_macro(macro_text());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "macro with name `test/double_it` already registered");

  auto first = RegistryInfo::init(core, "core");
  auto second = RegistryInfo::init(drone, "drone");
  auto third = RegistryInfo::init(simulator, "simulator");
  ASSERT_TRUE(first && second && third);
  auto merged = RegistryInfo::merge(*std::move(first), *std::move(second));
  ASSERT_TRUE(merged) << merged.error();
  merged = RegistryInfo::merge(*std::move(merged), *std::move(third));
  ASSERT_TRUE(merged) << merged.error();
  const std::string json = merged->save();
  EXPECT_EQ(json, merged->save());
  for (const char* key :
       {"\"colors\"", "\"types\"", "\"categories\"", "\"nodes\"", "test/double_it"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key;
  }

  const auto refused = RegistryInfo::init(core, std::string_view("co\0re", 5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "nul byte found in provided data at position: 2");
  EXPECT_TRUE(RegistryInfo::init(core, std::nullopt));
}

TEST(RegistryTest, OpaqueTypesNeedTheirDispose) {
  const Registry registry = Registry::init();
  const auto refused = registry.register_opaque_type({.id = "half_done"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dispose function is not set");
}
