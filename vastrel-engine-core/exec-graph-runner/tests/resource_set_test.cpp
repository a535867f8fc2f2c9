#include "exec_graph_runner/values/resource_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace exec_graph_runner {
namespace {

ResourceKey key(std::uint8_t n) {
  ResourceKey k{};
  k[0] = n;
  k[15] = static_cast<std::uint8_t>(n * 7 + 1);
  return k;
}

struct FreeLog {
  std::atomic<int> calls{0};
  static void free(void* data) { static_cast<FreeLog*>(data)->calls.fetch_add(1); }
};

struct Counter {
  std::uint64_t value = 0;
};

TEST(ResourceSet, InsertReplaceRemoveAndContains) {
  ResourceSet set;
  FreeLog first, second;
  set.insert_typed(key(1), Resource(&first, &FreeLog::free));
  EXPECT_TRUE(set.contains(key(1)));
  EXPECT_FALSE(set.contains(key(2)));
  set.insert_typed(key(1), Resource(&second, &FreeLog::free));
  EXPECT_EQ(first.calls.load(), 1);  // the replaced entry is destroyed once
  EXPECT_EQ(second.calls.load(), 0);
  {
    auto guard = set.read(key(1));
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->user_data(), &second);
  }
  set.remove(key(1));
  EXPECT_EQ(second.calls.load(), 1);
  EXPECT_FALSE(set.contains(key(1)));
  set.remove(key(1));  // absent: nothing happens
  EXPECT_FALSE(set.read(key(1)).has_value());
  EXPECT_FALSE(set.write(key(1)).has_value());
}

// Many keys: the map grows past its first size and removals in the middle of a run of
// colliding keys leave every other key reachable with its own entry.
TEST(ResourceSet, ManyKeysKeepTheirEntriesThroughGrowthAndRemoval) {
  constexpr std::uint64_t kKeys = 600;
  auto wide_key = [](std::uint64_t n) {
    ResourceKey k{};
    k[3] = static_cast<std::uint8_t>(n);
    k[11] = static_cast<std::uint8_t>(n >> 8);
    return k;
  };
  auto value_of = [&](ResourceSet& set, std::uint64_t n) -> std::optional<std::uint64_t> {
    auto guard = set.read_typed<Counter>(wide_key(n));
    if (!guard) return std::nullopt;
    return (*guard)->value;
  };
  ResourceSet set;
  for (std::uint64_t n = 0; n < kKeys; ++n) set.insert_typed(wide_key(n), Counter{n});
  // Remove every third key, out of order (steps of 21 visit each multiple of 3 once).
  for (std::uint64_t i = 0, n = 0; i < kKeys / 3; ++i, n = (n + 7 * 3) % kKeys) {
    set.remove(wide_key(n));
  }
  for (std::uint64_t n = 0; n < kKeys; ++n) {
    if (n % 3 == 0) {
      EXPECT_FALSE(set.contains(wide_key(n))) << n;
    } else {
      EXPECT_EQ(value_of(set, n), n) << n;
    }
  }
  for (std::uint64_t n = 0; n < kKeys; n += 3) {
    auto made = set.get_or_insert_typed<Counter>(wide_key(n), [&] { return Counter{n + 1}; });
    EXPECT_EQ(made->value, n + 1);
  }
  for (std::uint64_t n = 0; n < kKeys; ++n) EXPECT_EQ(value_of(set, n), n + (n % 3 == 0)) << n;
}

TEST(ResourceSet, HostResourceWithoutCallbackAndEngineEntries) {
  ResourceSet set;
  int host = 0;
  set.insert_typed(key(1), Resource(&host, nullptr));
  set.insert_typed(key(2), Counter{3});
  EXPECT_EQ(set.read(key(1))->user_data(), &host);
  // User data of an engine-internal entry is null.
  EXPECT_EQ(set.read(key(2))->user_data(), nullptr);
  set.remove(key(1));
}

TEST(ResourceSet, TakeTyped) {
  ResourceSet set;
  EXPECT_FALSE(set.take_typed<Counter>(key(4)).has_value());
  EXPECT_FALSE(set.contains(key(4)));
  set.insert_typed(key(4), Counter{9});
  auto taken = set.take_typed<Counter>(key(4));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->value, 9u);
  EXPECT_FALSE(set.take_typed<Counter>(key(4)).has_value());
}

