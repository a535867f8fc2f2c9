// The registry's tables, lookups, traits, categories and shared form.

#include "exec_graph_runner/registry/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "registry_test_support.hpp"

namespace exec_graph_runner {
namespace {

using testing_support::declare;
using testing_support::fake_node;
using testing_support::FakeNode;
namespace tb = exec_graph_toolbox;

constexpr auto kSingle = PinContainer::Single;
constexpr auto kOption = PinContainer::Option;
constexpr auto kArray = PinContainer::Array;

TEST(RegistryTest, FreshRegistryKnowsNothing) {
  Registry registry(4, 4, 4);
  EXPECT_EQ(registry.get_node_type("debug/log"), nullptr);
  EXPECT_EQ(registry.get_type_id("boolean"), std::nullopt);
  EXPECT_EQ(registry.get_trait_name(graph_trait_id<DefaultImpl>()), std::nullopt);
  EXPECT_FALSE(registry.make_category("Unsorted").has_value());
  EXPECT_EQ(registry.get_conversion(concrete(1), concrete(2)), nullptr);
  EXPECT_EQ(registry.data_type_of<bool>(), std::nullopt);
  EXPECT_EQ(registry.get_macro("m"), nullptr);
  EXPECT_EQ(registry.node_type_count(), 0u);
  EXPECT_EQ(registry.retained_count(), 0u);
}

TEST(RegistryTest, RetainedObjectsLiveAsLongAsTheRegistry) {
  auto object = std::make_shared<int>(5);
  {
    Registry registry;
    registry.retain(object);
    Registry moved = std::move(registry);
    EXPECT_EQ(moved.retained_count(), 1u);
    EXPECT_EQ(object.use_count(), 2);
  }
  EXPECT_EQ(object.use_count(), 1);
}

TEST(RegistryTest, NodeRegistrationGivesDefaultDocsAndExactLookup) {
  Registry registry;
  NodeType& docs = registry.register_node("debug/log", fake_node({}, 7));
  EXPECT_EQ(docs.label, "Log");
  EXPECT_EQ(docs.description, std::nullopt);
  EXPECT_EQ(docs.deprecated, std::nullopt);
  EXPECT_TRUE(docs.category.is_kind(kUnsortedKind));
  EXPECT_TRUE(docs.inflows.empty() && docs.outflows.empty() && docs.inputs.empty() &&
              docs.outputs.empty());

  const auto* found = dynamic_cast<const FakeNode*>(registry.get_node_type("debug/log"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->tag(), 7);
  EXPECT_EQ(registry.get_node_type("Debug/Log"), nullptr);
  EXPECT_EQ(registry.get_node_type("debug/log/"), nullptr);
}

TEST(RegistryTest, OutsideDuplicateNodeIsRefusedAndKeepsTheFirst) {
  Registry registry;
  registry.register_node("debug/log", fake_node({}, 1)).set_description("first");
  auto again = registry.try_register_node("debug/log", fake_node({}, 2));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "node with name `debug/log` already registered");
  EXPECT_TRUE(again.error().backtrace.empty());
  EXPECT_EQ(dynamic_cast<const FakeNode*>(registry.get_node_type("debug/log"))->tag(), 1);
  EXPECT_EQ(registry.get_node_docs("debug/log")->description, "first");
  EXPECT_EQ(registry.node_type_count(), 1u);
}

TEST(RegistryDeathTest, BuiltInDuplicateNodeStopsTheProcess) {
  Registry registry;
  registry.register_node("flow/branch", fake_node());
  EXPECT_DEATH(registry.register_node("flow/branch", fake_node()),
               "node with name `flow/branch` already registered");
}

// ---- type names ----

class TypeNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boolean = declare(registry, "boolean");
    i64 = declare(registry, "i64");
    f64 = declare(registry, "f64");
    vec3 = declare(registry, "vec3");
    ASSERT_TRUE(tb::registry_declare_alias(registry.types(), "integer", i64));
    ASSERT_TRUE(tb::registry_declare_alias(registry.types(), "float", f64));
  }
  Registry registry;
  ScalarDataTypeId boolean = 0, i64 = 0, f64 = 0, vec3 = 0;
};

