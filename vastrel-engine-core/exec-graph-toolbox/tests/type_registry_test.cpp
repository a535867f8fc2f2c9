#include "exec_graph_toolbox/type_registry.hpp"

#include <gtest/gtest.h>

namespace exec_graph_toolbox {
namespace {

TEST(ToolboxRegistry, DeclaresIndicesFromOne) {
  auto registry = ToolboxRegistry::with_capacity(32);
  EXPECT_EQ(registry_declare_type(registry, "f64"), 1u);
  EXPECT_EQ(registry_declare_type(registry, "i64"), 2u);
  auto again = registry_declare_type(registry, "f64");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, RegistryError::Kind::DataAlreadyRegistered);
  EXPECT_EQ(again.error().index, 1u);
  EXPECT_EQ(again.error().message(), "data type `f64` already registered");
  EXPECT_EQ(registry.types.size(), 2u);
  EXPECT_EQ(registry_type_name(registry, 2), "i64");
  EXPECT_EQ(registry_type_name(registry, 0), std::nullopt);
  EXPECT_EQ(registry_type_name(registry, 3), std::nullopt);
}

TEST(ToolboxRegistry, RefusesBadNames) {
  ToolboxRegistry registry;
  auto spaced = registry_declare_type(registry, "my type");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().message(),
            "invalid name `my type`: `identifier can only contain A-Z, a-z, 0-9, `_` and `-``");
  auto empty = registry_declare_type(registry, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid name ``: `identifier cannot be empty`");
  auto alias = registry_declare_alias(registry, "a/", 1);
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error().kind, RegistryError::Kind::InvalidName);
  EXPECT_TRUE(registry.types.empty());
}

TEST(ToolboxRegistry, AliasesResolveAndOwnNamesWin) {
  ToolboxRegistry registry;
  auto i64 = *registry_declare_type(registry, "i64");
  auto f64 = *registry_declare_type(registry, "f64");
  ASSERT_TRUE(registry_declare_alias(registry, "integer", i64));
  ASSERT_TRUE(registry_declare_alias(registry, "num", i64));
  ASSERT_TRUE(registry_declare_alias(registry, "num", f64));  // the later alias wins

  EXPECT_EQ(resolve_type_name(registry, TypeRefData{"integer", PinContainer::Option}),
            PinDataType(PinConcrete{i64, PinContainer::Option}));
  EXPECT_EQ(resolve_type_name(registry, TypeRefData{"num", PinContainer::Single}),
            PinDataType(PinConcrete{f64, PinContainer::Single}));
  EXPECT_EQ(resolve_type_name(registry, TypeRefData{"nope", PinContainer::Single}), std::nullopt);

  // Declaring a type under an alias name is allowed and then wins.
  auto num = *registry_declare_type(registry, "num");
  EXPECT_EQ(resolve_type_name(registry, TypeRefData{"num", PinContainer::Array}),
            PinDataType(PinConcrete{num, PinContainer::Array}));

  // Flow and wildcards never consult the tables.
  ToolboxRegistry none;
  EXPECT_EQ(resolve_type_name(none, TypeRefFlow{}), PinDataType(PinFlow{}));
  EXPECT_EQ(resolve_type_name(none, TypeRefWildcard{PinContainer::Array, 4}),
            PinDataType(PinWildcard{4, PinContainer::Array}));
}

TEST(ToolboxRegistry, TypeNameOf) {
  ToolboxRegistry registry;
  auto vec3 = *registry_declare_type(registry, "vec3");
  EXPECT_EQ(type_name_of(registry, PinConcrete{vec3, PinContainer::Array}),
            DataTypeRef(TypeRefData{"vec3", PinContainer::Array}));
  EXPECT_EQ(type_name_of(registry, PinConcrete{0, PinContainer::Single}), std::nullopt);
  EXPECT_EQ(type_name_of(registry, PinFlow{}), DataTypeRef(TypeRefFlow{}));
  EXPECT_EQ(type_name_of(registry, PinWildcard{2, PinContainer::Option}),
            DataTypeRef(TypeRefWildcard{PinContainer::Option, 2}));
}

TEST(ToolboxRegistry, TraitsAreExactNamesHeldOnce) {
  ToolboxRegistry registry;
  auto f64 = *registry_declare_type(registry, "f64");
  registry_add_type_trait(registry, f64, "Eq");
  registry_add_type_trait(registry, f64, "Eq");
  registry_add_type_trait(registry, f64, "Ord");
  EXPECT_EQ(registry_type_traits(registry, f64).size(), 2u);
  EXPECT_TRUE(registry_type_implements(registry, f64, "Eq"));
  EXPECT_FALSE(registry_type_implements(registry, f64, "eq"));
  EXPECT_FALSE(registry_type_implements(registry, f64, "Lerp"));
}

TEST(ToolboxRegistryDeathTest, TraitOnUnknownIndexStops) {
  ToolboxRegistry registry;
  EXPECT_DEATH(registry_add_type_trait(registry, 3, "Eq"), "");
}

}  // namespace
}  // namespace exec_graph_toolbox
