#pragma once
// Bounded multi-producer, single-consumer channel.
//
// Senders are copyable and usable from any thread; `try_send` never waits, `send` waits for
// room. The receiver sees the end of the channel once every sender is gone and the buffer
// is empty. Messages of one sender arrive in the order they were sent. The buffer grows
// with the messages waiting, up to the bound, so an idle channel with a large bound is small.
// Whether a message waits can be asked without the lock (`has_messages`), so that a consumer
// polling an idle channel often costs no lock.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner::async::mpsc {

enum class TrySendErrorKind : std::uint8_t { Full, Closed };

// A refused try_send gives the value back.
template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
};

enum class TryRecvError : std::uint8_t { Empty, Disconnected };

namespace detail {

template <class T>
struct Shared {
  // The buffer grows as messages arrive, so a large bound costs nothing while unused.
  explicit Shared(std::size_t bound) : capacity(bound) {}

  // Under the lock.
  std::size_t size() const { return count.load(std::memory_order_relaxed); }
  bool full() const { return size() == capacity; }
  void push(T value) {
    if (!buffer) buffer.emplace();
    buffer->push_back(std::move(value));
    count.store(size() + 1, std::memory_order_release);
  }
  T pop() {
    T value = std::move(buffer->front());
    buffer->pop_front();
    count.store(size() - 1, std::memory_order_release);
    return value;
  }
  // Without the lock: a message whose send returned before this call began is seen.
  bool has_messages() const { return count.load(std::memory_order_acquire) != 0; }
  // Senders waiting for room; all are woken when room appears, so none is lost.
  std::vector<Waker> take_send_waiters() {
    std::vector<Waker> out;
    if (!send_waiters.empty()) {
      out.reserve(send_waiters.size());
      for (auto& entry : send_waiters) out.push_back(std::move(entry.second));
      send_waiters.clear();
    }
    return out;
  }

  std::mutex mu;
  std::size_t capacity;
  // Made on the first message: an empty deque already holds a block, and most channels
  // (an agent's events among them) stay empty for long or for good. Kept once made, so a
  // steady stream does not allocate.
  std::optional<std::deque<T>> buffer;
  // Written under `mu` only; read without it by `has_messages`.
  std::atomic<std::size_t> count{0};
  std::size_t senders = 1;
  bool rx_closed = false;
  std::optional<Waker> rx_waker;
  std::vector<std::pair<std::uint64_t, Waker>> send_waiters;
  std::uint64_t next_waiter_id = 1;
};

template <class T>
void wake_all(std::vector<Waker>& wakers) {
  for (auto& waker : wakers) std::move(waker).wake();
}

template <class T>
std::expected<T, TryRecvError> try_recv(Shared<T>& shared) {
  std::vector<Waker> senders;
  std::optional<T> value;
  {
    std::lock_guard lock(shared.mu);
    if (shared.size() == 0) {
      return std::unexpected(shared.senders == 0 || shared.rx_closed ? TryRecvError::Disconnected
                                                                     : TryRecvError::Empty);
    }
    value.emplace(shared.pop());
    senders = shared.take_send_waiters();
  }
  wake_all<T>(senders);
  return std::move(*value);
}

}  // namespace detail

template <class T>
class Sender;

// Waits for room, then sends. Yields the value back if the receiver has closed.
template <class T>
class SendFuture {
 public:
  using Output = std::expected<void, T>;

  SendFuture(Sender<T> sender, T value) : sender_(std::move(sender)), value_(std::move(value)) {}
  SendFuture(SendFuture&& other) noexcept
      : sender_(std::move(other.sender_)),
        value_(std::move(other.value_)),
        waiter_id_(std::exchange(other.waiter_id_, 0)) {}
  SendFuture& operator=(SendFuture&& other) noexcept {
    if (this != &other) {
      unregister();
      sender_ = std::move(other.sender_);
      value_ = std::move(other.value_);
      waiter_id_ = std::exchange(other.waiter_id_, 0);
    }
    return *this;
  }
  ~SendFuture() { unregister(); }

