#pragma once
// Executors, tasks, timers and the blocking pool, built on Boost.Asio.
//
// A `Runtime` owns a scheduler: multi-threaded (worker threads run spawned tasks) or
// current-thread (tasks run only inside `block_on`, on the thread that calls it). Spawned
// futures become tasks: polled by the runtime whenever their waker is woken, from any
// thread. A task is never polled by two threads at once.
//
// Cancellation: aborting a task (through its JoinHandle, by dropping a TaskSet, or by
// shutting its runtime down) drops its future at its current suspension point, running its
// destructors. An idle task is dropped at once, on the aborting thread (so do not abort
// while holding a lock its destructors take); a task being polled right then is dropped
// by its poller right after that poll. Shutting a runtime down drops every task still
// alive on it, on the thread that shuts it down, which must not be one of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace boost::asio {
class io_context;
}

namespace exec_graph_runner::async {

using exec_graph_toolbox::Error;
using exec_graph_toolbox::Result;

using Clock = std::chrono::steady_clock;

// Why a task gave no output.
struct JoinError {
  enum class Kind : std::uint8_t { Cancelled, Panicked };
  Kind kind = Kind::Cancelled;
  // "task was cancelled", or "task panicked: " and what the escaping exception said.
  std::string message;

  bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
  bool is_panic() const noexcept { return kind == Kind::Panicked; }
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

class Handle;
class Runtime;

namespace detail {

struct RuntimeShared;

// The type-independent part of a spawned task. Reference counted: the runtime's list of
// live tasks, queued runs, wakers and join handles each hold a reference.
class TaskHeader : public ArcWake {
 public:
  // Polls the task once, or drops it when it was aborted. Called by the scheduler.
  void run();
  // Drops the future now unless it is being polled (then after that poll).
  void abort();
  // Claims and drops an idle task; the runtime's shutdown path.
  void cancel_at_shutdown();

  bool is_finished() const;
  // Registers `cx`'s waker for completion; true when already complete.
  bool poll_complete(const Context& cx);

  TaskHeader* prev = nullptr;  // runtime's live list, guarded by its lock
  TaskHeader* next = nullptr;

 protected:
  TaskHeader(std::shared_ptr<RuntimeShared> runtime, bool blocking);
  ~TaskHeader() override;

  // Polls the future; true when it completed and its output was stored.
  virtual bool poll_future(Context& cx) = 0;
  virtual void drop_future() noexcept = 0;
  virtual void store_error(JoinError error) noexcept = 0;

  mutable std::mutex mu_;

 private:
  void on_wake() const override;
  void schedule() const;
  void finish(std::optional<JoinError> error);

  std::shared_ptr<RuntimeShared> runtime_;
  bool blocking_;
  // Guarded by mu_.
  mutable bool scheduled_ = false;
  mutable bool notified_ = false;
  bool running_ = false;
  bool complete_ = false;
  bool cancel_requested_ = false;
  std::optional<Waker> join_waker_;
};

template <class T>
class TaskOutput : public TaskHeader {
 public:
  // Moves the output out; only after poll_complete() returned true, once.
  JoinResult<T> take_output() {
    std::lock_guard lock(mu_);
    if (!output_) polled_after_completion("join handle");
    JoinResult<T> out = std::move(*output_);
    output_.reset();
    return out;
  }

 protected:
  using TaskHeader::TaskHeader;
  void store_error(JoinError error) noexcept override {
    output_.emplace(std::unexpected(std::move(error)));
  }
  std::optional<JoinResult<T>> output_;
};

template <Future F>
class TaskCell final : public TaskOutput<OutputOf<F>> {
 public:
  TaskCell(std::shared_ptr<RuntimeShared> runtime, bool blocking, F future)
      : TaskOutput<OutputOf<F>>(std::move(runtime), blocking), future_(std::move(future)) {}

 private:
  bool poll_future(Context& cx) override {
    auto out = future_->poll(cx);
    if (!out) return false;
    this->output_.emplace(std::move(*out));
    return true;
  }
  void drop_future() noexcept override { future_.reset(); }
  std::optional<F> future_;
};

// Owning reference to a task.
class TaskRef {
 public:
  TaskRef() = default;
  // Adopts one reference.
  explicit TaskRef(TaskHeader* task) noexcept : task_(task) {}
  TaskRef(const TaskRef& other) noexcept : task_(other.task_) {
    if (task_) task_->add_ref();
  }
  TaskRef(TaskRef&& other) noexcept : task_(std::exchange(other.task_, nullptr)) {}
  TaskRef& operator=(TaskRef other) noexcept {
    std::swap(task_, other.task_);
    return *this;
  }
  ~TaskRef() {
    if (task_) task_->release();
  }
  TaskHeader* get() const noexcept { return task_; }
  TaskHeader* operator->() const noexcept { return task_; }
  explicit operator bool() const noexcept { return task_ != nullptr; }