TEST_F(TypeNameTest, GetTypeIdTable) {
  struct Case {
    std::string_view text;
    std::optional<PinDataType> expected;
  };
  const Case cases[] = {
      {"boolean", concrete(boolean)},
      {"option<boolean>", concrete(boolean, kOption)},
      {"array<vec3>", concrete(vec3, kArray)},
      {"integer", concrete(i64)},
      {"i64", concrete(i64)},
      {"float", concrete(f64)},
      {"option<integer>", concrete(i64, kOption)},
      {"wildcard", wildcard(0)},
      {"wildcard/0", wildcard(0)},
      {"wildcard/255", wildcard(255)},
      {"array<wildcard/2>", wildcard(2, kArray)},
      {"flow", flow()},
      {"wildcard/256", std::nullopt},
      {"wildcard/x", std::nullopt},
      {"option<flow>", std::nullopt},
      {"array<flow>", std::nullopt},
      {"", std::nullopt},
      {"vec3/", std::nullopt},
      {"a//b", std::nullopt},
      {"Vec 3", std::nullopt},
      {"vec3<x", std::nullopt},
      {"list<vec3>", std::nullopt},
      {"Boolean", std::nullopt},
      {"option<array<u8>>", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry.get_type_id(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(registry.types().types.size(), 4u) << "lookups never create rows";
}

TEST_F(TypeNameTest, FormatTypeNameTable) {
  struct Case {
    PinDataType type;
    std::string_view expected;
  };
  const Case cases[] = {
      {wildcard(3, kOption), "option<wildcard/3>"}, {flow(), "flow"},
      {concrete(0, kArray), "<unknown>"},           {concrete(99), "<unknown>"},
      {concrete(vec3, kArray), "array<vec3>"},      {*registry.get_type_id("integer"), "i64"},
      {concrete(boolean, kSingle), "boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(registry.format_type_name(c.type), c.expected);
}

TEST_F(TypeNameTest, ValueTypeMapIsTwoWayAndReplaces) {
  registry.insert_value_type(type_id_of<bool>(), concrete(boolean));
  registry.insert_value_type(type_id_of<std::optional<bool>>(), concrete(boolean, kOption));
  EXPECT_EQ(registry.data_type_of<std::optional<bool>>(), concrete(boolean, kOption));
  EXPECT_EQ(registry.type_id_of_data_type(concrete(boolean)), type_id_of<bool>());
  EXPECT_EQ(registry.data_type_of<double>(), std::nullopt);

  // A pair sharing the data type side replaces the old pair in both directions.
  registry.insert_value_type(type_id_of<std::int64_t>(), concrete(boolean));
  EXPECT_EQ(registry.data_type_of<bool>(), std::nullopt);
  EXPECT_EQ(registry.type_id_of_data_type(concrete(boolean)), type_id_of<std::int64_t>());
}

TEST_F(TypeNameTest, ReflectionRegistrationHoldsPerTypeRecords) {
  struct Marker {
    int value;
  };
  EXPECT_EQ(registry.reflection_registration(type_id_of<bool>()), nullptr);
  registry.reflection_registration_mut(type_id_of<bool>()).insert(Marker{5});
  const TypeRegistration* found = registry.reflection_registration(type_id_of<bool>());
  ASSERT_NE(found, nullptr);
  ASSERT_NE(found->get<Marker>(), nullptr);
  EXPECT_EQ(found->get<Marker>()->value, 5);
  EXPECT_EQ(found->get<DefaultImpl>(), nullptr);
}

// ---- traits and implementations ----

struct EqRecord {
  int id;
};
struct OrdRecord {};

class TraitTest : public TypeNameTest {
 protected:
  void SetUp() override {
    TypeNameTest::SetUp();
    testing_support::register_builtin_trait_names(registry);
    registry.register_trait_name<EqRecord>("Eq");
    registry.register_trait_name<OrdRecord>("Ord");
  }
  const tb::StringSet& traits_of(ScalarDataTypeId id) {
    return tb::registry_type_traits(registry.types(), id);
  }
};

TEST_F(TraitTest, InsertOnSingleFormNamesTheTraitOnce) {
  registry.insert_impl(concrete(vec3, kArray), EqRecord{1});
  EXPECT_TRUE(traits_of(vec3).empty()) << "array form changes no row";
  registry.insert_impl(concrete(vec3), EqRecord{1});
  registry.insert_impl(concrete(vec3), EqRecord{2});
  EXPECT_EQ(traits_of(vec3).size(), 1u);
  EXPECT_TRUE(traits_of(vec3).contains("Eq"));
  // The second record replaced the first.
  ASSERT_NE(registry.get_impl<EqRecord>(concrete(vec3)), nullptr);
  EXPECT_EQ(registry.get_impl<EqRecord>(concrete(vec3))->id, 2);
  EXPECT_EQ(registry.get_impl<EqRecord>(concrete(vec3, kArray))->id, 1);
  // No fallback between forms or traits.
  EXPECT_EQ(registry.get_impl<OrdRecord>(concrete(vec3)), nullptr);
  EXPECT_EQ(registry.get_impl<EqRecord>(concrete(vec3, kOption)), nullptr);
  EXPECT_EQ(registry.get_impl<EqRecord>(wildcard(0)), nullptr);
}

TEST_F(TraitTest, UnnamedTraitStoresButNamesNothing) {
  struct Unnamed {};
  registry.insert_impl(concrete(f64), Unnamed{});
  EXPECT_NE(registry.get_impl<Unnamed>(concrete(f64)), nullptr);
  EXPECT_TRUE(traits_of(f64).empty());
}

TEST_F(TraitTest, RenamingATraitDropsTheOldName) {
  registry.register_trait_name<EqRecord>("Equals");
  EXPECT_EQ(registry.get_trait_name(graph_trait_id<EqRecord>()), "Equals");
  EXPECT_EQ(registry.get_trait_by_name("Eq"), std::nullopt);
  // Taking a name from another trait removes that trait's pair.
  registry.register_trait_name<OrdRecord>("Equals");
  EXPECT_EQ(registry.get_trait_name(graph_trait_id<EqRecord>()), std::nullopt);
  EXPECT_EQ(registry.get_trait_by_name("Equals"), graph_trait_id<OrdRecord>());
}

TEST_F(TraitTest, ValueServicesUseTheRecordsOrNameTheType) {
  registry.insert_impl(concrete(boolean), testing_support::default_of(true));
  auto value = registry.default_value(concrete(boolean));
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->is<bool>());
  EXPECT_TRUE(*value->downcast_ref<bool>());

  EXPECT_EQ(registry.default_value(flow()).error().message,
            "type flow does not have a default value");
  EXPECT_EQ(registry.default_value(concrete(boolean, kArray)).error().message,
            "type array<boolean> does not have a default value");
  Data data = Data::make(true);
  EXPECT_EQ(registry.serialize_value(concrete(vec3), data).error().message,
            "type vec3 is not serializable");
  EXPECT_EQ(registry.serialize_value(concrete(77), data).error().message,
            "type <unknown> is not serializable");
  EXPECT_EQ(registry.deserialize_value(concrete(f64, kOption), Json(1.5)).error().message,
            "type option<f64> is not deserializable");

  registry.insert_impl(concrete(boolean),
                       SerializeImpl{[](DataRef v, const Registry&) -> Result<Json> {
                         return Json(*v.downcast_ref<bool>());
                       }});
  registry.insert_impl(concrete(boolean),
                       DeserializeImpl{[](Json j, const Registry&) -> Result<Data> {
                         if (!j.is_boolean()) return tb::fail("expected bool");
                         return Data::make(j.get<bool>());
                       }});
  EXPECT_EQ(*registry.serialize_value(concrete(boolean), data), Json(true));
  EXPECT_EQ(registry.deserialize_value(concrete(boolean), Json(3)).error().message,
            "expected bool");
  EXPECT_FALSE(*registry.deserialize_value(concrete(boolean), Json(false))->downcast_ref<bool>());
}

TEST(RequireTest, PresentResultsPassAndMissingFieldIsNamed) {
  Registry registry;
  DefaultImpl impl;
  auto present = require_default(&impl, registry, flow());
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, &impl);
  Json object = {{"a", nullptr}};
  StructField a("a", concrete(1));
  StructField b("b", concrete(1));
  auto member = require_struct_field(&object["a"], a);
  ASSERT_TRUE(member) << "a null member counts as present";
  EXPECT_EQ(require_struct_field(nullptr, b).error().message, "field `b` not found");
}

// ---- conversions ----

TEST(ConversionTest, LookupIsExactAndShared) {
  Registry registry;
  ScalarDataTypeId u8 = declare(registry, "u8");
  ScalarDataTypeId u16 = declare(registry, "u16");
  auto converter = std::make_shared<const Converter>();
  registry.insert_conversion(concrete(u8), concrete(u16), converter);

  auto first = registry.get_conversion(concrete(u8), concrete(u16));
  auto second = registry.get_conversion(concrete(u8), concrete(u16));
  EXPECT_EQ(first, converter);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(registry.get_conversion(concrete(u16), concrete(u8)), nullptr);
  EXPECT_EQ(registry.get_conversion(concrete(u8, kOption), concrete(u16)), nullptr);

  auto replacement = std::make_shared<const Converter>();
  registry.insert_conversion(concrete(u8), concrete(u16), replacement);
  EXPECT_EQ(registry.get_conversion(concrete(u8), concrete(u16)), replacement);
  EXPECT_EQ(registry.conversion_count(), 1u);
}

TEST(ConversionTest, ConverterOutlivesTheLastHandle) {
  std::shared_ptr<const Converter> kept;
  {
    SharedRegistry shared;
    auto guard = shared.write();
    ASSERT_TRUE(guard);
    (*guard)->insert_conversion(flow(), flow(),
                                std::make_shared<const Converter>(Converter{
                                    [](DataRef) -> Result<Data> { return Data::make(true); }}));
    kept = (*guard)->get_conversion(flow(), flow());
  }
  ASSERT_NE(kept, nullptr);
  auto converted = kept->convert(DataRef());
  ASSERT_TRUE(converted);
  EXPECT_TRUE(converted->is<bool>());
}

// ---- categories ----

TEST(CategoryTest, CatalogueCategoriesGiveThirtyTwoEntries) {
  Registry registry;
  registry.register_core_categories();
  registry.register_unsorted_category();
  registry.register_geometry_categories();
  EXPECT_EQ(registry.category_count(), 32u);

  auto float_cat = registry.make_category("Math/Float");
  ASSERT_TRUE(float_cat);
  EXPECT_EQ(float_cat->path(), (std::vector<std::string_view>{"Math", "Float"}));
  EXPECT_EQ(registry.make_category("Math/Float/Trigonometry")->debug_name(), "Math_Float_Trig");
  EXPECT_EQ(registry.make_category("Utilities/Flow Control")->debug_name(), "FlowControl");
  EXPECT_EQ(registry.make_category("Math/Rotors/3D")->debug_name(), "Geom_Rotor3");
  EXPECT_TRUE(registry.make_category("Unsorted")->is_kind(kUnsortedKind));
  EXPECT_FALSE(registry.make_category("math/float"));
}

TEST(CategoryTest, ConnectorCategoriesReplaceTheirEntry) {
  Registry registry;
  ros2_node_category(registry);
  ros2_node_category(registry);
  network_node_category(registry);
  EXPECT_EQ(registry.category_count(), 2u);
  EXPECT_EQ(registry.make_category("Robotics/ROS2")->path(),
            (std::vector<std::string_view>{"Robotics", "ROS2"}));
  EXPECT_EQ(registry.make_category("Robotics/Network")->path(),
            (std::vector<std::string_view>{"Robotics", "Network"}));
}

TEST(CategoryTest, DebugNamesAndKinds) {
  EXPECT_EQ(NodeCategory(CoreCategory::Graph_Events).debug_name(), "Graph_Events");
  EXPECT_EQ(NodeCategory(CoreCategory::Development).debug_name(), "Development");
  EXPECT_EQ(NodeCategory(CoreCategory::FlowControl).debug_name(), "FlowControl");
  EXPECT_EQ(NodeCategory(GeomCategory::Geom_Bivector2).debug_name(), "Geom_Bivector2");
  EXPECT_EQ(NodeCategory().debug_name(), "Unsorted");
  EXPECT_EQ(NodeCategory(CoreCategory::Graph_Variables).text(), "Graph/Variables");
  // Equal codes of different kinds are different categories.
  NodeCategory core3(CoreCategory::Math_Conversions);
  NodeCategory geom3(GeomCategory::Geom_Bivector2);
  EXPECT_NE(core3, geom3);
  EXPECT_FALSE(core3.is_kind(kGeomCategoryKind));
  EXPECT_NE(core3.type_id(), geom3.type_id());
  EXPECT_EQ(core3.type_id(), type_id_of<CoreCategory>());
  EXPECT_EQ(ros2_category_constructor().type_id(), type_id_of<Ros2Category>());
}

// ---- node documentation records ----

TEST(NodeTypeTest, DefaultLabelTable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"flow/while_loop", "While Loop"},
      {"math/float/consts/pi", "Pi"},
      {"geom/bivec3/from_axis", "From Axis"},
      {"variable/set/2", "2"},
      {"custom_node", "Custom Node"},
      {"x/2d_grid", "2d Grid"},
      {"x/\xC2\xB5_step", "\xC2\xB5 Step"},
      {"x/", ""},
      {"a/already Upper__gap", "Already Upper  Gap"},
  };
  for (const auto& [id, label] : cases) EXPECT_EQ(default_node_label(id), label) << id;
}

TEST(NodeTypeTest, BuildersAndApplyDocs) {
  NodeType docs;
  docs.label = "Log";
  docs.add_input("a", "first").add_input("b", "", Json(0));
  EXPECT_EQ(docs.inputs[0].default_value, std::nullopt);
  EXPECT_EQ(docs.inputs[1].default_value, Json(0));
  docs.set_category(CoreCategory::Math_Float).set_geom_category(GeomCategory::Geom_Vector3);
  EXPECT_EQ(docs.category, NodeCategory(GeomCategory::Geom_Vector3));

  NodeType unlabelled;
  unlabelled.set_description("text");
  docs.apply_docs(unlabelled);
  EXPECT_EQ(docs.label, "Log");
  EXPECT_EQ(docs.description, "text");
  EXPECT_TRUE(docs.inputs.empty());
  EXPECT_TRUE(docs.category.is_kind(kUnsortedKind));

  NodeType labelled;
  labelled.set_label("Log Text");
  docs.apply_docs(labelled);
  EXPECT_EQ(docs.label, "Log Text");
}

TEST(NodeTypeTest, BuildEnumerationSortsStablyByUnsignedValue) {
  auto sorted = build_enumeration({enum_variant("d", 4), enum_variant("a", 1), enum_variant("b", 2),
                                   enum_variant("big", 3000000000u), enum_variant("a2", 1)});
  ASSERT_TRUE(sorted);
  std::vector<std::string> names;
  for (const auto& v : **sorted) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a2", "b", "d", "big"}));
  EXPECT_EQ(build_enumeration({}).error().message, "enum must have at least one variant");
  EXPECT_EQ(enum_variant_with_description(enum_variant("x", 1), "").description, std::nullopt);
  EXPECT_EQ(StructField("x", flow()).with_description("d").description, "d");
}

// ---- shared form ----

TEST(SharedRegistryTest, ReadersShareAndHandlesCount) {
  SharedRegistry shared;
  SharedRegistry copy = shared;
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_TRUE(copy.same_registry(shared));
  {
    auto writer = shared.write();
    ASSERT_TRUE(writer);
    (*writer)->register_node("a/b", fake_node());
  }
  auto first = shared.read();
  auto second = copy.read();
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)->get_node_type("a/b"), nullptr);
  EXPECT_EQ(&first->get(), &second->get());
}

