#include "exec_graph_toolbox/slot_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace exec_graph_toolbox {
namespace {

std::vector<std::string> values(const SlotMap<std::string>& map) {
  std::vector<std::string> out;
  for (auto [key, value] : map) out.push_back(value);
  return out;
}

TEST(SlotMap, FirstSlotIsOneAndKeysStartOdd) {
  SlotMap<std::string> map;
  auto a = map.insert("a");
  EXPECT_EQ(a, (SlotKey{1, 1}));
  EXPECT_FALSE(map.contains(SlotKey{0, 0}));
  EXPECT_FALSE(map.contains(SlotKey{0, 1}));
  EXPECT_FALSE(map.contains(SlotKey{7, 1}));
}

TEST(SlotMap, FreedSlotsAreReusedLastInFirstOut) {
  SlotMap<std::string> map;
  auto a = map.insert("a");
  auto b = map.insert("b");
  auto c = map.insert("c");
  auto d = map.insert("d");
  ASSERT_TRUE(map.remove(b));
  ASSERT_TRUE(map.remove(d));
  // d's slot was freed last, so it is taken first.
  auto e = map.insert("e");
  auto f = map.insert("f");
  auto g = map.insert("g");
  EXPECT_EQ(e.index, d.index);
  EXPECT_EQ(e.version, 3u);
  EXPECT_EQ(f.index, b.index);
  EXPECT_EQ(g.index, 5u);
  EXPECT_EQ(values(map), (std::vector<std::string>{"a", "f", "c", "e", "g"}));
  EXPECT_EQ(map.size(), 5u);
  EXPECT_TRUE(map.contains(a));
  EXPECT_TRUE(map.contains(c));
}

TEST(SlotMap, StaleKeyIsRejectedAfterRemovalAndReuse) {
  SlotMap<std::string> map;
  auto a = map.insert("a");
  auto removed = map.remove(a);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "a");
  EXPECT_EQ(map.get(a), nullptr);
  EXPECT_FALSE(map.remove(a));
  auto b = map.insert("b");
  EXPECT_EQ(b.index, a.index);
  EXPECT_NE(b.version, a.version);
  EXPECT_EQ(map.get(a), nullptr);
  ASSERT_NE(map.get(b), nullptr);
  EXPECT_EQ(*map.get(b), "b");
  EXPECT_TRUE(map.empty() == false);
}

TEST(SlotMap, IterationSkipsFreeSlotsAndReportsKeys) {
  SlotMap<int> map;
  auto k1 = map.insert(10);
  auto k2 = map.insert(20);
  map.insert(30);
  map.remove(k2);
  std::vector<SlotKey> keys;
  for (auto [key, value] : map) {
    keys.push_back(key);
    value += 1;
  }
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], k1);
  EXPECT_EQ(*map.get(k1), 11);
}

}  // namespace
}  // namespace exec_graph_toolbox
