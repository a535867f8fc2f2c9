#pragma once
// One-shot channel: one value from one sender to one receiver.
//
//   auto [tx, rx] = oneshot::channel<int>();
//   tx.send(5);                  // from any thread
//   Result<int> v = co_await rx; // "channel closed" when the sender went without sending

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner::async::oneshot {

using exec_graph_toolbox::Error;
using exec_graph_toolbox::Result;

namespace detail {
template <class T>
struct Shared {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::optional<Waker> rx_waker;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Delivers `value`; gives it back when the receiver is gone. The sender is spent either
  // way; sending twice is a broken invariant.
  std::expected<void, T> send(T value) {
    if (!shared_) exec_graph_toolbox::invariant_failed("oneshot sender used after send");
    auto shared = std::move(shared_);
    std::optional<Waker> waker;
    {
      std::lock_guard lock(shared->mu);
      if (shared->receiver_gone) return std::unexpected(std::move(value));
      shared->value.emplace(std::move(value));
      shared->sender_gone = true;
      waker = std::move(shared->rx_waker);
      shared->rx_waker.reset();
    }
    if (waker) std::move(*waker).wake();
    return {};
  }

  // True when the receiver has gone (a send would fail).
  bool is_closed() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mu);
    return shared_->receiver_gone;
  }

 private:
  void close() {
    if (!shared_) return;
    std::optional<Waker> waker;
    {
      std::lock_guard lock(shared_->mu);
      shared_->sender_gone = true;
      waker = std::move(shared_->rx_waker);
      shared_->rx_waker.reset();
    }
    if (waker) std::move(*waker).wake();
    shared_.reset();
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

// A future: the value, or the error "channel closed" when the sender went without one.
template <class T>
class Receiver {
 public:
  using Output = Result<T>;

  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  Poll<Output> poll(Context& cx) {
    if (!shared_) async::detail::polled_after_completion("oneshot receiver");
    std::optional<T> value;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->value) {
        value = std::move(shared_->value);
        shared_->value.reset();
      } else if (!shared_->sender_gone) {
        register_waker(shared_->rx_waker, cx);
        return Pending;
      }
    }
    close();
    if (value) return Output(std::move(*value));
    return Output(std::unexpected(Error("channel closed")));
  }

  // The value if it has arrived; the receiver stays usable when it has not.
  std::optional<Output> try_recv() {
    if (!shared_) return std::nullopt;
    {
      std::lock_guard lock(shared_->mu);
      if (!shared_->value && !shared_->sender_gone) return std::nullopt;
    }
    Waker noop;
    Context cx(noop);
    return poll(cx);
  }

 private:
  void close() {
    if (!shared_) return;
    std::optional<T> dropped;
    std::optional<Waker> waker;
    {
      std::lock_guard lock(shared_->mu);
      shared_->receiver_gone = true;
      dropped = std::move(shared_->value);
      shared_->value.reset();
      waker = std::move(shared_->rx_waker);
      shared_->rx_waker.reset();
    }
    shared_.reset();
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace exec_graph_runner::async::oneshot
