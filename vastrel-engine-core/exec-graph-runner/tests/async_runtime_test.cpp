// Executors: spawning, joining, cancellation, blocking, timers and the blocking pool.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "exec_graph_runner/async/coro.hpp"
#include "exec_graph_runner/async/mpsc.hpp"
#include "exec_graph_runner/async/oneshot.hpp"
#include "exec_graph_runner/async/runtime.hpp"

namespace {

using namespace exec_graph_runner::async;
using namespace std::chrono_literals;

// Thread-safe one-way latch future, opened from any thread.
class Latch {
 public:
  void open() {
    std::optional<Waker> waker;
    {
      std::lock_guard lock(mu_);
      open_ = true;
      waker = std::move(waiter_);
      waiter_.reset();
    }
    if (waker) std::move(*waker).wake();
  }
  struct Wait {
    using Output = Unit;
    Latch* latch;
    Poll<Unit> poll(Context& cx) {
      std::lock_guard lock(latch->mu_);
      if (latch->open_) return Unit{};
      register_waker(latch->waiter_, cx);
      return Pending;
    }
  };
  Wait wait() { return Wait{this}; }

 private:
  std::mutex mu_;
  bool open_ = false;
  std::optional<Waker> waiter_;
};

// Counts destructions, to see cancellation reach a suspended future.
struct DropCounter {
  std::atomic<int>* count;
  explicit DropCounter(std::atomic<int>* c) : count(c) {}
  DropCounter(DropCounter&& o) noexcept : count(std::exchange(o.count, nullptr)) {}
  ~DropCounter() {
    if (count) ++*count;
  }
};

// The counter is a parameter, so it lives in the frame even before the body starts.
Async<int> wait_then(Latch* latch, int value, [[maybe_unused]] DropCounter guard) {
  co_await latch->wait();
  co_return value;
}

Async<int> forever([[maybe_unused]] DropCounter guard) {
  for (;;) co_await yield_now();
}

Async<int> spawn_children(int n) {
  std::vector<JoinHandle<int>> children;
  for (int i = 0; i < n; ++i) children.push_back(spawn(ready(i)));
  int sum = 0;
  for (auto& child : children) sum += (co_await child).value();
  co_return sum;
}

class RuntimeKinds : public ::testing::TestWithParam<bool> {
 protected:
  Runtime make() const { return GetParam() ? Runtime::multi_thread(4) : Runtime::current_thread(); }
};

TEST_P(RuntimeKinds, SpawnsAndJoinsTasksSpawnedFromTasks) {
  Runtime rt = make();
  EXPECT_EQ(rt.is_multi_thread(), GetParam());
  auto out = rt.block_on(spawn_children(50));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 50 * 49 / 2);

  auto handle = rt.spawn(ready(std::string("x")));
  auto joined = rt.block_on(std::move(handle));
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->value(), "x");
}

TEST_P(RuntimeKinds, BlockOnFromARuntimeThreadIsAnErrorNotADeadlock) {
  Runtime rt = make();
  Runtime other = Runtime::current_thread();
  auto nested = [&other]() -> Async<std::string> {
    auto inner = other.block_on(ready(1));
    co_return inner ? std::string("ran") : inner.error().message;
  };
  // Inside block_on, and inside a spawned task (a worker on the multi-threaded runtime).
  EXPECT_EQ(rt.block_on(nested()).value(), "cannot block on a future from a runtime thread");
  auto task = rt.spawn(nested());
  EXPECT_EQ(rt.block_on(std::move(task)).value().value(),
            "cannot block on a future from a runtime thread");
}

TEST_P(RuntimeKinds, WakersWokenFromForeignThreadsResumeTasks) {
  Runtime rt = make();
  constexpr int kTasks = 16;
  std::vector<Latch> latches(kTasks);
  std::atomic<int> drops{0};
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < kTasks; ++i)
    handles.push_back(rt.spawn(wait_then(&latches[i], i, DropCounter(&drops))));
  std::vector<std::thread> openers;
  for (int i = 0; i < kTasks; ++i) openers.emplace_back([&, i] { latches[i].open(); });
  auto all = [&handles]() -> Async<int> {
    int sum = 0;
    for (auto& h : handles) sum += (co_await h).value();
    co_return sum;
  };
  EXPECT_EQ(rt.block_on(all()).value(), kTasks * (kTasks - 1) / 2);
  for (auto& t : openers) t.join();
  EXPECT_EQ(drops.load(), kTasks);
}

