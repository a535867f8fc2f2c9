#include "frontends/websocket/bridge.hpp"

#include "framework/log.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"

namespace websocket {

bool MainThreadBridge::push(MainThreadOp op) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(op));
    ++pushed_;
  }
  if (waker_) waker_->wake();
  return true;
}

bool MainThreadBridge::push_if_pending(MainThreadOp& op) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || pushed_ == finished_) return false;
    queue_.push_back(std::move(op));
    ++pushed_;
  }
  if (waker_) waker_->wake();
  return true;
}

void MainThreadBridge::set_waker(framework::FrameWaker waker) { waker_ = std::move(waker); }

void MainThreadBridge::run_queued(framework::World& world) {
  std::deque<MainThreadOp> taken;
  {
    std::lock_guard lock(mutex_);
    // A restart asked while the world was still starting can be taken over by the start-up's
    // own next state: with none begun and none pending, nothing is left to wait for.
    const auto* next = world.get_resource<framework::NextState<vastrel_sim::AppState>>();
    const bool pending = next && next->pending == vastrel_sim::AppState::Restart;
    if (held_since_ && !restart_began_ && !pending) held_since_.reset();
    if (held_since_) {
      if (std::chrono::steady_clock::now() - *held_since_ < kHoldLimit) return;
      framework::logger("vastrel_sim::websocket")
          ->warn("the restarted world did not start within {} s: queued calls run on",
                 kHoldLimit.count());
      held_since_.reset();
    }
    taken.swap(queue_);
  }
  while (!taken.empty()) {
    MainThreadOp op = std::move(taken.front());
    taken.pop_front();
    op(world);
    std::lock_guard lock(mutex_);
    ++finished_;
    if (held_since_) {
      // The rest go back ahead of what came meanwhile, in their order.
      for (auto it = taken.rbegin(); it != taken.rend(); ++it) queue_.push_front(std::move(*it));
      return;
    }
  }
}

void MainThreadBridge::hold() {
  std::lock_guard lock(mutex_);
  held_since_ = std::chrono::steady_clock::now();
  restart_began_ = false;
}

void MainThreadBridge::restart_began() {
  std::lock_guard lock(mutex_);
  restart_began_ = true;
}

void MainThreadBridge::release() {
  {
    std::lock_guard lock(mutex_);
    if (!held_since_) return;
    held_since_.reset();
  }
  if (waker_) waker_->wake();
}

bool MainThreadBridge::held() const {
  std::lock_guard lock(mutex_);
  return held_since_.has_value();
}

void MainThreadBridge::close() {
  std::deque<MainThreadOp> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(queue_);
}

void poll_pending_replies(framework::World& world) {
  auto* replies = world.get_resource<PendingReplies>();
  if (!replies) return;
  std::erase_if(replies->polls, [&](auto& poll) { return poll(world); });
}

framework::Plugin main_thread_bridge_plugin() {
  return {"MainThreadBridgePlugin", [](framework::App& app) {
            BridgeContext context;
            context.bridge->set_waker(app.world().init_resource<framework::FrameWaker>());
            app.world().insert_resource(std::move(context));
            app.world().insert_resource(PendingReplies{});
            app.add_systems(framework::kUpdate,
                            framework::system("run_main_thread_bridge", [](framework::Sys& s) {
                              auto bridge = s.world().resource<BridgeContext>().bridge;
                              bridge->run_queued(s.world());
                              poll_pending_replies(s.world());
                            }).as_exclusive());
            app.add_observer<vastrel_sim::time::SimulationRestart>(
                "hold_calls_for_restart",
                [](framework::Sys& s, const vastrel_sim::time::SimulationRestart&) {
                  s.resource<BridgeContext>().bridge->hold();
                });
            app.add_systems(framework::on_enter(vastrel_sim::AppState::Restart),
                            framework::system("restart_of_held_calls_began", [](framework::Sys& s) {
                              s.resource<BridgeContext>().bridge->restart_began();
                            }));
            // Released once the new world runs: the old world's objects are gone by then (some
            // go only after the restart state has ended), and a restart held back meanwhile is
            // a change of state again, not a repeat.
            app.add_systems(framework::on_enter(vastrel_sim::AppState::Simulation),
                            framework::system("release_calls_after_restart", [](framework::Sys& s) {
                              s.resource<BridgeContext>().bridge->release();
                            }));
          }};
}

}  // namespace websocket