  Poll<Output> poll(Context& cx);

 private:
  void unregister();
  Sender<T> sender_;
  std::optional<T> value_;
  std::uint64_t waiter_id_ = 0;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mu);
      ++shared_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() {
    if (!shared_) return;
    std::optional<Waker> waker;
    {
      std::lock_guard lock(shared_->mu);
      if (--shared_->senders == 0) {
        waker = std::move(shared_->rx_waker);
        shared_->rx_waker.reset();
      }
    }
    if (waker) std::move(*waker).wake();
  }

  // Sends without waiting: Full when the buffer is full, Closed when the receiver is gone
  // or closed.
  std::expected<void, TrySendError<T>> try_send(T value) {
    std::optional<Waker> waker;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->rx_closed)
        return std::unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
      if (shared_->full())
        return std::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(value)});
      shared_->push(std::move(value));
      waker = std::move(shared_->rx_waker);
      shared_->rx_waker.reset();
    }
    if (waker) std::move(*waker).wake();
    return {};
  }

  SendFuture<T> send(T value) const { return SendFuture<T>(*this, std::move(value)); }

  bool is_closed() const {
    std::lock_guard lock(shared_->mu);
    return shared_->rx_closed;
  }
  std::size_t capacity() const { return shared_->capacity; }

 private:
  friend class SendFuture<T>;
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class ReceiverView;

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next message; nothing once every sender is gone and the buffer is empty.
  Poll<std::optional<T>> poll_recv(Context& cx) {
    std::vector<Waker> senders;
    std::optional<T> value;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->size() > 0) {
        value.emplace(shared_->pop());
        senders = shared_->take_send_waiters();
      } else if (shared_->senders > 0 && !shared_->rx_closed) {
        register_waker(shared_->rx_waker, cx);
        return Pending;
      }
    }
    detail::wake_all<T>(senders);
    return Poll<std::optional<T>>(std::in_place, std::move(value));
  }

  // Appends up to `limit` messages to `out` and yields how many; 0 means the channel has
  // ended (or `limit` was 0). Reusing `out` keeps a steady stream allocation-free.
  Poll<std::size_t> poll_recv_many(Context& cx, std::vector<T>& out, std::size_t limit) {
    if (limit == 0) return std::size_t{0};
    std::vector<Waker> senders;
    std::size_t taken = 0;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->size() > 0) {
        taken = std::min(limit, shared_->size());
        for (std::size_t i = 0; i < taken; ++i) out.push_back(shared_->pop());
        senders = shared_->take_send_waiters();
      } else if (shared_->senders > 0 && !shared_->rx_closed) {
        register_waker(shared_->rx_waker, cx);
        return Pending;
      }
    }
    detail::wake_all<T>(senders);
    return taken;
  }

  std::expected<T, TryRecvError> try_recv() { return detail::try_recv(*shared_); }
  // Whether a message waits, without taking the channel's lock; a message whose send returned
  // before this call began is seen.
  bool has_messages() const { return shared_ != nullptr && shared_->has_messages(); }

  // A view receiving for this receiver (see ReceiverView); none of a moved-from receiver.
  ReceiverView<T> view() const { return ReceiverView<T>(shared_); }

  // Refuses further sends; messages already buffered can still be received.
  void close() {
    std::vector<Waker> senders;
    {
      std::lock_guard lock(shared_->mu);
      shared_->rx_closed = true;
      senders = shared_->take_send_waiters();
    }
    detail::wake_all<T>(senders);
  }

  class Recv {
   public:
    using Output = std::optional<T>;
    explicit Recv(Receiver& rx) : rx_(&rx) {}
    Poll<Output> poll(Context& cx) { return rx_->poll_recv(cx); }

   private:
    Receiver* rx_;
  };
  class RecvMany {
   public:
    using Output = std::size_t;
    RecvMany(Receiver& rx, std::vector<T>& out, std::size_t limit)
        : rx_(&rx), out_(&out), limit_(limit) {}
    Poll<Output> poll(Context& cx) { return rx_->poll_recv_many(cx, *out_, limit_); }

   private:
    Receiver* rx_;
    std::vector<T>* out_;
    std::size_t limit_;
  };
  // Futures borrowing the receiver (and `out`); both must outlive them.
  Recv recv() { return Recv(*this); }
  RecvMany recv_many(std::vector<T>& out, std::size_t limit) { return RecvMany(*this, out, limit); }

 private:
  void release() {
    if (!shared_) return;
    std::vector<std::optional<T>> dropped;
    std::vector<Waker> senders;
    std::optional<Waker> own;
    {
      std::lock_guard lock(shared_->mu);
      shared_->rx_closed = true;
      own = std::move(shared_->rx_waker);
      shared_->rx_waker.reset();
      while (shared_->size() > 0) dropped.emplace_back(shared_->pop());
      senders = shared_->take_send_waiters();
    }
    detail::wake_all<T>(senders);
    shared_.reset();
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

// Receives for a receiver without holding it: for a consumer that reaches the receiver only
// through a lock it would rather not take each time, and keeps the view while the receiver
// stays in place. Nothing else may receive from the channel at the same time (one consumer).
// Once the receiver is gone the view receives nothing (the channel ended with it).
template <class T>
class ReceiverView {
 public:
  bool has_messages() const { return shared_ != nullptr && shared_->has_messages(); }
  // Where `has_messages` looks (null without a channel), for a host that asks for it early.
  const void* watched() const { return shared_ == nullptr ? nullptr : &shared_->count; }
  std::expected<T, TryRecvError> try_recv() {
    if (shared_ == nullptr) return std::unexpected(TryRecvError::Disconnected);
    return detail::try_recv(*shared_);
  }

 private:
  friend class Receiver<T>;
  explicit ReceiverView(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared<T>> shared_;
};

// A channel holding at most `capacity` (at least 1) messages.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) exec_graph_toolbox::invariant_failed("mpsc channel capacity must be positive");
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

// ---------------------------------------------------------------------------------------

template <class T>
Poll<typename SendFuture<T>::Output> SendFuture<T>::poll(Context& cx) {
  if (!value_) async::detail::polled_after_completion("mpsc send");
  auto& shared = *sender_.shared_;
  std::optional<Waker> rx_waker;
  {
    std::lock_guard lock(shared.mu);
    if (shared.rx_closed) {
      T value = std::move(*value_);
      value_.reset();
      return Output(std::unexpected(std::move(value)));
    }
    if (shared.full()) {
      if (waiter_id_ == 0) waiter_id_ = shared.next_waiter_id++;
      auto it = std::find_if(shared.send_waiters.begin(), shared.send_waiters.end(),
                             [&](const auto& entry) { return entry.first == waiter_id_; });
      if (it == shared.send_waiters.end()) {
        shared.send_waiters.emplace_back(waiter_id_, cx.waker());
      } else if (!it->second.will_wake(cx.waker())) {
        it->second = cx.waker();
      }
      return Pending;
    }
    shared.push(std::move(*value_));
    value_.reset();
    rx_waker = std::move(shared.rx_waker);
    shared.rx_waker.reset();
  }
  unregister();
  if (rx_waker) std::move(*rx_waker).wake();
  // Made in place: g++ 12 reads the unset error of a moved expected<void> as uninitialized.
  return Poll<Output>(std::in_place);
}

template <class T>
void SendFuture<T>::unregister() {
  if (waiter_id_ == 0 || !sender_.shared_) return;
  auto& shared = *sender_.shared_;
  std::optional<Waker> dropped;
  std::lock_guard lock(shared.mu);
  auto it = std::find_if(shared.send_waiters.begin(), shared.send_waiters.end(),
                         [&](const auto& entry) { return entry.first == waiter_id_; });
  if (it != shared.send_waiters.end()) {
    dropped = std::move(it->second);
    shared.send_waiters.erase(it);
  }
  waiter_id_ = 0;
}

}  // namespace exec_graph_runner::async::mpsc
