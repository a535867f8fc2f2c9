#include "platform/utils/world_ptr.hpp"

#include <thread>

#include "framework/fatal.hpp"

namespace utils::world_ptr {

namespace {
constexpr const char* kConcurrent = "concurrent read/write world access";
constexpr const char* kOutOfScope = "the world pointer is out of scope";

// Waits until nobody holds the lock, then holds it exclusively.
void acquire_exclusive(std::atomic<int>& state) {
  while (true) {
    int expected = 0;
    if (state.compare_exchange_weak(expected, -1, std::memory_order_acquire)) return;
    std::this_thread::yield();
  }
}
}  // namespace

WorldPtr::WorldPtr(framework::World& world) : cell_(std::make_shared<Cell>()) {
  cell_->world = &world;
}

WorldPtr::Guard::~Guard() {
  if (!cell_) return;
  auto* c = static_cast<WorldPtr::Cell*>(cell_);
  if (shared_) {
    c->state.fetch_sub(1, std::memory_order_release);
  } else {
    c->state.store(0, std::memory_order_release);
  }
}

framework::World& WorldPtr::Guard::world() const {
  return *static_cast<WorldPtr::Cell*>(cell_)->world;
}

WorldPtr::Guard WorldPtr::lock() const {
  int expected = 0;
  if (!cell_->state.compare_exchange_strong(expected, -1, std::memory_order_acquire))
    framework::fatal(kConcurrent);
  if (!cell_->valid.load(std::memory_order_acquire)) {
    cell_->state.store(0, std::memory_order_release);
    framework::fatal(kConcurrent);
  }
  return Guard(cell_.get(), false);
}

std::optional<WorldPtr::Guard> WorldPtr::try_lock() const {
  int expected = 0;
  if (!cell_->state.compare_exchange_strong(expected, -1, std::memory_order_acquire))
    return std::nullopt;
  if (!cell_->valid.load(std::memory_order_acquire)) {
    cell_->state.store(0, std::memory_order_release);
    return std::nullopt;
  }
  return Guard(cell_.get(), false);
}

WorldPtr::Guard WorldPtr::read() const {
  while (true) {
    int s = cell_->state.load(std::memory_order_relaxed);
    if (s >= 0 && cell_->state.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) break;
    std::this_thread::yield();
  }
  if (!cell_->valid.load(std::memory_order_acquire)) {
    cell_->state.fetch_sub(1, std::memory_order_release);
    framework::fatal(kOutOfScope);
  }
  return Guard(cell_.get(), true);
}

WorldPtr::Guard WorldPtr::write() const {
  acquire_exclusive(cell_->state);
  if (!cell_->valid.load(std::memory_order_acquire)) {
    cell_->state.store(0, std::memory_order_release);
    framework::fatal(kOutOfScope);
  }
  return Guard(cell_.get(), false);
}

void WorldPtr::invalidate() const {
  acquire_exclusive(cell_->state);
  cell_->valid.store(false, std::memory_order_release);
  cell_->state.store(0, std::memory_order_release);
}

}  // namespace utils::world_ptr