TEST(ResourceSet, ReadWriteAndGetOrInsertTyped) {
  ResourceSet set;
  EXPECT_FALSE(set.read_typed<Counter>(key(5)).has_value());
  {
    auto guard = set.get_or_insert_typed<Counter>(key(5), [] { return Counter{1}; });
    guard->value += 1;
  }
  {
    auto guard = set.get_or_insert_typed<Counter>(key(5), [] { return Counter{100}; });
    EXPECT_EQ(guard->value, 2u);  // not replaced by the default
  }
  {
    auto guard = set.write_typed<Counter>(key(5));
    ASSERT_TRUE(guard);
    (*guard)->value = 10;
  }
  auto reader = set.read_typed<Counter>(key(5));
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->value, 10u);
}

TEST(ResourceSet, HandlesShareOneSetAndLastHandleDestroysEntries) {
  FreeLog a, b;
  {
    ResourceSet set;
    ResourceSet other = set;
    EXPECT_TRUE(set.same_set(other));
    set.insert_typed(key(1), Resource(&a, &FreeLog::free));
    other.insert_typed(key(2), Resource(&b, &FreeLog::free));
    EXPECT_TRUE(set.contains(key(2)));
    { ResourceSet gone = std::move(other); }
    EXPECT_EQ(a.calls.load() + b.calls.load(), 0);
  }
  EXPECT_EQ(a.calls.load(), 1);
  EXPECT_EQ(b.calls.load(), 1);
}

TEST(ResourceSet, GuardKeepsItsSetAlive) {
  FreeLog log;
  std::optional<ResourceLockGuard> guard;
  {
    ResourceSet set;
    set.insert_typed(key(1), Resource(&log, &FreeLog::free));
    guard = set.read(key(1));
  }
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->user_data(), &log);
  EXPECT_EQ(log.calls.load(), 0);
  guard->release();
  EXPECT_TRUE(guard->is_released());
  EXPECT_EQ(log.calls.load(), 1);
  guard.reset();  // releasing twice is harmless
}

TEST(ResourceSet, ReadGuardsShareAndWriterWaitsForThem) {
  ResourceSet set;
  set.insert_typed(key(1), Counter{0});
  auto r1 = set.read_typed<Counter>(key(1));
  auto r2 = set.read_typed<Counter>(key(1));
  ASSERT_TRUE(r1 && r2);

  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    auto w = set.write_typed<Counter>(key(1));
    writer_in.store(true);
    (*w)->value = 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writer_in.load());
  EXPECT_EQ((*r1)->value, 0u);
  r1->release();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(writer_in.load());
  r2->release();
  writer.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_EQ((*set.read_typed<Counter>(key(1)))->value, 1u);
}

