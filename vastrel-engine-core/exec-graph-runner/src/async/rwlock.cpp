#include "exec_graph_runner/async/rwlock.hpp"

#include <algorithm>

namespace exec_graph_runner::async::detail {

namespace {
void wake_all(std::deque<Waker>& wake) {
  for (auto& waker : wake) std::move(waker).wake();
}
}  // namespace

bool RwLockCore::try_acquire(bool write) {
  std::lock_guard lock(mu_);
  if (writer_ || !queue_.empty()) return false;
  if (write) {
    if (readers_ > 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

void RwLockCore::release(bool write) {
  std::deque<Waker> wake;
  {
    std::lock_guard lock(mu_);
    if (write) {
      writer_ = false;
    } else {
      --readers_;
    }
    grant_locked(wake);
  }
  wake_all(wake);
}

bool RwLockCore::poll_acquire(bool write, std::shared_ptr<Waiter>& waiter, const Context& cx) {
  std::lock_guard lock(mu_);
  if (waiter) {
    if (waiter->granted) return true;
    register_waker(waiter->waker, cx);
    return false;
  }
  bool free_now = !writer_ && queue_.empty() && (!write || readers_ == 0);
  if (free_now) {
    if (write) {
      writer_ = true;
    } else {
      ++readers_;
    }
    return true;
  }
  waiter = std::make_shared<Waiter>();
  waiter->write = write;
  waiter->waker = cx.waker();
  queue_.push_back(waiter);
  return false;
}

void RwLockCore::cancel(const std::shared_ptr<Waiter>& waiter) {
  std::deque<Waker> wake;
  std::optional<Waker> dropped;
  {
    std::lock_guard lock(mu_);
    if (waiter->granted) {
      // Granted after its last poll: hand the grant on.
      if (waiter->write) {
        writer_ = false;
      } else {
        --readers_;
      }
    } else {
      auto it = std::find(queue_.begin(), queue_.end(), waiter);
      if (it != queue_.end()) queue_.erase(it);
    }
    dropped = std::move(waiter->waker);
    waiter->waker.reset();
    // A writer leaving the front may unblock the readers behind it.
    grant_locked(wake);
  }
  wake_all(wake);
}

void RwLockCore::grant_locked(std::deque<Waker>& wake) {
  while (!queue_.empty()) {
    auto& front = queue_.front();
    if (front->write) {
      if (writer_ || readers_ > 0) return;
      writer_ = true;
    } else {
      if (writer_) return;
      ++readers_;
    }
    front->granted = true;
    if (front->waker) {
      wake.push_back(std::move(*front->waker));
      front->waker.reset();
    }
    bool was_writer = front->write;
    queue_.pop_front();
    if (was_writer) return;
  }
}

}  // namespace exec_graph_runner::async::detail
