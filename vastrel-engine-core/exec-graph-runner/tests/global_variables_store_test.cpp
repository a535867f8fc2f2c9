// The global variables store keeps its entries in its own arena: entries stay put as the table
// grows, travel with a moved store, and a store moved from or assigned over keeps working on
// its own (run under ASan, a shared or freed arena shows up here).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "exec_graph_runner/graph/debug_log.hpp"

namespace exec_graph_runner {
namespace {

double value_of(const GlobalVariables& globals, const std::string& name) {
  return *globals.variables.at(name).downcast_ref<double>();
}

TEST(GlobalVariablesStore, EntriesStayPutAsTheTableGrows) {
  GlobalVariables globals;
  globals.variables.emplace("first", Data::make<double>(1.0));
  const Data* first = &globals.variables.at("first");
  // Past the arena's first block and through several rehashes.
  for (int i = 0; i < 3000; ++i) {
    globals.variables.emplace("v" + std::to_string(i) + std::string(40, 'x'),
                              Data::make<double>(i));
  }
  EXPECT_EQ(&globals.variables.at("first"), first);
  EXPECT_EQ(globals.variables.size(), 3001u);
  double sum = 0;
  for (const auto& [name, value] : globals.variables) sum += *value.downcast_ref<double>();
  EXPECT_EQ(sum, 1.0 + 2999.0 * 3000.0 / 2.0);
}

TEST(GlobalVariablesStore, MovedStoresKeepTheirEntriesAndTheSourceStartsOver) {
  auto source = std::make_unique<GlobalVariables>();
  source->variables.emplace("pos", Data::make<double>(2.0));
  const Data* pos = &source->variables.at("pos");
  const std::uint64_t node = next_variable_node_id();
  ASSERT_EQ(source->find_for(node, HashedName("pos")), pos);

  auto moved = std::make_unique<GlobalVariables>(std::move(*source));
  EXPECT_EQ(&moved->variables.at("pos"), pos);
  EXPECT_EQ(moved->find_for(node, HashedName("pos")), pos);
  // The source gets entries of its own and outlives the store it was moved into.
  EXPECT_TRUE(source->variables.empty());
  source->variables.emplace("vel", Data::make<double>(3.0));
  moved->variables.emplace("near", Data::make<double>(4.0));
  moved.reset();
  EXPECT_EQ(value_of(*source, "vel"), 3.0);
  for (int i = 0; i < 100; ++i) source->variables.emplace(std::to_string(i), Data::make<double>(i));
  EXPECT_EQ(source->variables.size(), 101u);

  // Assigned over: the old entries go, the new ones come with their arena.
  GlobalVariables target;
  target.variables.emplace("old", Data::make<double>(5.0));
  {
    GlobalVariables other;
    other.variables.emplace("new", Data::make<double>(6.0));
    target = std::move(other);
    other.variables.emplace("again", Data::make<double>(7.0));
    EXPECT_EQ(value_of(other, "again"), 7.0);
  }
  EXPECT_EQ(target.variables.count("old"), 0u);
  EXPECT_EQ(value_of(target, "new"), 6.0);
  target = std::move(*source);
  EXPECT_EQ(value_of(target, "vel"), 3.0);
  EXPECT_EQ(target.variables.size(), 101u);
}

}  // namespace
}  // namespace exec_graph_runner