TEST(ResourceSet, ConcurrentWritersLoseNoUpdate) {
  ResourceSet set;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([set, t]() mutable {
      for (int i = 0; i < kRounds; ++i) {
        // Shared counter, created by whichever thread comes first.
        set.get_or_insert_typed<Counter>(key(1), [] { return Counter{}; })->value += 1;
        // Per-thread counters in other shards.
        set.get_or_insert_typed<Counter>(key(static_cast<std::uint8_t>(10 + t)),
                                         [] { return Counter{}; })
            ->value += 1;
        EXPECT_TRUE(set.contains(key(1)));
        if (i % 100 == 0) {
          set.insert_typed(key(static_cast<std::uint8_t>(100 + t)), std::string("scratch"));
          set.take_typed<std::string>(key(static_cast<std::uint8_t>(100 + t)));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ((*set.read_typed<Counter>(key(1)))->value, std::uint64_t{kThreads} * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ((*set.read_typed<Counter>(key(static_cast<std::uint8_t>(10 + t))))->value,
              std::uint64_t{kRounds});
  }
}

// A slot follows its key through every change of the set: absent, inserted, written,
// replaced, taken, made by get-or-insert, and used with another set.
TEST(ResourceSet, SlotSeesEveryChangeOfItsKey) {
  ResourceSet set;
  ResourceSlot slot(key(1));
  EXPECT_FALSE(set.read(slot));
  set.insert_typed(key(1), Counter{1});
  EXPECT_EQ((*set.read_typed<Counter>(slot))->value, 1u);
  (*set.write_typed<Counter>(slot))->value = 2;
  EXPECT_EQ((*set.read_typed<Counter>(key(1)))->value, 2u);
  set.insert_typed(key(1), Counter{3});
  EXPECT_EQ((*set.read_typed<Counter>(slot))->value, 3u);
  set.insert_typed(key(2), Counter{9});  // another key changes nothing for the slot
  EXPECT_EQ((*set.read_typed<Counter>(slot))->value, 3u);
  EXPECT_EQ(set.take_typed<Counter>(key(1))->value, 3u);
  EXPECT_FALSE(set.write(slot));
  set.get_or_insert_typed<Counter>(key(1), [] { return Counter{4}; });
  EXPECT_EQ((*set.read_typed<Counter>(slot))->value, 4u);
  ResourceSet other;
  EXPECT_FALSE(other.read(slot));
  other.insert_typed(key(1), Counter{5});
  EXPECT_EQ((*other.read_typed<Counter>(slot))->value, 5u);
}

TEST(ResourceSet, WrittenSinceSeesEveryWriteAndChangeOfItsKey) {
  ResourceSet set;
  ResourceSlot slot(key(1));
  EXPECT_TRUE(set.written_since(slot, 0));  // not looked yet
  EXPECT_FALSE(set.read(slot));
  EXPECT_FALSE(set.written_since(slot, 0));  // still absent
  set.insert_typed(key(1), Counter{1});
  EXPECT_TRUE(set.written_since(slot, 0));
  std::uint64_t seen = set.read_typed<Counter>(slot)->write_stamp();
  EXPECT_FALSE(set.written_since(slot, seen));
  (void)set.read_typed<Counter>(key(1));  // reads write nothing
  EXPECT_FALSE(set.written_since(slot, seen));
  (*set.write_typed<Counter>(key(1)))->value = 2;  // by key, not through the slot
  EXPECT_TRUE(set.written_since(slot, seen));
  seen = set.write_typed<Counter>(slot)->write_stamp();
  EXPECT_FALSE(set.written_since(slot, seen));
  (void)set.get_or_insert_typed<Counter>(key(1), [] { return Counter{0}; });
  EXPECT_TRUE(set.written_since(slot, seen));
  seen = set.read_typed<Counter>(slot)->write_stamp();
  set.insert_typed(key(1), Counter{3});  // replaced
  EXPECT_TRUE(set.written_since(slot, seen));
  seen = set.read_typed<Counter>(slot)->write_stamp();
  EXPECT_EQ((*set.read_typed<Counter>(slot))->value, 3u);
  set.remove(key(1));
  EXPECT_TRUE(set.written_since(slot, seen));
  ResourceSet other;
  EXPECT_TRUE(other.written_since(slot, seen));  // another set
}

TEST(ResourceSet, WriteMarkMovesOnEveryWriteOfAnyEntry) {
  ResourceSet set;
  set.insert_typed(key(1), Counter{1});
  set.insert_typed(key(2), Counter{1});
  ResourceSet::WriteMark mark = set.write_mark();
  EXPECT_FALSE(set.written_since(mark));
  (void)set.read_typed<Counter>(key(1));  // reads write nothing
  EXPECT_FALSE(set.written_since(mark));
  // Each change of any entry moves it: a write guard, an addition, a replacement, a removal.
  const std::vector<std::function<void()>> writes{
      [&] { (*set.write_typed<Counter>(key(2)))->value = 2; },
      [&] { (void)set.get_or_insert_typed<Counter>(key(3), [] { return Counter{0}; }); },
      [&] { set.insert_typed(key(1), Counter{3}); },
      [&] { set.remove(key(2)); },
  };
  for (std::size_t i = 0; i < writes.size(); ++i) {
    mark = set.write_mark();
    writes[i]();
    EXPECT_TRUE(set.written_since(mark)) << "write " << i;
  }
  EXPECT_TRUE(set.written_since(ResourceSet::WriteMark{}));
  ResourceSet other;
  EXPECT_TRUE(other.written_since(set.write_mark()));  // another set
}

// A consumer that locks its queue only when it was written loses nothing a producer on
// another thread pushes.
TEST(ResourceSet, WrittenSinceLosesNoWriteOfAnotherThread) {
  struct Queue {
    std::vector<int> items;
  };
  ResourceSet set;
  set.insert_typed(key(1), Queue{});
  constexpr int kCount = 5000;
  std::thread producer([&set] {
    for (int i = 0; i < kCount; ++i) (*set.write_typed<Queue>(key(1)))->items.push_back(i);
  });
  ResourceSlot slot(key(1));
  std::uint64_t seen = ~std::uint64_t{0};
  std::vector<int> got;
  auto drain = [&] {
    if (!set.written_since(slot, seen)) return;
    auto queue = set.write_typed<Queue>(slot);
    for (int v : (*queue)->items) got.push_back(v);
    (*queue)->items.clear();
    seen = queue->write_stamp();
  };
  while (got.size() < static_cast<std::size_t>(kCount) / 2) drain();
  producer.join();
  drain();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

// Slots on several threads while another thread keeps replacing and taking the entry: every
// access sees a whole entry and no write through a slot is lost while the entry stays.
TEST(ResourceSet, SlotsRaceWithReplaceAndTake) {
  ResourceSet set;
  set.insert_typed(key(1), Counter{0});
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; i < 2000; ++i) {
      set.insert_typed(key(1), Counter{0});
      if (i % 3 == 0) (void)set.take_typed<Counter>(key(1));
      set.insert_typed(key(static_cast<std::uint8_t>(50 + i % 5)), Counter{0});
    }
    stop = true;
  });
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&set, &stop] {
      ResourceSlot slot(key(1));
      while (!stop) {
        if (auto c = set.write_typed<Counter>(slot)) (*c)->value += 1;
        if (auto c = set.read_typed<Counter>(slot)) {
          EXPECT_LT((*c)->value, 1u << 30);
        }
      }
    });
  }
  churn.join();
  for (auto& u : users) u.join();
}

