#include "frontends/websocket/bridge.hpp"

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
    taken.swap(queue_);
  }
  for (auto& op : taken) {
    op(world);
    std::lock_guard lock(mutex_);
    ++finished_;
  }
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
          }};
}

}  // namespace websocket
