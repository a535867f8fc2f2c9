#include "exec_graph_runner/async/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <shared_mutex>
#include <thread>

namespace exec_graph_runner::async {

namespace asio = boost::asio;
using exec_graph_toolbox::fail;
using exec_graph_toolbox::invariant_failed;

namespace detail {

namespace {

// Threads that drive a runtime's tasks: its workers, and any thread inside block_on.
thread_local RuntimeShared* t_driving = nullptr;
// Threads of a runtime's blocking pool.
thread_local RuntimeShared* t_pool = nullptr;
// The runtime Handle::current() answers with.
thread_local RuntimeShared* t_current = nullptr;

// Enough for plug-in loading and file work; beyond this, blocking work queues.
constexpr std::size_t kMaxBlockingThreads = 64;

}  // namespace

struct RuntimeShared : std::enable_shared_from_this<RuntimeShared> {
  explicit RuntimeShared(bool multi) : multi_thread(multi), guard(asio::make_work_guard(io)) {}

  // Queues a run of `task`; false once the runtime is closed.
  bool post_task(TaskRef task) {
    std::shared_lock lock(close_mu);
    if (closed) return false;
    asio::post(io, [task = std::move(task)] { task->run(); });
    return true;
  }
  bool post_noop() {
    std::shared_lock lock(close_mu);
    if (closed) return false;
    asio::post(io, [] {});
    return true;
  }
  bool submit_blocking(TaskRef task) {
    std::lock_guard lock(pool_mu);
    if (pool_closed) return false;
    pool_queue.push_back(std::move(task));
    if (pool_idle < pool_queue.size() && pool_threads.size() < kMaxBlockingThreads) {
      pool_threads.emplace_back([this] { pool_thread(); });
    }
    pool_cv.notify_one();
    return true;
  }
  bool is_closed() {
    std::shared_lock lock(close_mu);
    return closed;
  }

  void start_workers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      workers.emplace_back([this] {
        t_driving = this;
        t_current = this;
        io.run();
        t_driving = nullptr;
        t_current = nullptr;
      });
    }
  }

  void pool_thread() {
    t_pool = this;
    t_current = this;
    std::unique_lock lock(pool_mu);
    for (;;) {
      if (!pool_queue.empty()) {
        TaskRef job = std::move(pool_queue.front());
        pool_queue.pop_front();
        lock.unlock();
        job->run();
        job = TaskRef();
        lock.lock();
        continue;
      }
      if (pool_closed) break;
      ++pool_idle;
      pool_cv.wait(lock);
      --pool_idle;
    }
    t_pool = nullptr;
    t_current = nullptr;
  }

  void link(TaskHeader* task) {
    task->add_ref();  // the live list's reference
    std::lock_guard lock(tasks_mu);
    task->next = head;
    if (head) head->prev = task;
    head = task;
  }
  void unlink(TaskHeader* task) {
    {
      std::lock_guard lock(tasks_mu);
      if (task->prev == nullptr && head != task) return;  // never linked, or gone
      if (task->prev) task->prev->next = task->next;
      if (task->next) task->next->prev = task->prev;
      if (head == task) head = task->next;
      task->prev = task->next = nullptr;
    }
    task->release();
  }

  void shutdown() {
    {
      std::unique_lock lock(close_mu);
      if (closed) return;
      closed = true;
    }
    if (t_driving == this || t_pool == this)
      invariant_failed("async runtime shut down from one of its own threads");
    guard.reset();
    io.stop();
    for (auto& worker : workers) worker.join();
    workers.clear();
    {
      std::lock_guard lock(pool_mu);
      pool_closed = true;
    }
    pool_cv.notify_all();
    for (auto& thread : pool_threads) thread.join();
    pool_threads.clear();
    std::deque<TaskRef> unstarted;
    {
      std::lock_guard lock(pool_mu);
      unstarted.swap(pool_queue);
    }
    unstarted.clear();

    // Dropping a future can run arbitrary destructors, so no lock is held meanwhile.
    for (;;) {
      std::vector<TaskRef> alive;
      {
        std::lock_guard lock(tasks_mu);
        for (TaskHeader* task = head; task; task = task->next) {
          task->add_ref();
          alive.emplace_back(task);
        }
      }
      if (alive.empty()) break;
      for (auto& task : alive) task->cancel_at_shutdown();
      alive.clear();
      std::this_thread::yield();  // only loops while another thread finishes an abort
    }
    // Queued runs and cancelled timer waits still hold references; release them.
    io.restart();
    io.poll();
  }

  const bool multi_thread;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;

  std::shared_mutex close_mu;
  bool closed = false;  // guarded by close_mu

  std::mutex tasks_mu;
  TaskHeader* head = nullptr;  // live tasks, guarded by tasks_mu

