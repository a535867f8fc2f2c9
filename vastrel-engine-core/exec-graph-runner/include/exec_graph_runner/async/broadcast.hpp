#pragma once
// Broadcast channel: every receiver sees every message sent after it subscribed.
//
// The channel keeps the last `capacity` messages. A receiver that falls further behind
// loses the oldest ones: its next receive reports Lagged with the number it missed, and
// the one after that continues with the oldest message still kept. Values are copied out
// to each receiver. Senders and receivers are copyable and usable from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner::async::broadcast {

struct RecvError {
  enum class Kind : std::uint8_t {
    Closed,  // every sender is gone and nothing is left to read
    Lagged,  // `skipped` messages were overwritten before this receiver read them
    Empty,   // try_recv only: nothing new yet
  };
  Kind kind;
  std::uint64_t skipped = 0;
};

namespace detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t capacity) : ring(capacity) {}

  std::mutex mu;
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // sequence number of the next message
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
  ~Sender() {
    if (!shared_) return;
    std::vector<std::pair<std::uint64_t, Waker>> waiters;
    {
      std::lock_guard lock(shared_->mu);
      if (--shared_->senders == 0) waiters.swap(shared_->waiters);
    }
    for (auto& entry : waiters) std::move(entry.second).wake();
  }

  // Sends to every current receiver and yields their number; with no receiver the value
  // is given back and nothing is kept.
  std::expected<std::size_t, T> send(T value) {
    std::vector<std::pair<std::uint64_t, Waker>> waiters;
    std::optional<T> overwritten;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->receivers == 0) return std::unexpected(std::move(value));
      auto& slot = shared_->ring[shared_->tail % shared_->ring.size()];
      overwritten = std::move(slot);
      slot.emplace(std::move(value));
      ++shared_->tail;
      receivers = shared_->receivers;
      waiters.swap(shared_->waiters);
    }
    for (auto& entry : waiters) std::move(entry.second).wake();
    return receivers;
  }

  // A receiver that sees messages sent from now on.
  Receiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mu);
    return shared_->receivers;
  }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  // Joins at the tail: sees messages sent from now on.
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mu);
    ++shared_->receivers;
    next_ = shared_->tail;
    id_ = shared_->next_receiver_id++;
  }
  // A copy continues from the same position.
  Receiver(const Receiver& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mu);
    ++shared_->receivers;
    next_ = other.next_;
    id_ = shared_->next_receiver_id++;
  }
  Receiver(Receiver&& other) noexcept
      : shared_(std::move(other.shared_)), next_(other.next_), id_(other.id_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(next_, other.next_);
    std::swap(id_, other.id_);
    return *this;
  }
  ~Receiver() {
    if (!shared_) return;
    std::optional<Waker> dropped;
    std::lock_guard lock(shared_->mu);
    --shared_->receivers;
    dropped = take_waiter();
  }

  Poll<std::expected<T, RecvError>> poll_recv(Context& cx) {
    std::lock_guard lock(shared_->mu);
    auto out = take_locked();
    if (!out && out.error().kind == RecvError::Kind::Empty) {
      register_locked(cx);
      return Pending;
    }
    return out;
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(shared_->mu);
    return take_locked();
  }

  class Recv {
   public:
    using Output = std::expected<T, RecvError>;
    explicit Recv(Receiver& rx) : rx_(&rx) {}
    Poll<Output> poll(Context& cx) { return rx_->poll_recv(cx); }

   private:
    Receiver* rx_;
  };
  // A future borrowing the receiver, which must outlive it.
  Recv recv() { return Recv(*this); }

 private:
  std::expected<T, RecvError> take_locked() {
    auto& s = *shared_;
    const std::uint64_t capacity = s.ring.size();
    if (next_ < s.tail) {
      std::uint64_t oldest = s.tail > capacity ? s.tail - capacity : 0;
      if (next_ < oldest) {
        std::uint64_t skipped = oldest - next_;
        next_ = oldest;
        return std::unexpected(RecvError{RecvError::Kind::Lagged, skipped});
      }
      T value = *s.ring[next_ % capacity];
      ++next_;
      return value;
    }
    if (s.senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed});
    return std::unexpected(RecvError{RecvError::Kind::Empty});
  }
  void register_locked(const Context& cx) {
    for (auto& entry : shared_->waiters) {
      if (entry.first == id_) {
        if (!entry.second.will_wake(cx.waker())) entry.second = cx.waker();
        return;
      }
    }
    shared_->waiters.emplace_back(id_, cx.waker());
  }
  std::optional<Waker> take_waiter() {
    auto& waiters = shared_->waiters;
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->first == id_) {
        std::optional<Waker> out(std::move(it->second));
        waiters.erase(it);
        return out;
      }
    }
    return std::nullopt;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t next_ = 0;
  std::uint64_t id_ = 0;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  return Receiver<T>(shared_);
}

// A channel keeping the last `capacity` (at least 1) messages.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0)
    exec_graph_toolbox::invariant_failed("broadcast channel capacity must be positive");
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  Receiver<T> rx(shared);
  return {Sender<T>(std::move(shared)), std::move(rx)};
}

}  // namespace exec_graph_runner::async::broadcast
