#pragma once
// Lock-step: subscribers of the channel "sync" hold the physics clock until it reaches the
// simulated time they committed. Each subscriber has a slot with its commit (microseconds);
// while any commit is at or below the current simulated time no physics step is taken. A
// subscriber is told the time whenever the simulation holds for it, and the first time of
// every run (epoch) after a restart.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "centrifugo_protocol/centrifugo.hpp"
#include "framework/framework.hpp"
#include "frontends/websocket/bridge.hpp"

namespace websocket {

// A subscriber's slot: a removed subscriber's key never matches a later occupant.
struct CommitKey {
  std::uint32_t index = 0;
  std::uint32_t version = 0;
};

class CommitMap {
 public:
  CommitKey insert(std::uint64_t commit);
  // Both ignore a key that no longer matches.
  void store(CommitKey key, std::uint64_t commit);
  void remove(CommitKey key);
  // Whether some commit is at or below `now_us`.
  bool holds(std::uint64_t now_us) const;
  // Whether this subscriber's commit is at or below `time_us` (false once it is gone).
  bool holds_for(CommitKey key, std::uint64_t time_us) const;
  // Every commit back to 0; `then` runs with the lock still held.
  void reset(const std::function<void()>& then);

 private:
  struct Slot {
    std::uint32_t version = 0;
    std::optional<std::uint64_t> commit;
  };
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

struct SyncTime {
  std::chrono::steady_clock::time_point epoch;
  std::uint64_t time_us = 0;
};

// A latest-value cell: readers see the newest value and whether it changed since they looked;
// listeners are told (outside the lock) whenever it is set.
class SyncTimeWatch {
 public:
  explicit SyncTimeWatch(SyncTime initial) : value_(initial) {}
  void set(SyncTime value);
  void set_time(std::uint64_t time_us);
  // The value and its version (one more for every set).
  std::pair<SyncTime, std::uint64_t> get() const;
  std::uint64_t listen(std::function<void()> listener);
  void unlisten(std::uint64_t id);

 private:
  void notify();
  mutable std::mutex mutex_;
  SyncTime value_;
  std::uint64_t version_ = 0;
  std::uint64_t next_listener_ = 1;
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> listeners_;
};

struct WsSyncMap {
  std::shared_ptr<CommitMap> commits = std::make_shared<CommitMap>();
  // Woken by every commit: the commit may release the hold, and its frame should not wait.
  framework::FrameWaker wake;
  std::shared_ptr<SyncTimeWatch> time =
      std::make_shared<SyncTimeWatch>(SyncTime{std::chrono::steady_clock::now(), 0});
};

// A client's commit: a non-negative integer that fits 64 bits; anything else reads as 0.
std::uint64_t read_commit(std::string_view data);
// The physics clock's elapsed time in whole microseconds.
std::uint64_t now_us(framework::World& world);

// Pre-update, before the physics stepping: the hold for this frame.
void check_commits(framework::World& world);
// After every physics step: publishes the step's time, then the hold.
void reset_commits(framework::World& world);
// Every subscriber back to commit 0 and a new epoch at time 0.
void on_simulation_restart(const WsSyncMap& sync);

// The channel handler of "sync"; commits go through `bridge` behind the calls queued there.
void subscribe_sync(const WsSyncMap& sync, const std::shared_ptr<MainThreadBridge>& bridge,
                    centrifugo_protocol::SubscribeCall call,
                    centrifugo_protocol::SubscribeResponder respond);

}  // namespace websocket