  std::vector<std::thread> workers;

  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<TaskRef> pool_queue;
  std::size_t pool_idle = 0;
  bool pool_closed = false;
  std::vector<std::thread> pool_threads;
};

// ---------------------------------------------------------------------------------------
// Tasks

TaskHeader::TaskHeader(std::shared_ptr<RuntimeShared> runtime, bool blocking)
    : runtime_(std::move(runtime)), blocking_(blocking) {}

TaskHeader::~TaskHeader() = default;

void TaskHeader::on_wake() const { schedule(); }

void TaskHeader::schedule() const {
  {
    std::lock_guard lock(mu_);
    if (complete_) return;
    if (running_) {
      notified_ = true;
      return;
    }
    if (scheduled_) return;
    scheduled_ = true;
  }
  add_ref();
  TaskRef self(const_cast<TaskHeader*>(this));
  // A closed runtime refuses the run; its shutdown drops the task.
  if (blocking_) {
    runtime_->submit_blocking(std::move(self));
  } else {
    runtime_->post_task(std::move(self));
  }
}

void TaskHeader::run() {
  bool cancel = false;
  {
    std::lock_guard lock(mu_);
    scheduled_ = false;
    if (complete_ || running_) return;
    running_ = true;
    notified_ = false;
    cancel = cancel_requested_;
  }
  if (cancel) {
    drop_future();
    finish(JoinError{JoinError::Kind::Cancelled, "task was cancelled"});
    return;
  }

  bool done = false;
  std::optional<std::string> panic;
  {
    BorrowedWaker waker(borrowed_raw());
    Context cx(waker.get());
    try {
      done = poll_future(cx);
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown exception";
    }
  }
  if (panic) {
    drop_future();
    finish(JoinError{JoinError::Kind::Panicked, "task panicked: " + *panic});
    return;
  }
  if (done) {
    drop_future();
    finish(std::nullopt);
    return;
  }

  bool again = false;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_requested_;
    if (!cancel) {
      running_ = false;
      again = notified_;
      notified_ = false;
      if (again) scheduled_ = true;
    }
  }
  if (cancel) {
    drop_future();
    finish(JoinError{JoinError::Kind::Cancelled, "task was cancelled"});
  } else if (again) {
    add_ref();
    TaskRef self(this);
    if (blocking_) {
      runtime_->submit_blocking(std::move(self));
    } else {
      runtime_->post_task(std::move(self));
    }
  }
}

void TaskHeader::abort() {
  {
    std::lock_guard lock(mu_);
    if (complete_) return;
    cancel_requested_ = true;
    if (running_) return;  // the poller drops it after its poll
    running_ = true;
  }
  drop_future();
  finish(JoinError{JoinError::Kind::Cancelled, "task was cancelled"});
}

void TaskHeader::cancel_at_shutdown() { abort(); }

void TaskHeader::finish(std::optional<JoinError> error) {
  std::optional<Waker> joiner;
  {
    std::lock_guard lock(mu_);
    if (error) store_error(std::move(*error));
    complete_ = true;
    running_ = false;
    joiner = std::move(join_waker_);
    join_waker_.reset();
  }
  if (joiner) std::move(*joiner).wake();
  runtime_->unlink(this);
}

bool TaskHeader::is_finished() const {
  std::lock_guard lock(mu_);
  return complete_;
}

bool TaskHeader::poll_complete(const Context& cx) {
  std::lock_guard lock(mu_);
  if (complete_) return true;
  register_waker(join_waker_, cx);
  return false;
}

void submit(RuntimeShared& runtime, TaskHeader* task) {
  bool accepted = false;
  {
    std::shared_lock lock(runtime.close_mu);
    if (!runtime.closed) {
      runtime.link(task);
      accepted = true;
    }
  }
  if (accepted) {
    task->make_waker().wake();  // the first poll
  } else {
    task->abort();
  }
}

// ---------------------------------------------------------------------------------------
// block_on

namespace {

class Parker final : public ArcWake {
 public:
  void park() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return notified_; });
    notified_ = false;
  }

 private:
  void on_wake() const override {
    {
      std::lock_guard lock(mu_);
      notified_ = true;
    }
    cv_.notify_one();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool notified_ = false;
};

class MainWake final : public ArcWake {
 public:
  explicit MainWake(std::shared_ptr<RuntimeShared> runtime) : runtime_(std::move(runtime)) {}
  bool take() { return woken_.exchange(false, std::memory_order_acq_rel); }
  bool peek() const { return woken_.load(std::memory_order_acquire); }

 private:
  void on_wake() const override {
    woken_.store(true, std::memory_order_release);
    runtime_->post_noop();  // lets run_one return
  }
  std::shared_ptr<RuntimeShared> runtime_;
  mutable std::atomic<bool> woken_{true};
};

