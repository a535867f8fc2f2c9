#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue_test_support.hpp"
#include "exec_graph_runner/operators/operator_records.hpp"
#include "exec_graph_runner/registry/registry.hpp"

namespace exec_graph_runner::catalogue {
namespace {

// User types registered on a default registry get their nodes and value records.
TEST(CatalogueUserTypes, DefaultRegistryGivesUserTypesNodesAndRecords) {
  Result<SharedRegistry> made = default_shared_registry();
  ASSERT_TRUE(made.has_value()) << made.error().message;
  auto writer = made->write();
  ASSERT_TRUE(writer.has_value());
  Registry& registry = writer->get();

  std::vector<EnumVariant> modes{{.description = {}, .name = "idle", .value = 0}, {.description = {}, .name = "busy", .value = 1}};
  auto mode = registry.register_enum_type(std::nullopt, "app/Mode", "Modes.", modes,
                                          DataTypeCategory::Custom);
  ASSERT_TRUE(mode.has_value()) << mode.error().message;
  std::vector<EnumVariant> flags{{.description = {}, .name = "a", .value = 1}, {.description = {}, .name = "b", .value = 2}};
  auto bits = registry.register_bitmask_type(std::nullopt, "app/Bits", "", flags,
                                             DataTypeCategory::Custom);
  ASSERT_TRUE(bits.has_value()) << bits.error().message;
  auto f64 = registry.get_type_id("f64");
  ASSERT_TRUE(f64.has_value());
  auto pair = registry.register_struct_type(
      std::nullopt, "app/Pair", "", {StructField("x", *f64), StructField("y", *f64)},
      DataTypeCategory::Custom);
  ASSERT_TRUE(pair.has_value()) << pair.error().message;

  for (const char* id : {"enum/app/Mode/switch", "bitmask/app/Bits/make",
                         "bitmask/app/Bits/break", "struct/app/Pair/make",
                         "struct/app/Pair/break"}) {
    EXPECT_NE(registry.get_node_type(id), nullptr) << id;
  }
  EXPECT_NE(registry.get_impl<ReflectEq>(concrete(*mode)), nullptr);
  EXPECT_NE(registry.get_impl<ReflectToString>(concrete(*mode)), nullptr);
  EXPECT_NE(registry.get_impl<DefaultImpl>(concrete(*mode)), nullptr);
  EXPECT_NE(registry.get_impl<ReflectEq>(concrete(*bits)), nullptr);
  EXPECT_NE(registry.get_impl<DefaultImpl>(concrete(*pair)), nullptr);
  EXPECT_NE(registry.get_impl<SerializeImpl>(concrete(*pair)), nullptr);
}

}  // namespace
}  // namespace exec_graph_runner::catalogue
