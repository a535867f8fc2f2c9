// Channels: one-shot, bounded mpsc, broadcast and watch, alone and under contention.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "exec_graph_runner/async/broadcast.hpp"
#include "exec_graph_runner/async/coro.hpp"
#include "exec_graph_runner/async/mpsc.hpp"
#include "exec_graph_runner/async/oneshot.hpp"
#include "exec_graph_runner/async/runtime.hpp"
#include "exec_graph_runner/async/watch.hpp"

namespace {

using namespace exec_graph_runner::async;
using namespace std::chrono_literals;

// Counts wakes, to check who is woken without a runtime.
class CountingWake final : public ArcWake {
 public:
  std::atomic<int> wakes{0};

 private:
  void on_wake() const override { const_cast<CountingWake*>(this)->wakes++; }
};

struct WakeProbe {
  CountingWake* target = new CountingWake();
  Waker waker = target->make_waker();
  ~WakeProbe() {
    waker = Waker();
    target->release();
  }
  int wakes() const { return target->wakes.load(); }
};

// One-shot ---------------------------------------------------------------------------------

TEST(AsyncOneshot, DeliversAcrossThreadsAndReportsClosedSides) {
  Runtime rt = Runtime::multi_thread(2);
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    std::thread sender(
        [tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("hello").has_value()); });
    EXPECT_EQ(rt.block_on(std::move(rx)).value().value(), "hello");
    sender.join();
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(tx); }
    auto out = rt.block_on(std::move(rx)).value();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "channel closed");
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto refused = tx.send(9);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), 9);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_FALSE(rx.try_recv().has_value());
    tx.send(4);
    EXPECT_EQ(rx.try_recv()->value(), 4);
  }
}

// mpsc ------------------------------------------------------------------------------------

struct Stamped {
  int producer;
  int seq;
};

Async<> produce(mpsc::Sender<Stamped> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    auto sent = co_await tx.send(Stamped{producer, i});
    EXPECT_TRUE(sent.has_value());
  }
}

Async<std::map<int, std::vector<int>>> consume(mpsc::Receiver<Stamped> rx) {
  std::map<int, std::vector<int>> seen;
  std::vector<Stamped> batch;
  while (co_await rx.recv_many(batch, 7) > 0) {
    for (const auto& m : batch) seen[m.producer].push_back(m.seq);
    batch.clear();
  }
  co_return seen;
}

TEST(AsyncMpsc, ContendedProducersLoseAndDuplicateNothing) {
  constexpr int kTaskProducers = 6, kThreadProducers = 3, kCount = 2000;
  Runtime rt = Runtime::multi_thread(4);
  auto [tx, rx] = mpsc::channel<Stamped>(4);  // small, so senders wait a lot
  auto consumer = rt.spawn(consume(std::move(rx)));
  for (int p = 0; p < kTaskProducers; ++p) rt.spawn(produce(tx, p, kCount));
  std::vector<std::thread> threads;
  for (int p = kTaskProducers; p < kTaskProducers + kThreadProducers; ++p) {
    threads.emplace_back([tx, p]() mutable {
      for (int i = 0; i < kCount;) {
        auto sent = tx.try_send(Stamped{p, i});
        if (sent) {
          ++i;
        } else {
          ASSERT_EQ(sent.error().kind, mpsc::TrySendErrorKind::Full);
          std::this_thread::yield();
        }
      }
    });
  }
  { auto last = std::move(tx); }
  for (auto& t : threads) t.join();
  auto seen = rt.block_on(std::move(consumer)).value().value();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kTaskProducers + kThreadProducers));
  std::vector<int> expected(kCount);
  for (int i = 0; i < kCount; ++i) expected[i] = i;
  for (const auto& [producer, seqs] : seen) EXPECT_EQ(seqs, expected) << "producer " << producer;
}

TEST(AsyncMpsc, TrySendReportsFullThenClosedAndGivesTheValueBack) {
  auto [tx, rx] = mpsc::channel<std::string>(2);
  EXPECT_TRUE(tx.try_send("a").has_value());
  EXPECT_TRUE(tx.try_send("b").has_value());
  auto full = tx.try_send("c");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, mpsc::TrySendErrorKind::Full);
  EXPECT_EQ(full.error().value, "c");

  rx.close();
  auto closed = tx.try_send("d");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, mpsc::TrySendErrorKind::Closed);
  EXPECT_TRUE(tx.is_closed());
  // Buffered messages survive close; then the end.
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().value(), "b");
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Disconnected);
}

