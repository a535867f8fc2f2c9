#pragma once
// A read-write lock whose guards may be held across suspension points.
//
// Waiting is first come, first served: once a writer waits, later readers queue behind it,
// so writers are not starved. A lock future dropped while it waits leaves the queue (or
// hands back a grant it had just received). Guards must not outlive the lock.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "exec_graph_runner/async/future.hpp"

namespace exec_graph_runner::async {

namespace detail {

class RwLockCore {
 public:
  struct Waiter {
    bool write = false;
    bool granted = false;  // guarded by the core's mutex
    std::optional<Waker> waker;
  };

  bool try_acquire(bool write);
  void release(bool write);
  // One poll of a lock future. `waiter` is null until the future first had to queue.
  bool poll_acquire(bool write, std::shared_ptr<Waiter>& waiter, const Context& cx);
  // A lock future dropped before it completed.
  void cancel(const std::shared_ptr<Waiter>& waiter);

 private:
  // Grants the queue's front waiters what they can get; returns whom to wake.
  void grant_locked(std::deque<Waker>& wake);

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace detail

template <class T>
class RwLock {
 public:
  explicit RwLock(T value = T()) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock* lock) : lock_(lock) {}
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->core_.release(false);
    }
    RwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* lock) : lock_(lock) {}
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->core_.release(true);
    }
    RwLock* lock_;
  };

  template <bool Write>
  class Acquire {
   public:
    using Output = std::conditional_t<Write, WriteGuard, ReadGuard>;
    explicit Acquire(RwLock& lock) : lock_(&lock) {}
    Acquire(Acquire&& other) noexcept
        : lock_(other.lock_), waiter_(std::move(other.waiter_)), done_(other.done_) {}
    Acquire& operator=(Acquire&& other) noexcept {
      if (this != &other) {
        cancel();
        lock_ = other.lock_;
        waiter_ = std::move(other.waiter_);
        done_ = other.done_;
      }
      return *this;
    }
    ~Acquire() { cancel(); }

    Poll<Output> poll(Context& cx) {
      if (done_) async::detail::polled_after_completion("lock future");
      if (!lock_->core_.poll_acquire(Write, waiter_, cx)) return Pending;
      done_ = true;
      waiter_.reset();
      return Output(lock_);
    }

   private:
    void cancel() {
      if (waiter_ && !done_) lock_->core_.cancel(waiter_);
      waiter_.reset();
    }
    RwLock* lock_;
    std::shared_ptr<detail::RwLockCore::Waiter> waiter_;
    bool done_ = false;
  };

  Acquire<false> read() { return Acquire<false>(*this); }
  Acquire<true> write() { return Acquire<true>(*this); }

  std::optional<ReadGuard> try_read() {
    if (!core_.try_acquire(false)) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!core_.try_acquire(true)) return std::nullopt;
    return WriteGuard(this);
  }

 private:
  detail::RwLockCore core_;
  T value_;
};

}  // namespace exec_graph_runner::async
