// The header as a C++ host sees it, and what needs threads or C++ callbacks: guards held
// from several threads, and the last-error slot of the thread that failed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "vastrel_engine.h"

namespace {

static_assert(sizeof(VSR_Data) == 16 && sizeof(VSR_DataRef) == 16);
static_assert(sizeof(VSR_FfiDataType) == 8);
static_assert(sizeof(VSR_PinSchema) == 16);
static_assert(sizeof(VSR_Resource) == 16);
static_assert(sizeof(VSR_ResourceLockGuard) == 32);
static_assert(sizeof(bool) == 1);

std::string take_message() {
  VSR_Error* error = VSR_last_error();
  if (error == nullptr) return "<empty>";
  char* text = VSR_Error_message(error);
  std::string out = text ? text : "<null>";
  VSR_String_free(text);
  VSR_Error_free(error);
  return out;
}

struct GraphFixture {
  VSR_Registry* registry = VSR_Registry_init();
  VSR_Graph* graph = VSR_Graph_init(R"({"vastrelVersion":"0.6.0","operations":[]})", &registry);
  VSR_GraphState* state = VSR_GraphState_init(graph);
  VSR_ResourceSet* set = VSR_GraphState_get_resource_set(state);

  ~GraphFixture() {
    VSR_ResourceSet_free(set);
    VSR_GraphState_free(state);
    VSR_Graph_free(graph);
    VSR_Registry_free(registry);
  }
};

TEST(CppHost, ReadGuardsShareAndWriteWaits) {
  GraphFixture fx;
  ASSERT_NE(fx.set, nullptr);
  VSR_ResourceKey key{};
  key.bytes[0] = 7;
  int object = 0;
  VSR_ResourceSet_insert(&fx.set, &key, VSR_Resource_new(&object, nullptr));

  VSR_ResourceLockGuard mine = VSR_ResourceSet_read(&fx.set, &key);
  ASSERT_EQ(mine.kind, VSR_LOCK_GUARD_READ);
  // A second reader on another thread gets in while the first guard is held.
  std::atomic<bool> other_read{false};
  std::thread reader([&] {
    VSR_ResourceLockGuard theirs = VSR_ResourceSet_read(&fx.set, &key);
    other_read = theirs.kind == VSR_LOCK_GUARD_READ &&
                 VSR_ResourceLockGuard_get_user_data(&theirs) == &object;
    VSR_ResourceLockGuard_free(theirs);
  });
  reader.join();
  EXPECT_TRUE(other_read);

  // A writer waits until the read guard goes.
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    VSR_ResourceLockGuard guard = VSR_ResourceSet_write(&fx.set, &key);
    wrote = guard.kind == VSR_LOCK_GUARD_WRITE;
    VSR_ResourceLockGuard_free(guard);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(wrote);
  VSR_ResourceLockGuard_free(mine);
  writer.join();
  EXPECT_TRUE(wrote);
}

TEST(CppHost, ErrorsStayOnTheFailingThread) {
  std::string seen_there;
  std::thread failing([&] {
    EXPECT_EQ(VSR_Registry_allocate_type_id(nullptr, "x"), 0u);
    seen_there = take_message();
  });
  failing.join();
  EXPECT_EQ(seen_there, "null pointer");
  EXPECT_EQ(take_message(), "<empty>");
}

TEST(CppHost, SharedHandlesFromManyThreads) {
  VSR_Registry* registry = VSR_Registry_init();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([registry] {
      VSR_Registry* const handle = registry;
      for (int i = 0; i < 200; ++i) {
        VSR_Registry* copy = VSR_Registry_clone(&handle);
        EXPECT_NE(VSR_Registry_get_type_id(&copy, "f64"), 0u);
        VSR_Registry_free(copy);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_NE(VSR_Registry_get_type_id(&registry, "boolean"), 0u);
  VSR_Registry_free(registry);
}

}  // namespace