TEST(AsyncMpsc, ReceiverEndsOnlyWhenEverySenderIsGoneAndWakesOnTheLast) {
  auto [tx, rx] = mpsc::channel<int>(8);
  auto tx2 = tx;
  WakeProbe probe;
  auto recv = rx.recv();
  EXPECT_FALSE(poll_once(recv, probe.waker).has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(probe.wakes(), 0);
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Empty);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(probe.wakes(), 1);
  auto out = poll_once(recv);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->has_value());
}

TEST(AsyncMpsc, RecvManyTakesUpToTheLimitAndKeepsTheRest) {
  auto [tx, rx] = mpsc::channel<int>(64);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
  std::vector<int> batch;
  auto many = rx.recv_many(batch, 4);
  EXPECT_EQ(poll_once(many), 4u);
  EXPECT_EQ(poll_once(many), 4u);
  EXPECT_EQ(poll_once(many), 2u);
  EXPECT_EQ(batch, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_FALSE(poll_once(many).has_value());  // empty, senders alive
}

TEST(AsyncMpsc, DroppingAWaitingSenderDoesNotStrandAnother) {
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).has_value());
  WakeProbe first, second;
  auto a = std::make_optional(tx.send(1));
  auto b = tx.send(2);
  EXPECT_FALSE(poll_once(*a, first.waker).has_value());
  EXPECT_FALSE(poll_once(b, second.waker).has_value());
  a.reset();  // gives up its wait
  EXPECT_EQ(rx.try_recv().value(), 0);
  EXPECT_EQ(second.wakes(), 1);
  EXPECT_TRUE(poll_once(b).has_value());
  EXPECT_EQ(rx.try_recv().value(), 2);

  // A receiver that goes makes a waiting send give its value back.
  ASSERT_TRUE(tx.try_send(3).has_value());
  auto c = tx.send(4);
  EXPECT_FALSE(poll_once(c).has_value());
  { auto gone = std::move(rx); }
  auto refused = poll_once(c);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error(), 4);
}

