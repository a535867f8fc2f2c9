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

template <class T, std::size_t kChunk = 64>
class ObjectPool {
 public:
  ObjectPool() = default;
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;
  // Objects not given back go with the pool's memory, their destructors not run.
  ~ObjectPool() = default;

  template <class... Args>
  T* make(Args&&... args) {
    if (free_.empty()) grow();
    Slot* at = free_.back();
    free_.pop_back();
    try {
      return ::new (static_cast<void*>(at->bytes)) T(std::forward<Args>(args)...);
    } catch (...) {
      free_.push_back(at);
      throw;
    }
  }
  void release(T* object) {
    if (!object) return;
    object->~T();
    free_.push_back(reinterpret_cast<Slot*>(object));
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
  struct Slot {
    alignas(T) alignas(16) std::byte bytes[sizeof(T)];
  };
  void grow() {
    chunks_.push_back(std::make_unique_for_overwrite<Slot[]>(kChunk));
    // Handed out from the chunk's front, so objects made one after the other lie in order.
    Slot* chunk = chunks_.back().get();
    for (std::size_t i = kChunk; i-- > 0;) free_.push_back(chunk + i);
  }
  std::vector<std::unique_ptr<Slot[]>> chunks_;
  std::vector<Slot*> free_;
};

}  // namespace physics
