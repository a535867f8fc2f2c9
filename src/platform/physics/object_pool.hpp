#pragma once
// Objects of one type side by side in memory, in the order they were made. Bullet walks its
// bodies and the broad phase its proxies in that order every step; a thousand of them
// scattered over the heap among everything else made with them cost a cache miss each.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace physics {

// Small chunks: a fleet wastes at most one chunk's unused slots.
template <class T, std::size_t kChunk = 16>
class ObjectPool {
 public:
  ObjectPool() = default;
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;
  // Objects not given back go with the pool's memory, their destructors not run.
  ~ObjectPool() = default;

  template <class... Args>
  T* make(Args&&... args) {
    if (!free_) grow();
    Slot* at = free_;
    free_ = at->next;
    try {
      return ::new (static_cast<void*>(at->bytes)) T(std::forward<Args>(args)...);
    } catch (...) {
      give_back(at);
      throw;
    }
  }
  void release(T* object) {
    if (!object) return;
    object->~T();
    give_back(reinterpret_cast<Slot*>(object));
  }

  // For owners that give their object back when they go.
  struct Release {
    ObjectPool* pool = nullptr;
    void operator()(T* object) const { pool->release(object); }
  };
  using Owned = std::unique_ptr<T, Release>;
  template <class... Args>
  Owned make_owned(Args&&... args) {
    return Owned(make(std::forward<Args>(args)...), Release{this});
  }

 private:
  // A free slot holds the next free one: the free list costs no memory of its own.
  union Slot {
    Slot* next;
    alignas(T) alignas(16) std::byte bytes[sizeof(T)];
  };
  void give_back(Slot* slot) {
    slot->next = free_;
    free_ = slot;
  }
  void grow() {
    chunks_.push_back(std::make_unique_for_overwrite<Slot[]>(kChunk));
    // Handed out from the chunk's front, so objects made one after the other lie in order.
    Slot* chunk = chunks_.back().get();
    for (std::size_t i = kChunk; i-- > 0;) give_back(chunk + i);
  }
  std::vector<std::unique_ptr<Slot[]>> chunks_;
  Slot* free_ = nullptr;
};

}  // namespace physics
