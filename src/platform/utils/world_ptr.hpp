#pragma once
// The one way script and engine callbacks reach the world. The owner of exclusive world access
// creates the pointer, hands out copies, and invalidates it before its access ends. Overlapping
// use that the rules forbid, and any use after invalidation, stops the process.

#include <atomic>
#include <memory>
#include <optional>

#include "framework/world.hpp"

namespace utils::world_ptr {

class WorldPtr {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : cell_(o.cell_), shared_(o.shared_) { o.cell_ = nullptr; }
    Guard(const Guard&) = delete;
    ~Guard();
    framework::World& world() const;
    framework::World* operator->() const { return &world(); }

   private:
    friend class WorldPtr;
    struct Cell;
    Guard(void* cell, bool shared) : cell_(cell), shared_(shared) {}
    void* cell_;
    bool shared_;
  };

  explicit WorldPtr(framework::World& world);
  // Waits for every guard, then makes every copy unusable.
  void invalidate() const;
  // Exclusive without waiting: any held guard, or an invalid pointer, stops the process with
  // "concurrent read/write world access".
  Guard lock() const;
  // As lock(), but a held or invalid pointer gives nothing instead of stopping the process
  // (script calls report it as a script error).
  std::optional<Guard> try_lock() const;
  // Shared, waiting while a writer holds it; stops with "the world pointer is out of scope"
  // when invalid.
  Guard read() const;
  // Exclusive, waiting for every guard; stops like read() when invalid.
  Guard write() const;

 private:
  struct Cell {
    std::atomic<int> state{0};  // 0 free, n > 0 readers, -1 one writer
    std::atomic<bool> valid{true};
    framework::World* world;
  };
  std::shared_ptr<Cell> cell_;
};

}  // namespace utils::world_ptr
