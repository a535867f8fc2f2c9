#pragma once
// Watch channel: the latest value with a version.
//
// Each send replaces the value, bumps the version and wakes every receiver waiting in
// `changed()`. A receiver remembers the version it has seen, so a wait returns only for a
// newer one; values sent in between are never seen. Senders and receivers are copyable
// and usable from any thread; reading copies the value under a short lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "exec_graph_runner/async/future.hpp"

namespace exec_graph_runner::async::watch {

namespace detail {

template <class T>
struct Shared {
  explicit Shared(T initial) : value(std::move(initial)) {}

  std::vector<std::pair<std::uint64_t, Waker>> take_waiters() {
    std::vector<std::pair<std::uint64_t, Waker>> out;
    out.swap(waiters);
    return out;
  }

  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  std::vector<std::pair<std::uint64_t, Waker>> waiters;
  std::uint64_t next_receiver_id = 1;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(const Sender& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mu);
    ++shared_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  // The last sender going ends every receiver's wait.
  ~Sender() {
    if (!shared_) return;
    std::vector<std::pair<std::uint64_t, Waker>> waiters;
    {
      std::lock_guard lock(shared_->mu);
      if (--shared_->senders == 0) waiters = shared_->take_waiters();
    }
    for (auto& entry : waiters) std::move(entry.second).wake();
  }

  // Replaces the value (kept even when nobody listens) and wakes the receivers.
  void send(T value) {
    std::vector<std::pair<std::uint64_t, Waker>> waiters;
    std::optional<T> previous;
    {
      std::lock_guard lock(shared_->mu);
      previous.emplace(std::exchange(shared_->value, std::move(value)));
      ++shared_->version;
      waiters = shared_->take_waiters();
    }
    for (auto& entry : waiters) std::move(entry.second).wake();
  }

  // Replaces the value without a new version: receivers read it, but none sees a change.
  void send_quietly(T value) {
    std::optional<T> previous;
    std::lock_guard lock(shared_->mu);
    previous.emplace(std::exchange(shared_->value, std::move(value)));
  }

  T borrow() const {
    std::lock_guard lock(shared_->mu);
    return shared_->value;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mu);
    return shared_->receivers;
  }
  // A receiver that has seen the current value.
  Receiver<T> subscribe() const;

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  // Starts having seen the current version.
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mu);
    ++shared_->receivers;
    seen_ = shared_->version;
    id_ = shared_->next_receiver_id++;
  }
  // A copy has seen what the original has seen.
  Receiver(const Receiver& other) : shared_(other.shared_), seen_(other.seen_) {
    std::lock_guard lock(shared_->mu);
    ++shared_->receivers;
    id_ = shared_->next_receiver_id++;
  }
  Receiver(Receiver&& other) noexcept
      : shared_(std::move(other.shared_)), seen_(other.seen_), id_(other.id_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(seen_, other.seen_);
    std::swap(id_, other.id_);
    return *this;
  }
  ~Receiver() {
    if (!shared_) return;
    std::optional<Waker> dropped;
    std::lock_guard lock(shared_->mu);
    --shared_->receivers;
    auto& waiters = shared_->waiters;
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->first == id_) {
        dropped.emplace(std::move(it->second));
        waiters.erase(it);
        break;
      }
    }
  }

  // The current value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(shared_->mu);
    return shared_->value;
  }
  // The current value, marking it seen.
  T borrow_and_update() {
    std::lock_guard lock(shared_->mu);
    seen_ = shared_->version;
    return shared_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(shared_->mu);
    return shared_->version != seen_;
  }
  bool is_closed() const {
    std::lock_guard lock(shared_->mu);
    return shared_->senders == 0;
  }

  // True once a version newer than the seen one exists (marking it seen); false when
  // every sender is gone and nothing newer came.
  Poll<bool> poll_changed(Context& cx) {
    std::lock_guard lock(shared_->mu);
    if (shared_->version != seen_) {
      seen_ = shared_->version;
      return true;
    }
    if (shared_->senders == 0) return false;
    for (auto& entry : shared_->waiters) {
      if (entry.first == id_) {
        if (!entry.second.will_wake(cx.waker())) entry.second = cx.waker();
        return Pending;
      }
    }
    shared_->waiters.emplace_back(id_, cx.waker());
    return Pending;
  }

  class Changed {
   public:
    using Output = bool;
    explicit Changed(Receiver& rx) : rx_(&rx) {}
    Poll<bool> poll(Context& cx) { return rx_->poll_changed(cx); }

   private:
    Receiver* rx_;
  };
  // A future borrowing the receiver, which must outlive it.
  Changed changed() { return Changed(*this); }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t seen_ = 0;
  std::uint64_t id_ = 0;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  return Receiver<T>(shared_);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
  Receiver<T> rx(shared);
  return {Sender<T>(std::move(shared)), std::move(rx)};
}

}  // namespace exec_graph_runner::async::watch