// A consumer that looks without the lock (`has_messages`) and receives through a view, as an
// agent's tick does, while threads send: nothing is lost, duplicated or reordered, a send that
// returned is seen at once, and the view ends with the receiver.
TEST(AsyncMpsc, LockFreeEmptyCheckAndViewSeeEverySendUnderContention) {
  constexpr int kProducers = 4, kCount = 3000;
  auto [tx, rx] = mpsc::channel<Stamped>(8);
  auto view = rx.view();
  EXPECT_FALSE(view.has_messages());
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([tx, p]() mutable {
      for (int i = 0; i < kCount;) {
        if (tx.try_send(Stamped{p, i})) {
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  std::map<int, std::vector<int>> seen;
  int received = 0;
  while (received < kProducers * kCount) {
    if (!view.has_messages()) {
      std::this_thread::yield();
      continue;
    }
    // A look that saw a message always finds one: this consumer is the only one.
    auto first = view.try_recv();
    ASSERT_TRUE(first.has_value());
    for (auto message = std::move(first); message; message = view.try_recv()) {
      seen[message->producer].push_back(message->seq);
      ++received;
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(view.has_messages());
  EXPECT_FALSE(rx.has_messages());
  std::vector<int> expected(kCount);
  for (int i = 0; i < kCount; ++i) expected[i] = i;
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers));
  for (const auto& [producer, seqs] : seen) EXPECT_EQ(seqs, expected) << "producer " << producer;

  ASSERT_TRUE(tx.try_send(Stamped{9, 0}).has_value());
  EXPECT_TRUE(view.has_messages());
  EXPECT_TRUE(rx.has_messages());
  EXPECT_EQ(rx.try_recv().value().producer, 9);  // the owner and its view share one queue
  EXPECT_FALSE(view.has_messages());
  ASSERT_TRUE(tx.try_send(Stamped{9, 1}).has_value());
  { auto gone = std::move(rx); }  // drops what it held and closes the channel
  EXPECT_FALSE(view.has_messages());
  EXPECT_EQ(view.try_recv().error(), mpsc::TryRecvError::Disconnected);
  EXPECT_EQ(tx.try_send(Stamped{9, 2}).error().kind, mpsc::TrySendErrorKind::Closed);
}

// broadcast -------------------------------------------------------------------------------

TEST(AsyncBroadcast, SlowReceiverIsToldHowManyItMissedThenContinues) {
  auto [tx, slow] = broadcast::channel<int>(4);
  auto fast = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(tx.send(i).value(), 2u);
    if (i < 3) {
      EXPECT_EQ(fast.try_recv().value(), i);
    }
  }
  auto lag = slow.try_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, broadcast::RecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().skipped, 6u);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.try_recv().value(), i);
  EXPECT_EQ(slow.try_recv().error().kind, broadcast::RecvError::Kind::Empty);

  // `fast` read 0..2, so it missed 3..5 only.
  EXPECT_EQ(fast.try_recv().error().skipped, 3u);

  auto late = tx.subscribe();  // sees only what comes next
  { auto gone = std::move(tx); }
  EXPECT_EQ(late.try_recv().error().kind, broadcast::RecvError::Kind::Closed);
  EXPECT_EQ(slow.try_recv().error().kind, broadcast::RecvError::Kind::Closed);
}

TEST(AsyncBroadcast, SendWithoutReceiversGivesTheValueBack) {
  auto [tx, rx] = broadcast::channel<std::string>(2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto refused = tx.send("x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "x");
}

Async<std::vector<int>> collect_broadcast(broadcast::Receiver<int> rx) {
  std::vector<int> got;
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) {
      EXPECT_EQ(v.error().kind, broadcast::RecvError::Kind::Closed);
      break;
    }
    got.push_back(*v);
  }
  co_return got;
}

TEST(AsyncBroadcast, EveryReceiverSeesEveryMessageInOrderUnderContention) {
  constexpr int kReceivers = 4, kCount = 3000;
  Runtime rt = Runtime::multi_thread(4);
  auto [tx, rx] = broadcast::channel<int>(kCount);  // room for all: no lag expected
  std::vector<JoinHandle<std::vector<int>>> receivers;
  for (int r = 0; r < kReceivers; ++r)
    receivers.push_back(rt.spawn(collect_broadcast(tx.subscribe())));
  { auto unused = std::move(rx); }
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.send(i).has_value());
  });
  sender.join();
  std::vector<int> expected(kCount);
  for (int i = 0; i < kCount; ++i) expected[i] = i;
  for (auto& r : receivers) EXPECT_EQ(rt.block_on(std::move(r)).value().value(), expected);
}

// watch -----------------------------------------------------------------------------------

TEST(AsyncWatch, ReceiversSeeOnlyTheLatestValueAndWakeOnChange) {
  auto [tx, rx] = watch::channel<int>(0);
  EXPECT_FALSE(rx.has_changed());
  WakeProbe probe;
  auto changed = rx.changed();
  EXPECT_FALSE(poll_once(changed, probe.waker).has_value());
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(probe.wakes(), 1);
  EXPECT_EQ(poll_once(changed), true);  // marks version 2 seen
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_FALSE(poll_once(changed).has_value());

  auto copy = rx;  // has seen what rx has seen
  auto fresh = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 3u);
  tx.send(3);
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(fresh.borrow_and_update(), 3);
  EXPECT_FALSE(fresh.has_changed());

  // The last sender going ends waits; a copy of the sender keeps it open.
  auto tx2 = tx;
  { auto gone = std::move(tx); }
  auto wait = fresh.changed();
  EXPECT_FALSE(poll_once(wait).has_value());
  { auto gone = std::move(tx2); }
  EXPECT_EQ(poll_once(wait), false);
  EXPECT_TRUE(fresh.is_closed());
  // A change sent before the close is still reported first.
  EXPECT_EQ(poll_once(changed), true);
}

TEST(AsyncWatch, ConcurrentSendsEndWithTheLastValueSeen) {
  Runtime rt = Runtime::multi_thread(2);
  auto [tx, rx] = watch::channel<int>(0);
  auto reader = rt.spawn([](watch::Receiver<int> rx) -> Async<int> {
    int last = 0;
    while (co_await rx.changed()) {
      int v = rx.borrow();
      EXPECT_GE(v, last);  // one sender: values never go back
      last = v;
    }
    co_return rx.borrow();
  }(std::move(rx)));
  std::thread writer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 5000; ++i) tx.send(i);
  });
  writer.join();
  EXPECT_EQ(rt.block_on(std::move(reader)).value().value(), 5000);
}

}  // namespace
