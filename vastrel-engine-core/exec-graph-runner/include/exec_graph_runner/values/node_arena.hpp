#pragma once
// A small arena for the nodes of a container that never erases: its blocks sit together in
// memory rather than scattered over the heap, so the values a run reads share fewer, adjacent
// cache lines. Memory given back stays in the arena until the arena goes.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#include "exec_graph_runner/values/warm_lines.hpp"


namespace exec_graph_runner {

class NodeArena {
 public:
  NodeArena() = default;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  ~NodeArena() {
    while (chunks_ != nullptr) {
      Chunk* next = chunks_->next;
      ::operator delete(chunks_, std::align_val_t{kAlign});
      chunks_ = next;
    }
  }

  // The lines of the first block: a reader of one entry soon reads its neighbours.
  template <std::size_t N>
  void note_first(WarmLines<N>& lines) const {
    lines.add(first_, kFirstBytes, kFirstBytes / 64);
  }
  void* allocate(std::size_t bytes, std::size_t align) {
    if (align > kAlign) throw std::bad_alloc();
    const std::size_t rounded = (bytes + align - 1) & ~(align - 1);
    std::size_t offset = (used_ + align - 1) & ~(align - 1);
    if (offset + rounded > capacity_) {
      add_chunk(rounded);
      offset = 0;
    }
    used_ = offset + rounded;
    return base_ + offset;
  }

 private:
  static constexpr std::size_t kAlign = 64;
  static constexpr std::size_t kFirstBytes = 320;
  static constexpr std::size_t kMaxGrowth = std::size_t{16} << 10;
  struct alignas(kAlign) Chunk {
    Chunk* next;
  };
  [[gnu::noinline]] void add_chunk(std::size_t at_least) {
    std::size_t bytes = capacity_ * 2 < kMaxGrowth ? capacity_ * 2 : kMaxGrowth;
    if (bytes < at_least) bytes = (at_least + kAlign - 1) & ~(kAlign - 1);
    void* raw = ::operator new(sizeof(Chunk) + bytes, std::align_val_t{kAlign});
    chunks_ = ::new (raw) Chunk{chunks_};
    base_ = reinterpret_cast<std::byte*>(chunks_ + 1);
    capacity_ = bytes;
    used_ = 0;
  }

  // The block being carved: the first one lives in this object, so a small store is one heap
  // block with its nodes beside the arena's own bookkeeping.
  std::byte* base_ = first_;
  std::size_t used_ = 0;
  std::size_t capacity_ = kFirstBytes;
  Chunk* chunks_ = nullptr;
  alignas(kAlign) std::byte first_[kFirstBytes];
};

// Allocates from a `NodeArena`; with none, from the heap. Deallocation into an arena keeps the
// memory there. Allocators of different arenas are unequal and travel with their container on
// a move assignment or swap.
template <class T>
struct NodeArenaAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::true_type;
  using is_always_equal = std::false_type;

  NodeArena* arena = nullptr;

  NodeArenaAllocator() noexcept = default;
  explicit NodeArenaAllocator(NodeArena* a) noexcept : arena(a) {}
  template <class U>
  NodeArenaAllocator(const NodeArenaAllocator<U>& other) noexcept : arena(other.arena) {}

  T* allocate(std::size_t n) {
    if (arena == nullptr) return std::allocator<T>{}.allocate(n);
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (arena == nullptr) std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const NodeArenaAllocator& a, const NodeArenaAllocator<U>& b) noexcept {
    return a.arena == b.arena;
  }
};

}  // namespace exec_graph_runner