template <class T>
struct ArcHolder {
  explicit ArcHolder(T* p) : ptr(p) {}
  ~ArcHolder() { ptr->release(); }
  T* ptr;
};

}  // namespace

Result<void> block_on(RuntimeShared& runtime, void* future, bool (*poll)(void*, Context&)) {
  if (t_driving != nullptr) return fail("cannot block on a future from a runtime thread");
  // Its timers and tasks would never run: refuse rather than hang.
  if (runtime.is_closed()) return fail("async runtime is shut down");
  struct Enter {
    RuntimeShared* saved_current = t_current;
    explicit Enter(RuntimeShared* rt) {
      t_driving = rt;
      t_current = rt;
    }
    ~Enter() {
      t_driving = nullptr;
      t_current = saved_current;
    }
  } enter(&runtime);

  if (runtime.multi_thread) {
    ArcHolder<Parker> parker(new Parker());
    BorrowedWaker waker(parker.ptr->borrowed_raw());
    Context cx(waker.get());
    while (!poll(future, cx)) parker.ptr->park();
    return {};
  }

  ArcHolder<MainWake> main(new MainWake(runtime.shared_from_this()));
  BorrowedWaker waker(main.ptr->borrowed_raw());
  Context cx(waker.get());
  // Interleave: the main future, then a bounded batch of ready tasks, so that neither a
  // busy main future nor a busy task starves the other; sleep only when nothing is ready.
  constexpr int kBatch = 64;
  for (;;) {
    if (main.ptr->take() && poll(future, cx)) return {};
    if (runtime.io.stopped()) runtime.io.restart();
    int ran = 0;
    while (ran < kBatch && runtime.io.poll_one() > 0) ++ran;
    if (ran == 0 && !main.ptr->peek()) runtime.io.run_one();
  }
}

// ---------------------------------------------------------------------------------------
// Timers

struct SleepShared {
  std::mutex mu;
  bool fired = false;
  std::optional<Waker> waker;
};

struct SleepState {
  SleepState(std::shared_ptr<RuntimeShared> rt, Clock::time_point deadline)
      : runtime(std::move(rt)),
        timer(runtime->io, deadline),
        shared(std::make_shared<SleepShared>()) {}
  ~SleepState() {
    {
      std::lock_guard lock(shared->mu);
      shared->waker.reset();
    }
    timer.cancel();
  }
  std::shared_ptr<RuntimeShared> runtime;
  asio::steady_timer timer;
  std::shared_ptr<SleepShared> shared;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------

Poll<Unit> Sleep::poll(Context& cx) {
  if (!state_) {
    if (Clock::now() >= deadline_) return Unit{};
    detail::RuntimeShared* rt = detail::t_current;
    if (rt == nullptr) invariant_failed("sleep polled outside an async runtime");
    std::shared_lock lock(rt->close_mu);
    if (rt->closed) return Pending;  // never fires; the task is being dropped anyway
    state_ = std::make_shared<detail::SleepState>(rt->shared_from_this(), deadline_);
    state_->shared->waker = cx.waker();
    state_->timer.async_wait([shared = state_->shared](const boost::system::error_code&) {
      std::optional<Waker> waker;
      {
        std::lock_guard lock(shared->mu);
        shared->fired = true;
        waker = std::move(shared->waker);
        shared->waker.reset();
      }
      if (waker) std::move(*waker).wake();
    });
    return Pending;
  }
  std::lock_guard lock(state_->shared->mu);
  if (state_->shared->fired) return Unit{};
  register_waker(state_->shared->waker, cx);
  return Pending;
}

// ---------------------------------------------------------------------------------------
// Handle and Runtime

std::optional<Handle> Handle::try_current() {
  if (detail::t_current == nullptr) return std::nullopt;
  return Handle(detail::t_current->shared_from_this());
}

Handle Handle::current() {
  auto handle = try_current();
  if (!handle) invariant_failed("no async runtime on this thread");
  return std::move(*handle);
}

bool Handle::is_multi_thread() const { return shared_->multi_thread; }
boost::asio::io_context& Handle::io_context() const { return shared_->io; }
bool Handle::is_closed() const { return shared_->is_closed(); }

Handle::EnterGuard::EnterGuard(detail::RuntimeShared* runtime) : previous_(detail::t_current) {
  detail::t_current = runtime;
}
Handle::EnterGuard::~EnterGuard() { detail::t_current = previous_; }
Handle::EnterGuard Handle::enter() const { return EnterGuard(shared_.get()); }

Runtime Runtime::multi_thread(std::size_t workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  auto shared = std::make_shared<detail::RuntimeShared>(true);
  shared->start_workers(workers);
  return Runtime(std::move(shared));
}

Runtime Runtime::current_thread() {
  return Runtime(std::make_shared<detail::RuntimeShared>(false));
}

Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    shutdown();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (shared_) shared_->shutdown();
}

}  // namespace exec_graph_runner::async