 private:
  TaskHeader* task_ = nullptr;
};

// Registers a new task with its runtime and schedules its first poll; a closed runtime
// cancels it at once instead.
void submit(RuntimeShared& runtime, TaskHeader* task);

// Drives `poll` (which polls the caller's future into its own storage) to completion.
Result<void> block_on(RuntimeShared& runtime, void* future, bool (*poll)(void*, Context&));

}  // namespace detail

// Awaits a spawned task; yields its output, or a JoinError when it was cancelled or its
// future threw. Dropping the handle detaches the task (it keeps running).
template <class T>
class JoinHandle {
 public:
  using Output = JoinResult<T>;

  JoinHandle() = default;
  explicit JoinHandle(detail::TaskRef task) : task_(std::move(task)) {}

  Poll<Output> poll(Context& cx) {
    if (!task_) detail::polled_after_completion("join handle");
    if (!task_->poll_complete(cx)) return Pending;
    Output out = static_cast<detail::TaskOutput<T>*>(task_.get())->take_output();
    task_ = detail::TaskRef();
    return out;
  }

  // Cancels the task (see the header comment); its join yields a cancelled JoinError
  // unless it completed first. Harmless on a finished or empty handle.
  void abort() const {
    if (task_) task_->abort();
  }
  bool is_finished() const { return !task_ || task_->is_finished(); }
  explicit operator bool() const noexcept { return static_cast<bool>(task_); }

 private:
  detail::TaskRef task_;
};

// A copyable reference to a runtime, used to spawn onto it. Work spawned through a handle
// whose runtime has shut down is cancelled at once.
class Handle {
 public:
  // The runtime of the calling thread: a worker, a blocking-pool thread, a thread inside
  // `block_on`, or a thread inside an `EnterGuard`.
  static std::optional<Handle> try_current();
  // As try_current; calling it on any other thread is a broken invariant.
  static Handle current();

  bool is_multi_thread() const;
  bool is_closed() const;

  template <Future F>
  JoinHandle<OutputOf<F>> spawn(F future) const {
    auto* task = new detail::TaskCell<F>(shared_, false, std::move(future));
    detail::TaskRef join(task);  // the creation reference belongs to the join handle
    detail::submit(*shared_, task);
    return JoinHandle<OutputOf<F>>(std::move(join));
  }

  // Runs `fn` on the blocking pool, a set of threads beside the workers that grows as
  // blocking work arrives. Aborting it before it starts means it never runs.
  template <class Fn>
  JoinHandle<std::invoke_result_t<Fn&>> spawn_blocking(Fn fn) const {
    using R = std::invoke_result_t<Fn&>;
    static_assert(!std::is_void_v<R>, "return Unit{} from blocking work that yields nothing");
    auto once = poll_fn([fn = std::move(fn)](Context&) mutable -> Poll<R> { return fn(); });
    auto* task = new detail::TaskCell<decltype(once)>(shared_, true, std::move(once));
    detail::TaskRef join(task);
    detail::submit(*shared_, task);
    return JoinHandle<R>(std::move(join));
  }

  // As Runtime::block_on, for holders of a handle.
  template <Future F>
  Result<OutputOf<F>> block_on(F future) const {
    struct Slot {
      F future;
      std::optional<OutputOf<F>> out;
    } slot{std::move(future), std::nullopt};
    auto poll = [](void* p, Context& cx) {
      auto* s = static_cast<Slot*>(p);
      s->out = s->future.poll(cx);
      return s->out.has_value();
    };
    if (auto driven = detail::block_on(*shared_, &slot, poll); !driven)
      return std::unexpected(std::move(driven.error()));
    return std::move(*slot.out);
  }

  // While alive, makes this runtime the calling thread's current one.
  class EnterGuard {
   public:
    EnterGuard(const EnterGuard&) = delete;
    EnterGuard& operator=(const EnterGuard&) = delete;
    ~EnterGuard();

   private:
    friend class Handle;
    explicit EnterGuard(detail::RuntimeShared* runtime);
    detail::RuntimeShared* previous_;
  };
  EnterGuard enter() const;

  detail::RuntimeShared& shared() const { return *shared_; }
  // The Boost.Asio context the scheduler runs: I/O objects registered here complete on the
  // runtime's threads. It lives as long as any handle to the runtime.
  boost::asio::io_context& io_context() const;

 private:
  friend class Runtime;
  explicit Handle(std::shared_ptr<detail::RuntimeShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::RuntimeShared> shared_;
};

// Owns a scheduler and its threads. Destroying (or shutting down) the runtime stops the
// workers, waits for running blocking work, then drops every task still alive.
class Runtime {
 public:
  // `workers` threads (0: one per processor).
  static Runtime multi_thread(std::size_t workers = 0);
  // Tasks run on whichever thread is inside `block_on`.
  static Runtime current_thread();

  Runtime(Runtime&& other) noexcept = default;
  Runtime& operator=(Runtime&& other) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  Handle handle() const { return Handle(shared_); }
  bool is_multi_thread() const { return handle().is_multi_thread(); }

  template <Future F>
  JoinHandle<OutputOf<F>> spawn(F future) const {
    return handle().spawn(std::move(future));
  }

