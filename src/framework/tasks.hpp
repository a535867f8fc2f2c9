#pragma once
// Polled tasks: work run on a small thread pool whose result the main thread picks up by polling
// once per frame. Dropping a task discards its result.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace framework {

class TaskPool {
 public:
  explicit TaskPool(std::size_t threads = 2);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  void submit(std::function<void()> job);

 private:
  void work(std::stop_token stop);
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::jthread> threads_;
};

template <class T>
class Task {
 public:
  Task() = default;
  // Takes the result once it is there; nothing while the work runs (or after it was taken).
  std::optional<T> poll() {
    if (!shared_) return std::nullopt;
    std::optional<T> out;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->value) return std::nullopt;
      out = std::move(shared_->value);
      shared_->value.reset();
    }
    // Released only after the lock: this may be the last owner of the shared state.
    shared_.reset();
    return out;
  }
  bool done() const { return !shared_; }

  template <class F>
  static Task spawn(TaskPool& pool, F&& f) {
    Task t;
    t.shared_ = std::make_shared<Shared>();
    pool.submit([s = t.shared_, g = std::forward<F>(f)]() mutable {
      T v = g();
      std::lock_guard lock(s->mutex);
      s->value.emplace(std::move(v));
    });
    return t;
  }
  // A task that is already finished with `value`.
  static Task ready(T value) {
    Task t;
    t.shared_ = std::make_shared<Shared>();
    t.shared_->value.emplace(std::move(value));
    return t;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::optional<T> value;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace framework
