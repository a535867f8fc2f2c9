// The value hot path allocates nothing: clone, release of a shared handle,
// type tests, typed reads and borrowing. Counted with a replaced operator new.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "exec_graph_runner/values/data.hpp"
#include "exec_graph_runner/values/json_value.hpp"
#include "exec_graph_runner/values/text.hpp"
#include "exec_graph_toolbox/json.hpp"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// All out of line: inlined into a caller, g++ pairs the malloc or free inside with the other
// replaced operator and warns of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace exec_graph_runner {
namespace {

TEST(DataHotPath, CloneReleaseAndTypeTestsAllocateNothing) {
  Data value = Data::make(Text{"a text long enough to live on the heap, not inline"});
  Data other = Data::make(std::int64_t{3});
  long before = g_allocations.load();
  long hits = 0;
  for (int i = 0; i < 1000; ++i) {
    Data copy = value.clone();
    DataRef ref = copy;
    hits += ref.is<Text>() ? 1 : 0;
    hits += ref.is<std::string>() ? 1 : 0;
    hits += other.downcast_ref<std::int64_t>() != nullptr ? 1 : 0;
    hits += ref.type_id() == type_id_of<Text>() ? 1 : 0;
    hits += static_cast<long>(ref.downcast_ref<Text>()->value.size() > 0);
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(hits, 4000);
  // The counter does see allocations: a deep copy of the text makes some.
  Data deep = value.ref().clone_value();
  EXPECT_GT(g_allocations.load() - before, 0);
}

TEST(DataHotPath, JsonEqualityWithinTheNestingLimitAllocatesNothing) {
  Json deepest = Json::array();
  for (int i = 1; i < exec_graph_toolbox::kJsonMaxDepth; ++i) {
    deepest = i % 2 == 0 ? Json::array({1, std::move(deepest)})
                         : Json::object({{"k", std::move(deepest)}, {"n", 2}});
  }
  ASSERT_TRUE(check_json_depth(deepest).has_value());
  const Json copy = deepest;
  long before = g_allocations.load();
  EXPECT_TRUE(json_values_equal(deepest, copy));
  EXPECT_EQ(g_allocations.load() - before, 0);
}

}  // namespace
}  // namespace exec_graph_runner
