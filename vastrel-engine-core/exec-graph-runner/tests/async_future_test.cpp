// Wakers, poll-once, boxed futures, select and coroutines, without a runtime.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "exec_graph_runner/async/coro.hpp"
#include "exec_graph_runner/async/future.hpp"

namespace {

using namespace exec_graph_runner::async;

// Counts wakes and live references; the host's view of a waker.
class CountingWake final : public ArcWake {
 public:
  static CountingWake* create() { return new CountingWake(); }
  std::atomic<int> wakes{0};
  static inline std::atomic<int> live{0};

 private:
  CountingWake() { ++live; }
  ~CountingWake() override { --live; }
  void on_wake() const override { const_cast<CountingWake*>(this)->wakes++; }
};

// A future that completes once `gate` is set, registering its waker while waiting.
struct Gate {
  bool open = false;
  std::optional<Waker> waiter;
  void release() {
    open = true;
    if (waiter) std::move(*waiter).wake();
    waiter.reset();
  }
  struct Wait {
    using Output = int;
    Gate* gate;
    int value;
    Poll<int> poll(Context& cx) {
      if (gate->open) return value;
      register_waker(gate->waiter, cx);
      return Pending;
    }
  };
  Wait wait(int value) { return Wait{this, value}; }
};

TEST(AsyncWaker, CloneWakeDropKeepTheCountBalanced) {
  auto* target = CountingWake::create();
  {
    Waker a = target->make_waker();
    Waker b = a;             // clone
    Waker c = std::move(a);  // move: no new reference
    a.wake_by_ref();         // moved-from: a no-op
    b.wake_by_ref();
    std::move(c).wake();  // consumes c
    EXPECT_EQ(target->wakes.load(), 2);
    EXPECT_TRUE(b.will_wake(target->make_waker()));
    EXPECT_FALSE(b.will_wake(noop_waker()));
  }
  EXPECT_EQ(CountingWake::live.load(), 1);
  target->release();
  EXPECT_EQ(CountingWake::live.load(), 0);
}

TEST(AsyncWaker, RawWakerRoundTripsThroughTheTable) {
  auto* target = CountingWake::create();
  RawWaker raw = target->make_waker().raw().vtable->clone(target->borrowed_raw().data);
  // What a C host does with its copy: wake by reference through the table, then drop.
  raw.vtable->wake_by_ref(raw.data);
  Waker owned = Waker::from_raw(raw);
  RawWaker back = std::move(owned).into_raw();
  back.vtable->drop(back.data);
  EXPECT_EQ(target->wakes.load(), 1);
  target->release();
  EXPECT_EQ(CountingWake::live.load(), 0);
}

TEST(AsyncWaker, WokenFromManyThreadsCountsEveryWake) {
  auto* target = CountingWake::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([w = target->make_waker()] {
      for (int i = 0; i < 1000; ++i) {
        Waker copy = w;
        copy.wake_by_ref();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(target->wakes.load(), 8000);
  target->release();
  EXPECT_EQ(CountingWake::live.load(), 0);
}

TEST(AsyncFuture, PollOnceWithNoopWakerLeavesPendingFutureUsable) {
  Gate gate;
  auto fut = gate.wait(7);
  EXPECT_FALSE(poll_once(fut).has_value());
  gate.release();
  EXPECT_EQ(poll_once(fut), 7);

  BoxFuture<int> boxed = ready(3);
  EXPECT_EQ(poll_once(boxed), 3);
}

TEST(AsyncFuture, SelectYieldsFirstReadyBranchByIndex) {
  Gate a, b;
  auto sel = select(a.wait(1), b.wait(2));
  EXPECT_FALSE(poll_once(sel).has_value());
  b.release();
  auto out = poll_once(sel);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->index(), 1u);
  EXPECT_EQ(std::get<1>(*out), 2);
}

TEST(AsyncFuture, SelectBiasedPrefersEarlierBranchAndRandomVisitsBoth) {
  auto biased = select_biased(ready(1), ready(2));
  EXPECT_EQ(poll_once(biased)->index(), 0u);

  int first = 0, second = 0;
  for (int i = 0; i < 200; ++i) {
    auto fair = select(ready(1), ready(2));
    (poll_once(fair)->index() == 0 ? first : second)++;
  }
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
}

TEST(AsyncFuture, SelectByRefLeavesTheOtherFutureInPlace) {
  Gate gate, other;
  auto kept = gate.wait(5);
  {
    auto sel = select(by_ref(kept), ready(9));
    auto out = poll_once(sel);
    while (out && out->index() == 0) out = poll_once(sel);  // random start may pick kept
  }
  gate.release();
  EXPECT_EQ(poll_once(kept), 5);
}

// Coroutines ------------------------------------------------------------------------------

struct DropFlag {
  std::atomic<int>* count;
  explicit DropFlag(std::atomic<int>* c) : count(c) {}
  DropFlag(DropFlag&& o) noexcept : count(std::exchange(o.count, nullptr)) {}
  ~DropFlag() {
    if (count) ++*count;
  }
};

Async<int> add(Gate::Wait a, Gate::Wait b) {
  int x = co_await a;
  int y = co_await b;
  co_return x + y;
}

Async<int> nested(Gate* gate) {
  int inner = co_await add(gate->wait(1), gate->wait(2));
  co_return inner * 10;
}

Async<> hold_until_dropped(Gate* gate, std::atomic<int>* drops) {
  DropFlag flag(drops);
  co_await gate->wait(0);
}

TEST(AsyncCoroutine, AwaitsFuturesAndNestedCoroutines) {
  Gate gate;
  auto co = nested(&gate);
  EXPECT_FALSE(poll_once(co).has_value());  // lazy start, then waits
  EXPECT_FALSE(poll_once(co).has_value());
  gate.release();
  EXPECT_EQ(poll_once(co), 30);
}

TEST(AsyncCoroutine, WakesThePollersWakerThroughNestedAwaits) {
  Gate gate;
  auto* target = CountingWake::create();
  auto co = nested(&gate);
  Waker waker = target->make_waker();
  EXPECT_FALSE(poll_once(co, waker).has_value());
  gate.release();
  EXPECT_EQ(target->wakes.load(), 1);
  EXPECT_EQ(poll_once(co, waker), 30);
  waker = Waker();
  target->release();
}

TEST(AsyncCoroutine, DroppingSuspendedCoroutineRunsLocalDestructors) {
  Gate gate;
  std::atomic<int> drops{0};
  {
    auto co = hold_until_dropped(&gate, &drops);
    EXPECT_FALSE(poll_once(co).has_value());
    EXPECT_EQ(drops.load(), 0);
  }
  EXPECT_EQ(drops.load(), 1);
  { auto never_started = hold_until_dropped(&gate, &drops); }
  EXPECT_EQ(drops.load(), 1);  // no body ran, so nothing was built
}

Async<std::string> throws_inside() {
  co_await yield_now();
  throw std::runtime_error("boom");
}

TEST(AsyncCoroutine, EscapingExceptionSurfacesAtPoll) {
  auto co = throws_inside();
  EXPECT_FALSE(poll_once(co).has_value());
  EXPECT_THROW(poll_once(co), std::runtime_error);
}

}  // namespace
