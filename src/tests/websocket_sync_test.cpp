// Lock-step state: subscriber slots, commits as clients write them, the hold and restarts, and a
// commit kept behind the calls queued before it.

#include <gtest/gtest.h>

#include "framework/framework.hpp"
#include "frontends/websocket/bridge.hpp"
#include "frontends/websocket/sync.hpp"
#include "platform/time/time.hpp"

namespace websocket {
namespace {

TEST(WsSync, CommitsAsClientsWriteThem) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"100000", 100000},
      {" 42 \n", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"-5", 0},
      {"1.5", 0},
      {"1e6", 0},
      {"\"100\"", 0},
      {"null", 0},
      {"[1]", 0},
      {"", 0},
  };
  for (const auto& [text, commit] : cases) EXPECT_EQ(read_commit(text), commit) << text;
}

TEST(WsSync, SlotsHoldUntilEveryCommitIsAhead) {
  CommitMap commits;
  EXPECT_FALSE(commits.holds(0));  // no subscriber, no hold
  const CommitKey a = commits.insert(0);
  EXPECT_TRUE(commits.holds(0));
  commits.store(a, 100000);
  EXPECT_FALSE(commits.holds(93750));
  EXPECT_TRUE(commits.holds(100000));
  EXPECT_TRUE(commits.holds_for(a, 109375));
  EXPECT_FALSE(commits.holds_for(a, 99999));

  const CommitKey b = commits.insert(200000);
  EXPECT_TRUE(commits.holds(109375));  // a's commit is behind
  commits.remove(a);
  EXPECT_FALSE(commits.holds(109375));
  // A removed subscriber's key never reaches the slot's next occupant.
  const CommitKey c = commits.insert(0);
  EXPECT_EQ(c.index, a.index);
  commits.store(a, 999999999);
  commits.remove(a);
  EXPECT_TRUE(commits.holds_for(c, 0));
  EXPECT_FALSE(commits.holds_for(a, 999999999));

  bool ran_locked = false;
  commits.reset([&] { ran_locked = true; });
  EXPECT_TRUE(ran_locked);
  EXPECT_TRUE(commits.holds_for(b, 0));
}

TEST(WsSync, RestartStartsANewEpochAtZero) {
  WsSyncMap sync;
  int told = 0;
  const auto id = sync.time->listen([&] { ++told; });
  sync.time->set_time(500000);
  const auto [before, v1] = sync.time->get();
  const CommitKey key = sync.commits->insert(900000);
  on_simulation_restart(sync);
  const auto [after, v2] = sync.time->get();
  EXPECT_EQ(after.time_us, 0u);
  EXPECT_NE(after.epoch, before.epoch);
  EXPECT_GT(v2, v1);
  EXPECT_TRUE(sync.commits->holds_for(key, 0));
  EXPECT_EQ(told, 2);
  sync.time->unlisten(id);
  sync.time->set_time(1);
  EXPECT_EQ(told, 2);
}

TEST(WsSync, HoldIsWrittenToThePhysicsClock) {
  framework::World world;
  world.insert_resource(
      vastrel_sim::time::fresh_physics_time(std::chrono::nanoseconds(15'625'000)));
  world.insert_resource(WsSyncMap{});
  check_commits(world);
  EXPECT_FALSE(world.resource<vastrel_sim::time::PhysicsTime>().context().waiting);
  const CommitKey key = world.resource<WsSyncMap>().commits->insert(0);
  check_commits(world);
  EXPECT_TRUE(world.resource<vastrel_sim::time::PhysicsTime>().context().waiting);
  world.resource<WsSyncMap>().commits->store(key, 20000);
  check_commits(world);
  EXPECT_FALSE(world.resource<vastrel_sim::time::PhysicsTime>().context().waiting);
  // One step later the clock is at 15625, still below the commit; the second step holds.
  auto& time = world.resource<vastrel_sim::time::PhysicsTime>();
  time.context().mode = vastrel_sim::time::PhysicsTimeMode::one_tick();
  ASSERT_TRUE(vastrel_sim::time::expend_step(time));
  reset_commits(world);
  EXPECT_FALSE(time.context().waiting);
  EXPECT_EQ(world.resource<WsSyncMap>().time->get().first.time_us, 15625u);
  time.context().mode = vastrel_sim::time::PhysicsTimeMode::one_tick();
  ASSERT_TRUE(vastrel_sim::time::expend_step(time));
  reset_commits(world);
  EXPECT_TRUE(time.context().waiting);
  EXPECT_FALSE(vastrel_sim::time::expend_step(time));
}

// A commit (pushed only if calls are pending) runs after every call queued or running before it,
// and at once when none is; a commit that arrives while a call runs still waits for it.
TEST(WsSync, ACommitWaitsForTheCallsBeforeIt) {
  framework::World world;
  MainThreadBridge bridge;
  std::vector<std::string> ran;
  const auto op = [&](std::string name) -> MainThreadOp {
    return [&ran, name](framework::World&) { ran.push_back(name); };
  };
  MainThreadOp idle = op("commit 1");
  EXPECT_FALSE(bridge.push_if_pending(idle)) << "nothing pending: the caller stores it at once";
  ASSERT_TRUE(bridge.push(op("spawn")));
  MainThreadOp behind = op("commit 2");
  EXPECT_TRUE(bridge.push_if_pending(behind));
  ASSERT_TRUE(bridge.push([&](framework::World&) {
    ran.push_back("restart");
    // Arrives from the server's thread while this call runs.
    MainThreadOp during = op("commit 3");
    EXPECT_TRUE(bridge.push_if_pending(during));
  }));
  bridge.run_queued(world);
  EXPECT_EQ(ran, (std::vector<std::string>{"spawn", "commit 2", "restart"}));
  bridge.run_queued(world);
  EXPECT_EQ(ran.back(), "commit 3");
  MainThreadOp after = op("commit 4");
  EXPECT_FALSE(bridge.push_if_pending(after));
  bridge.close();
  EXPECT_FALSE(bridge.push_if_pending(after));
}

}  // namespace
}  // namespace websocket