// A claim holds its entry exclusively yet counts as no write: the set's mark and the entry's
// stamp stay, while a writer on another thread waits for it. It follows its key as a slot does.
TEST(ResourceSet, ClaimIsExclusiveButCountsAsNoWrite) {
  ResourceSet set;
  set.insert_typed(key(1), Counter{0});
  ResourceSlot slot(key(1));
  const std::uint64_t stamp = set.read_typed<Counter>(slot)->write_stamp();
  const ResourceSet::WriteMark mark = set.write_mark();
  ResourceClaim claim;
  Counter* counter = set.claim_typed<Counter>(slot, claim);
  ASSERT_NE(counter, nullptr);
  EXPECT_TRUE(claim.held());
  counter->value = 1;
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    auto w = set.write_typed<Counter>(key(1));
    writer_in.store(true);
    (*w)->value += 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writer_in.load());
  EXPECT_FALSE(set.written_since(mark));
  EXPECT_FALSE(set.written_since(slot, stamp));
  claim.release();
  EXPECT_FALSE(claim.held());
  writer.join();
  EXPECT_EQ((*set.read_typed<Counter>(key(1)))->value, 2u);
  EXPECT_TRUE(set.written_since(mark));  // the writer's guard counts

  set.insert_typed(key(1), Counter{7});
  EXPECT_EQ(set.claim_typed<Counter>(slot, claim)->value, 7u);  // the new entry
  claim.release();
  set.remove(key(1));
  EXPECT_EQ(set.claim_typed<Counter>(slot, claim), nullptr);
  EXPECT_FALSE(claim.held());
}

