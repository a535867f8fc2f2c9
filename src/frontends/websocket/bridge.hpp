#pragma once
// The main-thread bridge: tasks of the WebSocket server never touch the world; they queue
// one-shot operations here, and the main thread runs everything queued so far once per frame
// in the update schedule, one after another, with the world held exclusively.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "framework/framework.hpp"

namespace websocket {

using MainThreadOp = std::move_only_function<void(framework::World&)>;

class MainThreadBridge {
 public:
  // Queues the operation; false (and the operation dropped) once the bridge is closed.
  bool push(MainThreadOp op);
  // Queues the operation only while earlier ones are queued or running, so that it runs after
  // them; false (the operation left with the caller, to do at once) when none is.
  bool push_if_pending(MainThreadOp& op);
  // Runs the operations queued before this call, in queue order; while held, stops after the
  // operation that held it and runs none.
  void run_queued(framework::World& world);
  // Leaves every operation queued from now on for after release(): those sent after a restart
  // act in the new world. A hold not released within kHoldLimit ends by itself.
  void hold();
  // The held restart has begun: the hold now lasts until release().
  void restart_began();
  void release();
  bool held() const;
  static constexpr std::chrono::seconds kHoldLimit{10};
  // Drops what is queued and refuses what comes later.
  void close();
  // Woken after every push, so a waiting headless loop runs the operation's frame at once.
  void set_waker(framework::FrameWaker waker);

 private:
  std::optional<framework::FrameWaker> waker_;
  mutable std::mutex mutex_;
  std::deque<MainThreadOp> queue_;
  // Operations pushed and operations run (or dropped): equal when none waits or runs.
  std::uint64_t pushed_ = 0;
  std::uint64_t finished_ = 0;
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> held_since_;
  bool restart_began_ = false;
};

// The bridge shared by the world (which drains it) and the server's handlers.
struct BridgeContext {
  std::shared_ptr<MainThreadBridge> bridge = std::make_shared<MainThreadBridge>();
};

// Results that arrive later, polled once per frame on the main thread; a poll that answers
// true is done and dropped.
struct PendingReplies {
  std::vector<std::move_only_function<bool(framework::World&)>> polls;
};

// Runs every pending poll once, dropping those that answered.
void poll_pending_replies(framework::World& world);

// Inserts the bridge and its step ("run_main_thread_bridge", update schedule, exclusive). A
// simulation restart holds the bridge until the restart state has been passed, so that calls
// queued after the restart's never act in the world it removes.
framework::Plugin main_thread_bridge_plugin();

}  // namespace websocket
