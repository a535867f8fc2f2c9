#include "frontends/websocket/sync.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

#include "platform/time/time.hpp"

namespace websocket {

CommitKey CommitMap::insert(std::uint64_t commit) {
  std::lock_guard lock(mutex_);
  if (free_.empty()) {
    slots_.push_back(Slot{1, commit});
    return {static_cast<std::uint32_t>(slots_.size() - 1), 1};
  }
  const std::uint32_t index = free_.back();
  free_.pop_back();
  slots_[index].commit = commit;
  return {index, slots_[index].version};
}

void CommitMap::store(CommitKey key, std::uint64_t commit) {
  std::lock_guard lock(mutex_);
  if (key.index >= slots_.size()) return;
  Slot& slot = slots_[key.index];
  if (slot.version == key.version && slot.commit) slot.commit = commit;
}

void CommitMap::remove(CommitKey key) {
  std::lock_guard lock(mutex_);
  if (key.index >= slots_.size()) return;
  Slot& slot = slots_[key.index];
  if (slot.version != key.version || !slot.commit) return;
  slot.commit.reset();
  ++slot.version;
  free_.push_back(key.index);
}

bool CommitMap::holds(std::uint64_t now_us) const {
  std::lock_guard lock(mutex_);
  for (const Slot& slot : slots_) {
    if (slot.commit && *slot.commit <= now_us) return true;
  }
  return false;
}

bool CommitMap::holds_for(CommitKey key, std::uint64_t time_us) const {
  std::lock_guard lock(mutex_);
  if (key.index >= slots_.size()) return false;
  const Slot& slot = slots_[key.index];
  return slot.version == key.version && slot.commit && *slot.commit <= time_us;
}

void CommitMap::reset(const std::function<void()>& then) {
  std::lock_guard lock(mutex_);
  for (Slot& slot : slots_) {
    if (slot.commit) slot.commit = 0;
  }
  then();
}

void SyncTimeWatch::set(SyncTime value) {
  {
    std::lock_guard lock(mutex_);
    value_ = value;
    ++version_;
  }
  notify();
}

void SyncTimeWatch::set_time(std::uint64_t time_us) {
  {
    std::lock_guard lock(mutex_);
    value_.time_us = time_us;
    ++version_;
  }
  notify();
}

std::pair<SyncTime, std::uint64_t> SyncTimeWatch::get() const {
  std::lock_guard lock(mutex_);
  return {value_, version_};
}

std::uint64_t SyncTimeWatch::listen(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::make_shared<std::function<void()>>(std::move(listener)));
  return id;
}

void SyncTimeWatch::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void SyncTimeWatch::notify() {
  std::vector<std::shared_ptr<std::function<void()>>> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) (*listener)();
}

std::uint64_t read_commit(std::string_view data) {
  const nlohmann::json value = nlohmann::json::parse(data, nullptr, false);
  if (!value.is_number_unsigned()) return 0;
  return value.get<std::uint64_t>();
}

std::uint64_t now_us(framework::World& world) {
  const auto* time = world.get_resource<vastrel_sim::time::PhysicsTime>();
  if (time == nullptr) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(time->elapsed()).count());
}

namespace {

void write_hold(framework::World& world, bool hold) {
  if (auto* time = world.get_resource<vastrel_sim::time::PhysicsTime>()) {
    time->context().waiting = hold;
  }
}

// One subscriber's side on the server's thread: what it was last told.
struct SyncSubscriber {
  std::shared_ptr<centrifugo_protocol::Feed> feed;
  std::shared_ptr<CommitMap> commits;
  std::shared_ptr<SyncTimeWatch> time;
  CommitKey key;
  std::optional<std::uint64_t> seen_version;
  std::optional<std::chrono::steady_clock::time_point> published_epoch;

  void check() {
    const auto [value, version] = time->get();
    if (seen_version == version) return;
    seen_version = version;
    const bool holding = commits->holds_for(key, value.time_us);
    if (!holding && published_epoch == value.epoch) return;
    published_epoch = value.epoch;
    feed->publish(std::to_string(value.time_us));
  }
};

}  // namespace

void check_commits(framework::World& world) {
  const auto* sync = world.get_resource<WsSyncMap>();
  if (sync == nullptr) return;
  write_hold(world, sync->commits->holds(now_us(world)));
}

void reset_commits(framework::World& world) {
  const auto* sync = world.get_resource<WsSyncMap>();
  if (sync == nullptr) return;
  const std::uint64_t now = now_us(world);
  sync->time->set_time(now);
  write_hold(world, sync->commits->holds(now));
}

void on_simulation_restart(const WsSyncMap& sync) {
  sync.commits->reset([&] { sync.time->set(SyncTime{std::chrono::steady_clock::now(), 0}); });
}

void subscribe_sync(const WsSyncMap& sync, const std::shared_ptr<MainThreadBridge>& bridge,
                    centrifugo_protocol::SubscribeCall call,
                    centrifugo_protocol::SubscribeResponder respond) {
  auto subscriber = std::make_shared<SyncSubscriber>();
  subscriber->feed = call.feed;
  subscriber->commits = sync.commits;
  subscriber->time = sync.time;
  subscriber->key = sync.commits->insert(0);
  // Told of every step, it wakes the server's thread only for a step the subscriber may be told
  // of (its commit reached, or a new epoch): otherwise the check there would find nothing to
  // publish. The watch owns the listener, so it outlives every call.
  const std::uint64_t listener = sync.time->listen(
      [feed = call.feed, weak = std::weak_ptr<SyncSubscriber>(subscriber), watch = sync.time.get(),
       commits = sync.commits, key = subscriber->key,
       posted_epoch = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(
           std::chrono::steady_clock::time_point::min().time_since_epoch().count())] {
        const SyncTime now = watch->get().first;
        const auto epoch = now.epoch.time_since_epoch().count();
        // The epoch first: a restart sets its new one with the commits' lock held.
        const bool new_epoch = posted_epoch->exchange(epoch) != epoch;
        if (!new_epoch && !commits->holds_for(key, now.time_us)) return;
        feed->run_on_server([weak] {
          if (auto s = weak.lock()) s->check();
        });
      });
  // A commit takes effect after the calls the client sent before it (a spawn, a restart): those
  // run on the main thread, so behind them the commit waits its turn there too.
  call.feed->on_client_publication(
      [commits = sync.commits, key = subscriber->key, wake = sync.wake, bridge](std::string data) {
        auto store = [commits, key, wake, commit = read_commit(data)]() mutable {
          commits->store(key, commit);
          wake.wake();
        };
        MainThreadOp behind = [store](framework::World&) mutable { store(); };
        if (!bridge || !bridge->push_if_pending(behind)) store();
      });
  // The subscriber lives as long as its subscription.
  call.feed->on_end([subscriber, listener] {
    subscriber->commits->remove(subscriber->key);
    subscriber->time->unlisten(listener);
  });
  respond({});
  call.feed->run_on_server([subscriber] { subscriber->check(); });
}

}  // namespace websocket