// Claims, write guards and read guards of one entry on several threads: no update is lost and
// no thread is left asleep on the entry's lock.
TEST(ResourceSet, ClaimsAndGuardsOnSeveralThreadsLoseNoUpdate) {
  ResourceSet set;
  set.insert_typed(key(1), Counter{0});
  constexpr int kRounds = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&set, t] {
      ResourceSlot slot(key(1));
      ResourceClaim claim;
      for (int i = 0; i < kRounds; ++i) {
        if (t % 3 == 0) {
          set.claim_typed<Counter>(slot, claim)->value += 1;
          claim.release();
        } else if (t % 3 == 1) {
          (*set.write_typed<Counter>(slot))->value += 1;
        } else {
          EXPECT_LE((*set.read_typed<Counter>(key(1)))->value, 4u * kRounds);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ((*set.read_typed<Counter>(key(1)))->value, 4u * kRounds);
}

// A slot that looked in a set that went, used with a new set (which may sit at the same
// address and have seen as many changes), finds the new set's entry.
TEST(ResourceSet, SlotOfASetThatWentFindsTheNewSetsEntry) {
  ResourceSlot slot(key(1));
  {
    ResourceSet first;
    first.insert_typed(key(1), Counter{1});
    EXPECT_EQ((*first.read_typed<Counter>(slot))->value, 1u);
  }
  ResourceSet second;
  second.insert_typed(key(1), Counter{2});
  EXPECT_EQ((*second.read_typed<Counter>(slot))->value, 2u);
}

// A guard locks its own entry only: every other key (whatever shard it falls in) can be
// used by the same thread meanwhile.
TEST(ResourceSet, GuardLeavesEveryOtherKeyFree) {
  ResourceSet set;
  const ResourceKey held{};  // the all-zero key
  set.insert_typed(held, Counter{});
  auto guard = set.write(held);
  ASSERT_TRUE(guard);
  for (int n = 1; n < 256; ++n) {
    ResourceKey other = key(static_cast<std::uint8_t>(n));
    set.insert_typed(other, Counter{});
    set.write_typed<Counter>(other).value()->value += 1;
    EXPECT_EQ(set.read_typed<Counter>(other).value()->value, 1u);
    set.get_or_insert_typed<Counter>(other, [] { return Counter{}; })->value += 1;
    EXPECT_EQ(set.take_typed<Counter>(other)->value, 2u);
  }
  guard->release();
}

TEST(ResourceSet, RemovalWaitsForTheGuardsOfItsEntry) {
  ResourceSet set;
  FreeLog log;
  set.insert(key(1), ResourceEntry::make(Resource(&log, &FreeLog::free)));
  auto guard = set.read(key(1));
  ASSERT_TRUE(guard);
  std::thread remover([&set] { set.remove(key(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log.calls.load(), 0);  // still in use
  EXPECT_EQ(guard->user_data(), &log);
  guard->release();
  remover.join();
  EXPECT_EQ(log.calls.load(), 1);
  EXPECT_FALSE(set.contains(key(1)));
  EXPECT_FALSE(set.read(key(1)));
}

// Replacing and taking an entry while other threads lock it loses nothing and frees each
// value once.
TEST(ResourceSet, ReplaceAndTakeRaceWithGuards) {
  ResourceSet set;
  std::atomic<bool> stop{false};
  std::atomic<long> made{0}, freed{0};
  struct Tracked {
    std::atomic<long>* freed;
    explicit Tracked(std::atomic<long>* f) : freed(f) {}
    Tracked(Tracked&& o) noexcept : freed(std::exchange(o.freed, nullptr)) {}
    ~Tracked() {
      if (freed) freed->fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, set]() mutable {
      for (int i = 0; i < 3000; ++i) {
        made.fetch_add(1);
        set.insert_typed(key(1), Tracked(&freed));
        if (i % 3 == 0) set.take_typed<Tracked>(key(1));
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, set]() mutable {
      while (!stop.load()) {
        if (auto g = set.write_typed<Tracked>(key(1))) {
          EXPECT_NE((*g)->freed, nullptr);
        }
        if (auto g = set.read_typed<Tracked>(key(1))) {
          EXPECT_NE((*g)->freed, nullptr);
        }
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop.store(true);
  threads[2].join();
  threads[3].join();
  set.remove(key(1));
  EXPECT_EQ(freed.load(), made.load());
}

TEST(ResourceSet, GuardTakenAndReleasedOnItsOwnThread) {
  ResourceSet set;
  set.insert_typed(key(1), Counter{});
  std::thread worker([&set] {
    auto guard = set.write_typed<Counter>(key(1));
    (*guard)->value = 5;
    guard->release();  // on the thread that took it
  });
  worker.join();
  EXPECT_EQ((*set.read_typed<Counter>(key(1)))->value, 5u);
}

TEST(ResourceSetDeathTest, GuardReleasedOnAnotherThreadStops) {
  ResourceSet set;
  set.insert_typed(key(1), Counter{});
  EXPECT_DEATH(
      {
        auto guard = set.read(key(1));
        std::thread other([&guard] { guard->release(); });
        other.join();
      },
      "released on another thread");
}

TEST(ResourceSetDeathTest, TypedAccessToAnotherTypeStops) {
  ResourceSet set;
  set.insert_typed(key(1), Counter{});
  EXPECT_DEATH(set.take_typed<std::string>(key(1)), "invalid resource type");
  EXPECT_DEATH(set.read_typed<std::string>(key(1)), "invalid resource type");
  EXPECT_DEATH(set.get_or_insert_typed<std::string>(key(1), [] { return std::string(); }),
               "invalid resource type");
}

}  // namespace
}  // namespace exec_graph_runner