TEST(SharedRegistryTest, WriterThatUnwindsPoisonsForGood) {
  SharedRegistry shared;
  try {
    auto writer = shared.write();
    ASSERT_TRUE(writer);
    (*writer)->register_node("half/registered", fake_node());
    throw std::runtime_error("registration failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(shared.is_poisoned());
  EXPECT_EQ(shared.write().error().message, "registry lock poisoned");
  EXPECT_EQ(shared.read().error().message, "registry lock poisoned");

  auto macro =
      register_macro_document(shared, Json::object(), [](const Json&) -> Result<MacroGraph> {
        ADD_FAILURE() << "the document is not read once the lock is poisoned";
        return tb::fail("unreachable");
      });
  EXPECT_EQ(macro.error().message, "registry lock poisoned");
  // The lock itself is free again: a second failed attempt does not block.
  EXPECT_EQ(shared.write().error().message, "registry lock poisoned");
}

TEST(SharedRegistryTest, ConcurrentReadersWhileWritersAdd) {
  SharedRegistry shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 50; ++i) {
        auto writer = shared.write();
        (*writer)->register_node("n/" + std::to_string(t) + "/" + std::to_string(i), fake_node());
      }
    });
    threads.emplace_back([&shared] {
      for (int i = 0; i < 50; ++i) {
        auto reader = shared.read();
        (void)(*reader)->get_node_type("n/0/0");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ((*shared.read())->node_type_count(), 200u);
}

TEST(SharedRegistryTest, DefaultRegistryRunsCatalogueStepsInOrder) {
  std::vector<int> order;
  add_default_catalogue_step([&order](const SharedRegistry& shared) -> Result<void> {
    auto writer = shared.write();
    if (!writer) return std::unexpected(writer.error());
    (*writer)->register_core_categories();
    order.push_back(1);
    return {};
  });
  add_default_catalogue_step([&order](const SharedRegistry&) -> Result<void> {
    order.push_back(2);
    return {};
  });
  auto shared = create_default_shared_registry();
  ASSERT_TRUE(shared);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ((*shared->read())->category_count(), 24u);
  EXPECT_EQ(shared->use_count(), 1);
}

}  // namespace
}  // namespace exec_graph_runner

namespace exec_graph_runner {
namespace {

TEST(SharedRegistryLocking, NestedReadsOnOneThreadDoNotWaitBehindAWriter) {
  SharedRegistry shared;
  std::atomic<bool> writer_done{false};
  std::thread writer;
  {
    auto outer = shared.read();
    ASSERT_TRUE(outer.has_value());
    writer = std::thread([&] {
      auto guard = shared.write();
      EXPECT_TRUE(guard.has_value());
      writer_done = true;
    });
    // Give the writer time to queue; a second real read lock could now block forever.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto inner = shared.read();
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(&inner->get(), &outer->get());
    EXPECT_FALSE(writer_done.load()) << "the outer read still holds the lock";
  }
  writer.join();
  EXPECT_TRUE(writer_done.load());
  // Every guard of this thread is gone, so this thread can write too.
  EXPECT_TRUE(shared.write().has_value());
  EXPECT_TRUE(shared.read().has_value());
}

}  // namespace
}  // namespace exec_graph_runner
