#pragma once
// Typed event queues. Events live for two frames (the update at the start of each frame drops
// the older half); each reader keeps its own cursor, so every reader sees every event once.

#include <cstdint>
#include <utility>
#include <vector>

#include "framework/log.hpp"
#include "framework/world.hpp"

namespace framework {

template <class E>
class Events {
 public:
  void send(E event) { newer_.push_back({next_id_++, std::move(event)}); }
  // Called once per frame: events older than the previous frame are dropped.
  void update() {
    std::swap(older_, newer_);
    newer_.clear();
  }
  void clear() {
    older_.clear();
    newer_.clear();
  }
  std::uint64_t next_id() const { return next_id_; }
  std::size_t size() const { return older_.size() + newer_.size(); }
  bool empty() const { return size() == 0; }
  // Visits events with id >= cursor, moves the cursor past them; returns how many were seen.
  template <class F>
  std::size_t read(std::uint64_t& cursor, F&& f) const {
    std::size_t n = 0;
    for (const auto* buf : {&older_, &newer_}) {
      for (const auto& [id, e] : *buf) {
        if (id < cursor) continue;
        f(e);
        ++n;
      }
    }
    cursor = next_id_;
    return n;
  }

 private:
  std::vector<std::pair<std::uint64_t, E>> older_;
  std::vector<std::pair<std::uint64_t, E>> newer_;
  std::uint64_t next_id_ = 0;
};

// A reader's cursor; stored in a system's local state, one per event type.
template <class E>
struct EventCursor {
  std::uint64_t next = 0;
};

template <class E>
bool World::send_event(E event) {
  auto* events = get_resource<Events<E>>();
  if (!events) {
    logger("framework::events")
        ->error("event dropped: event type {} is not registered", type_name<E>());
    return false;
  }
  events->send(std::move(event));
  return true;
}

}  // namespace framework