TEST_P(RuntimeKinds, AbortDropsTheFutureAndJoinReportsCancelled) {
  Runtime rt = make();
  Latch never;
  std::atomic<int> drops{0};
  auto idle = rt.spawn(wait_then(&never, 1, DropCounter(&drops)));
  auto busy = rt.spawn(forever(DropCounter(&drops)));
  rt.block_on(yield_now()).value();  // let both start
  idle.abort();
  busy.abort();
  auto a = rt.block_on(std::move(idle)).value();
  auto b = rt.block_on(std::move(busy)).value();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().is_cancelled());
  EXPECT_EQ(a.error().message, "task was cancelled");
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().is_cancelled());
  EXPECT_EQ(drops.load(), 2);
}

TEST_P(RuntimeKinds, DroppingJoinHandleDetachesTheTask) {
  Runtime rt = make();
  auto [tx, rx] = oneshot::channel<int>();
  rt.spawn([](oneshot::Sender<int> tx) -> Async<> {
    co_await yield_now();
    tx.send(42);
  }(std::move(tx)));
  EXPECT_EQ(rt.block_on(std::move(rx)).value().value(), 42);
}

TEST_P(RuntimeKinds, ExceptionInATaskIsAPanicJoinError) {
  Runtime rt = make();
  auto handle = rt.spawn([]() -> Async<int> {
    co_await yield_now();
    throw std::runtime_error("listener broke");
  }());
  auto out = rt.block_on(std::move(handle)).value();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is_panic());
  EXPECT_EQ(out.error().message, "task panicked: listener broke");
}

TEST_P(RuntimeKinds, ShutdownDropsLiveTasksAndCancelsLaterSpawns) {
  std::atomic<int> drops{0};
  Latch never;
  JoinHandle<int> pending;
  {
    Runtime rt = make();
    pending = rt.spawn(wait_then(&never, 1, DropCounter(&drops)));
    rt.spawn(forever(DropCounter(&drops)));
    Handle handle = rt.handle();
    rt.shutdown();
    EXPECT_EQ(drops.load(), 2);  // both dropped on this thread, during shutdown
    EXPECT_TRUE(handle.is_closed());
    auto late = handle.spawn(wait_then(&never, 2, DropCounter(&drops)));
    EXPECT_EQ(drops.load(), 3);  // refused: dropped at once
    EXPECT_TRUE(late.is_finished());
    auto refused = handle.block_on(ready(1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "async runtime is shut down");
  }
  EXPECT_TRUE(pending.is_finished());
  auto out = poll_once(pending);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->error().is_cancelled());
}

TEST_P(RuntimeKinds, TaskSetYieldsInCompletionOrderAndCancelsOnDrop) {
  Runtime rt = make();
  std::atomic<int> drops{0};
  std::vector<Latch> latches(3);
  auto body = [&]() -> Async<std::vector<int>> {
    TaskSet<int> set;
    for (int i = 0; i < 3; ++i) set.spawn(wait_then(&latches[i], i, DropCounter(&drops)));
    set.spawn(forever(DropCounter(&drops)));
    std::vector<int> order;
    for (int i : {2, 0}) {
      latches[i].open();
      auto next = co_await set.join_next();
      order.push_back(next.value().value());
    }
    EXPECT_EQ(set.size(), 2u);
    co_return order;  // the set drops with latch 1 and the endless task still running
  };
  EXPECT_EQ(rt.block_on(body()).value(), (std::vector<int>{2, 0}));
  rt.shutdown();  // a busy task is dropped after its current poll; shutdown makes it certain
  EXPECT_EQ(drops.load(), 4);

  Runtime rt2 = make();
  auto empty = []() -> Async<bool> {
    TaskSet<int> set;
    auto next = co_await set.join_next();
    co_return next.has_value();
  };
  EXPECT_EQ(rt2.block_on(empty()).value(), false);
}

