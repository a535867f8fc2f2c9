// The asynchronous read-write lock: holding across suspension, queue order, cancellation.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "exec_graph_runner/async/coro.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_runner/async/rwlock.hpp"

namespace {

using namespace exec_graph_runner::async;
using namespace std::chrono_literals;

TEST(AsyncRwLock, ReadersShareWritersExcludeAndAWaitingWriterBlocksNewReaders) {
  RwLock<int> lock(1);
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write().has_value());

  auto write = lock.write();
  EXPECT_FALSE(poll_once(write).has_value());  // queued behind the readers
  auto late_read = lock.read();
  EXPECT_FALSE(poll_once(late_read).has_value());  // behind the writer: no starvation
  EXPECT_FALSE(lock.try_read().has_value());

  r1.reset();
  EXPECT_FALSE(poll_once(write).has_value());
  r2.reset();
  auto guard = poll_once(write);
  ASSERT_TRUE(guard.has_value());
  **guard = 2;
  EXPECT_FALSE(poll_once(late_read).has_value());
  guard.reset();
  auto read = poll_once(late_read);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(**read, 2);
}

TEST(AsyncRwLock, DroppedWaiterLeavesTheQueueOrPassesItsGrantOn) {
  RwLock<int> lock(0);
  auto held = lock.try_write();
  auto queued_writer = std::make_optional(lock.write());
  auto reader = lock.read();
  EXPECT_FALSE(poll_once(*queued_writer).has_value());
  EXPECT_FALSE(poll_once(reader).has_value());
  queued_writer.reset();  // leaves while queued at the front
  held.reset();
  EXPECT_TRUE(poll_once(reader).has_value());

  // A waiter granted the lock but dropped before its next poll hands it back.
  auto held2 = lock.try_write();
  auto granted_then_dropped = std::make_optional(lock.write());
  EXPECT_FALSE(poll_once(*granted_then_dropped).has_value());
  held2.reset();  // grants it
  granted_then_dropped.reset();
  EXPECT_TRUE(lock.try_write().has_value());
}

Async<> add_slowly(RwLock<std::vector<int>>* lock, int id) {
  for (int i = 0; i < 20; ++i) {
    auto guard = co_await lock->write();
    std::size_t before = guard->size();
    co_await yield_now();              // hold the lock across a suspension point
    EXPECT_EQ(guard->size(), before);  // nobody else got in meanwhile
    guard->push_back(id);
  }
}

Async<> read_consistently(RwLock<std::vector<int>>* lock) {
  for (int i = 0; i < 20; ++i) {
    auto guard = co_await lock->read();
    std::size_t size = guard->size();
    co_await sleep(100us);
    EXPECT_EQ(guard->size(), size);
  }
}

TEST(AsyncRwLock, GuardsHeldAcrossSuspensionKeepTheirExclusionOnManyThreads) {
  Runtime rt = Runtime::multi_thread(4);
  RwLock<std::vector<int>> lock;
  std::vector<JoinHandle<Unit>> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(rt.spawn(add_slowly(&lock, i)));
  for (int i = 0; i < 4; ++i) tasks.push_back(rt.spawn(read_consistently(&lock)));
  for (auto& task : tasks) ASSERT_TRUE(rt.block_on(std::move(task)).value().has_value());
  auto guard = lock.try_read();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->size(), 120u);
}

}  // namespace
