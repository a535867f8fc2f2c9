#include "framework/tasks.hpp"

#include "framework/float_modes.hpp"

namespace framework {

TaskPool::TaskPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this](std::stop_token st) { work(st); });
}

TaskPool::~TaskPool() {
  for (auto& t : threads_) t.request_stop();
  ready_.notify_all();
  threads_.clear();
}

void TaskPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void TaskPool::work(std::stop_token stop) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Each job from the defaults, whatever an earlier job (or a library it loaded) set.
    const DefaultFloatModes modes;
    job();
  }
}

}  // namespace framework