TEST_P(RuntimeKinds, DroppingTaskSetDropsIdleTasksAtOnce) {
  Runtime rt = make();
  std::atomic<int> drops{0};
  Latch never;
  {
    TaskSet<int> set;
    for (int i = 0; i < 5; ++i)
      set.spawn_on(rt.handle(), wait_then(&never, i, DropCounter(&drops)));
    rt.block_on(sleep(5ms)).value();  // let them reach their wait
  }
  EXPECT_EQ(drops.load(), 5);
}

TEST_P(RuntimeKinds, TimersFireInDeadlineOrder) {
  Runtime rt = make();
  auto [tx, rx] = mpsc::channel<int>(16);
  auto start = Clock::now();
  for (int i : {3, 1, 4, 0, 2}) {
    rt.spawn([](mpsc::Sender<int> tx, Clock::time_point at, int i) -> Async<> {
      co_await sleep_until(at);
      (void)tx.try_send(i);
    }(tx, start + std::chrono::milliseconds(5 + 15 * i), i));
  }
  { auto drop = std::move(tx); }
  auto collect = [](mpsc::Receiver<int> rx) -> Async<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  };
  EXPECT_EQ(rt.block_on(collect(std::move(rx))).value(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_P(RuntimeKinds, TimeoutAroundAnyFuture) {
  Runtime rt = make();
  Latch never;
  std::atomic<int> drops{0};
  auto late = rt.block_on(timeout(5ms, wait_then(&never, 1, DropCounter(&drops)))).value();
  ASSERT_FALSE(late.has_value());
  EXPECT_STREQ(late.error().message, "deadline has elapsed");
  EXPECT_EQ(drops.load(), 1);

  auto in_time = rt.block_on(timeout(10s, ready(7))).value();
  EXPECT_EQ(in_time.value(), 7);

  // A select between a sleep and a never-ready future picks the sleep.
  Latch never2;
  auto raced = rt.block_on(select(never2.wait(), sleep(2ms))).value();
  EXPECT_EQ(raced.index(), 1u);
}

TEST_P(RuntimeKinds, BlockingPoolRunsBlockingWork) {
  Runtime rt = make();
  auto body = []() -> Async<int> {
    std::vector<JoinHandle<int>> jobs;
    for (int i = 0; i < 8; ++i) {
      jobs.push_back(spawn_blocking([i] {
        std::this_thread::sleep_for(1ms);
        return i * 2;
      }));
    }
    int sum = 0;
    for (auto& job : jobs) sum += (co_await job).value();
    co_return sum;
  };
  EXPECT_EQ(rt.block_on(body()).value(), 56);
}

INSTANTIATE_TEST_SUITE_P(Async, RuntimeKinds, ::testing::Values(true, false), [](const auto& info) {
  return info.param ? "MultiThread" : "CurrentThread";
});

TEST(AsyncRuntime, CurrentThreadRunsSpawnedWorkOnlyInsideBlockOn) {
  Runtime rt = Runtime::current_thread();
  std::atomic<bool> ran{false};
  std::thread::id runner;
  auto handle = rt.spawn(poll_fn([&](Context&) -> Poll<int> {
    ran = true;
    runner = std::this_thread::get_id();
    return 1;
  }));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(rt.block_on(std::move(handle)).value().value(), 1);
  EXPECT_EQ(runner, std::this_thread::get_id());
}

TEST(AsyncRuntime, CurrentHandleIsSetOnRuntimeThreadsOnly) {
  EXPECT_FALSE(Handle::try_current().has_value());
  Runtime rt = Runtime::multi_thread(2);
  auto on_worker = rt.spawn(poll_fn([](Context&) -> Poll<bool> {
    return Handle::try_current().has_value() && Handle::current().is_multi_thread();
  }));
  EXPECT_TRUE(rt.block_on(std::move(on_worker)).value().value());
  {
    auto guard = rt.handle().enter();
    EXPECT_TRUE(Handle::try_current().has_value());
  }
  EXPECT_FALSE(Handle::try_current().has_value());
}

// A task written the way a C host writes one: a poll callback that sees only the address
// of the two-word waker, keeps its own copy through the table, and wakes it from a thread
// of its own.
struct HostTask {
  std::atomic<int> polls{0};
  std::atomic<bool> done{false};
  std::mutex mu;
  std::optional<RawWaker> kept;  // the host's owned copy

  static std::uint8_t poll(void* user, const RawWaker* waker) {
    auto* self = static_cast<HostTask*>(user);
    ++self->polls;
    if (self->done) return 1;
    std::lock_guard lock(self->mu);
    if (!self->kept) self->kept = waker->vtable->clone(waker->data);
    return 0;
  }
  // From the host's thread: wake by reference through the table, then release the copy.
  void finish_from_host() {
    done = true;
    std::lock_guard lock(mu);
    kept->vtable->wake_by_ref(kept->data);
    kept->vtable->drop(kept->data);
    kept.reset();
  }
  bool has_waker() {
    std::lock_guard lock(mu);
    return kept.has_value();
  }
};

struct HostTaskFuture {
  using Output = bool;
  HostTask* task;
  Poll<bool> poll(Context& cx) {
    std::uint8_t status = HostTask::poll(task, &cx.waker().raw());
    if (status == 0) return Pending;
    return status == 1;
  }
};

TEST(AsyncRuntime, HostPollCallbackWokenFromItsOwnThread) {
  Runtime rt = Runtime::multi_thread(2);
  HostTask host;
  auto handle = rt.spawn(HostTaskFuture{&host});
  std::thread host_thread([&] {
    while (!host.has_waker()) std::this_thread::yield();
    host.finish_from_host();
  });
  EXPECT_TRUE(rt.block_on(std::move(handle)).value().value());
  host_thread.join();
  EXPECT_EQ(host.polls.load(), 2);
}

TEST(AsyncRuntime, SeveralWakesBeforeThePollCauseOnePoll) {
  Runtime rt = Runtime::current_thread();  // nothing runs outside block_on: deterministic
  std::atomic<int> polls{0};
  std::optional<Waker> kept;
  auto handle = rt.spawn(poll_fn([&](Context& cx) -> Poll<int> {
    if (++polls == 3) return 3;
    kept = cx.waker();
    return Pending;
  }));
  rt.block_on(yield_now()).value();
  rt.block_on(yield_now()).value();
  EXPECT_EQ(polls.load(), 1);
  std::vector<std::thread> wakers;
  for (int i = 0; i < 4; ++i)
    wakers.emplace_back([w = *kept] {
      for (int k = 0; k < 25; ++k) w.wake_by_ref();
    });
  for (auto& t : wakers) t.join();
  rt.block_on(sleep(2ms)).value();
  EXPECT_EQ(polls.load(), 2);
  kept->wake_by_ref();
  EXPECT_EQ(rt.block_on(std::move(handle)).value().value(), 3);
  kept.reset();
}

// The shape of a blocking twin: a private current-thread runtime waits on a one-shot that
// work on another runtime fills; freeing that runtime first drops the work, and with it
// the sender, which the waiting side sees as a closed channel.
TEST(AsyncRuntime, CurrentThreadWaitsOnWorkOfAnotherRuntime) {
  Runtime work = Runtime::multi_thread(2);
  Runtime own = Runtime::current_thread();
  {
    auto [tx, rx] = oneshot::channel<int>();
    work.spawn([](oneshot::Sender<int> tx) -> Async<> {
      co_await sleep(1ms);
      tx.send(11);
    }(std::move(tx)));
    EXPECT_EQ(own.block_on(std::move(rx)).value().value(), 11);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    Latch never;
    work.spawn([](oneshot::Sender<int> tx, Latch* never) -> Async<> {
      co_await never->wait();
      tx.send(12);
    }(std::move(tx), &never));
    std::thread freeing([&work] { work.shutdown(); });
    auto out = own.block_on(std::move(rx)).value();
    freeing.join();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "channel closed");
  }
}

}  // namespace