  // Blocks the calling thread until `future` completes and returns its output. While it
  // waits the runtime is the thread's current one; a current-thread runtime runs its tasks
  // here. Calling it on a thread that already drives a runtime (a worker, or inside another
  // `block_on`) fails with "cannot block on a future from a runtime thread" instead of
  // deadlocking; after shutdown it fails with "async runtime is shut down".
  template <Future F>
  Result<OutputOf<F>> block_on(F future) const {
    return handle().block_on(std::move(future));
  }

  // Idempotent; the destructor calls it.
  void shutdown();

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::RuntimeShared> shared_;
};

// Spawns onto the current runtime (Handle::current()).
template <Future F>
JoinHandle<OutputOf<F>> spawn(F future) {
  return Handle::current().spawn(std::move(future));
}
template <class Fn>
auto spawn_blocking(Fn fn) {
  return Handle::current().spawn_blocking(std::move(fn));
}

// A set of spawned tasks with one output type. `join_next` yields outputs in completion
// order. Dropping the set aborts every task still in it.
template <class T>
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& other) noexcept {
    if (this != &other) {
      abort_all();
      tasks_ = std::move(other.tasks_);
    }
    return *this;
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  template <Future F>
  requires std::same_as<OutputOf<F>, T>
  void spawn(F future) { spawn_on(Handle::current(), std::move(future)); }
  template <Future F>
  requires std::same_as<OutputOf<F>, T>
  void spawn_on(const Handle& handle, F future) {
    tasks_.push_back(handle.spawn(std::move(future)));
  }

  std::size_t size() const noexcept { return tasks_.size(); }
  bool empty() const noexcept { return tasks_.empty(); }

  // Aborts every task and forgets it.
  void abort_all() {
    for (auto& task : tasks_) task.abort();
    tasks_.clear();
  }

  // The next finished task's output; nothing when the set is empty.
  Poll<std::optional<JoinResult<T>>> poll_join_next(Context& cx) {
    using Next = std::optional<JoinResult<T>>;
    if (tasks_.empty()) return Poll<Next>(std::in_place);
    std::size_t n = tasks_.size();
    std::size_t start = detail::fast_random() % n;  // no task can starve the others
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t index = (start + i) % n;
      if (auto out = tasks_[index].poll(cx)) {
        tasks_[index] = std::move(tasks_.back());
        tasks_.pop_back();
        return Poll<Next>(std::in_place, std::move(*out));
      }
    }
    return Pending;
  }

  class JoinNext {
   public:
    using Output = std::optional<JoinResult<T>>;
    explicit JoinNext(TaskSet& set) : set_(&set) {}
    Poll<Output> poll(Context& cx) { return set_->poll_join_next(cx); }

   private:
    TaskSet* set_;
  };
  // A future borrowing the set; the set must outlive it.
  JoinNext join_next() { return JoinNext(*this); }

 private:
  std::vector<JoinHandle<T>> tasks_;
};

// ---------------------------------------------------------------------------------------
// Timers of the runtime

namespace detail {
struct SleepState;
}

// Completes at `deadline`. Its first poll binds it to the current runtime's timer (a
// broken invariant outside any runtime) unless the deadline has already passed.
class Sleep {
 public:
  using Output = Unit;
  explicit Sleep(Clock::time_point deadline) : deadline_(deadline) {}
  Poll<Unit> poll(Context& cx);
  Clock::time_point deadline() const noexcept { return deadline_; }

 private:
  Clock::time_point deadline_;
  std::shared_ptr<detail::SleepState> state_;
};

inline Sleep sleep_until(Clock::time_point deadline) { return Sleep(deadline); }
inline Sleep sleep(Clock::duration duration) { return Sleep(Clock::now() + duration); }

// Returned by a timeout whose deadline passed first.
struct Elapsed {
  static constexpr const char* message = "deadline has elapsed";
};

// The inner future's output, or Elapsed when the deadline passes first. The inner future
// is polled first, so an output ready at the deadline still wins.
template <Future F>
class Timeout {
 public:
  using Output = std::expected<OutputOf<F>, Elapsed>;
  Timeout(F future, Clock::time_point deadline) : future_(std::move(future)), sleep_(deadline) {}

  Poll<Output> poll(Context& cx) {
    // Made in place, not moved in: g++ 12 warns of the moved expected's unset member.
    if (auto out = future_.poll(cx)) return Poll<Output>(std::in_place, std::move(*out));
    if (sleep_.poll(cx)) return Poll<Output>(std::in_place, std::unexpect, Elapsed{});
    return Pending;
  }

 private:
  F future_;
  Sleep sleep_;
};

template <Future F>
Timeout<F> timeout(Clock::duration duration, F future) {
  return Timeout<F>(std::move(future), Clock::now() + duration);
}
template <Future F>
Timeout<F> timeout_at(Clock::time_point deadline, F future) {
  return Timeout<F>(std::move(future), deadline);
}

}  // namespace exec_graph_runner::async
