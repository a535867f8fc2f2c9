#include "exec_graph_runner/values/resource_set.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner {

namespace detail {
void invalid_resource_type() { exec_graph_toolbox::invariant_failed("invalid resource type"); }
}  // namespace detail

namespace {
std::uint64_t key_word(const ResourceKey& key, std::size_t at) {
  std::uint64_t word;
  std::memcpy(&word, key.data() + at, sizeof word);
  return word;
}
std::size_t key_hash(const ResourceKey& key) {
  std::uint64_t h = key_word(key, 0) * 0x9e3779b97f4a7c15ull ^ key_word(key, 8);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}
// Two word compares, not a call to memcmp.
bool same_key(const ResourceKey& a, const ResourceKey& b) {
  return key_word(a, 0) == key_word(b, 0) && key_word(a, 8) == key_word(b, 8);
}
}  // namespace

// One entry with its own lock: a guard locks only its entry, so a host guard on any key
// never blocks the engine's own resources (or any other key). A removed
// cell is marked so that a guard taken on it after removal looks the key up again.
namespace {
// A reader-writer lock in one word (a pthread one is 56 bytes and a call each way): the
// count of readers, or kWriter while a writer holds it, and a mark that someone sleeps on the
// word, so that a release with nobody asleep wakes no one (no call at all). Like the default
// pthread lock it lets readers in while readers hold it.
class CellLock {
 public:
  void lock_shared() {
    std::uint32_t seen = state_.load(std::memory_order_relaxed);
    for (;;) {
      if ((seen & kCount) == kWriter) {
        sleep_on(seen);
        seen = state_.load(std::memory_order_relaxed);
      } else if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        return;
      }
    }
  }
  void unlock_shared() {
    if (state_.fetch_sub(1, std::memory_order_release) != (kSleeper | 1)) return;
    // The last reader out while someone sleeps: clear the mark and wake them all. When
    // another took the lock meanwhile the mark stays, and its release wakes them.
    std::uint32_t left = kSleeper;
    if (state_.compare_exchange_strong(left, 0, std::memory_order_relaxed)) state_.notify_all();
  }
  void lock() {
    std::uint32_t seen = 0;
    for (;;) {
      if ((seen & kCount) == 0) {
        if (state_.compare_exchange_weak(seen, kWriter | (seen & kSleeper),
                                         std::memory_order_acquire, std::memory_order_relaxed)) {
          return;
        }
      } else {
        sleep_on(seen);
        seen = state_.load(std::memory_order_relaxed);
      }
    }
  }
  void unlock() {
    if ((state_.exchange(0, std::memory_order_release) & kSleeper) != 0) state_.notify_all();
  }

 private:
  // Marks the word and sleeps while it still reads `seen` with the mark; returns at once when
  // the word moved before the mark was set. Every release that finds the mark wakes sleepers.
  void sleep_on(std::uint32_t seen) {
    if ((seen & kSleeper) == 0 &&
        !state_.compare_exchange_strong(seen, seen | kSleeper, std::memory_order_relaxed)) {
      return;
    }
    state_.wait(seen | kSleeper, std::memory_order_relaxed);
  }
  static constexpr std::uint32_t kSleeper = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kCount = kSleeper - 1;
  static constexpr std::uint32_t kWriter = kCount;
  std::atomic<std::uint32_t> state_{0};
};
}  // namespace

struct ResourceCell {
  CellLock lock;
  ResourceEntry entry;
  bool removed = false;  // written under `lock` held exclusively
  // Moves each time `lock` is taken exclusively (a write guard, a replacement, a removal).
  std::atomic<std::uint64_t> writes{0};
  // The set's count of all such writes; the set outlives every lock taken through it.
  std::atomic<std::uint64_t>* set_writes = nullptr;
  void lock_exclusive() {
    lock.lock();
    writes.store(writes.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (set_writes != nullptr) set_writes->fetch_add(1, std::memory_order_acq_rel);
  }
};

namespace {
// The keys of a set with their cells: open addressing with linear probing, as a set holds a
// few entries (about ten for an agent), so one small array beats a node per entry and a
// bucket list. Grows by doubling; a removal shifts the following run back, so no tombstones.
class CellTable {
 public:
  std::shared_ptr<ResourceCell>* find(const ResourceKey& key) {
    const std::size_t at = index_of(key);
    return at == kAbsent ? nullptr : &slots_[at].cell;
  }
  // The key must be absent; `cell` is left empty once it is in.
  void add(const ResourceKey& key, std::shared_ptr<ResourceCell>&& cell) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    place(key, std::move(cell));
    ++count_;
  }
  // Takes the key's cell out (none when absent).
  std::shared_ptr<ResourceCell> erase(const ResourceKey& key) {
    std::size_t hole = index_of(key);
    if (hole == kAbsent) return nullptr;
    std::shared_ptr<ResourceCell> out = std::move(slots_[hole].cell);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t j = (hole + 1) & mask; slots_[j].cell != nullptr; j = (j + 1) & mask) {
      // An entry may fill the hole when the hole lies between its home and where it is.
      const std::size_t home = key_hash(slots_[j].key) & mask;
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        slots_[hole] = std::move(slots_[j]);
        hole = j;
      }
    }
    --count_;
    return out;
  }

 private:
  struct Slot {
    std::shared_ptr<ResourceCell> cell;  // null: a free slot
    ResourceKey key{};
  };
  static constexpr std::size_t kAbsent = ~std::size_t{0};
  std::size_t index_of(const ResourceKey& key) const {
    if (slots_.empty()) return kAbsent;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = key_hash(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i].cell == nullptr) return kAbsent;
      if (same_key(slots_[i].key, key)) return i;
    }
  }
  void place(const ResourceKey& key, std::shared_ptr<ResourceCell>&& cell) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = key_hash(key) & mask;
    while (slots_[i].cell != nullptr) i = (i + 1) & mask;
    slots_[i].key = key;
    slots_[i].cell = std::move(cell);
  }
  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(8, slots_.size() * 2));
    old.swap(slots_);
    for (Slot& slot : old) {
      if (slot.cell != nullptr) place(slot.key, std::move(slot.cell));
    }
  }
  std::vector<Slot> slots_;  // a power of two long, or empty
  std::size_t count_ = 0;
};
}  // namespace

struct ResourceSetInner {
  // What a user of slots and marks reads on every access, together on the block's first line.
  // Never reused in the process, so a mark or a slot of a set that went is never taken for a
  // new one's.
  const std::uint64_t id = next_id();
  // Moves on every change of which entry a key holds, after the map changed, so a slot that
  // saw this value saw the map as it still is.
  std::atomic<std::uint64_t> generation{0};
  // Moves on every write lock of an entry and every change of the map: see `write_mark`.
  std::atomic<std::uint64_t> writes{0};
  // Held only for operations on `table`, never while waiting for an entry's lock.
  CellLock lock;
  CellTable table;
  void changed() {
    generation.fetch_add(1, std::memory_order_release);
    writes.fetch_add(1, std::memory_order_acq_rel);
  }
  std::shared_ptr<ResourceCell> make_cell() {
    auto cell = std::make_shared<ResourceCell>();
    cell->set_writes = &writes;
    return cell;
  }
  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  std::shared_ptr<ResourceCell> find(const ResourceKey& key) {
    std::shared_lock shared(lock);
    std::shared_ptr<ResourceCell>* cell = table.find(key);
    return cell == nullptr ? nullptr : *cell;
  }
};

namespace {
// Waits for the guards of a cell that left the map, then takes its entry out.
ResourceEntry retire(ResourceCell& cell) {
  cell.lock_exclusive();
  std::unique_lock lock(cell.lock, std::adopt_lock);
  cell.removed = true;
  return std::move(cell.entry);
}

void lock_cell(ResourceCell& cell, bool write) {
  if (write) {
    cell.lock_exclusive();
  } else {
    cell.lock.lock_shared();
  }
}
void unlock_cell(ResourceCell& cell, bool write) {
  if (write) {
    cell.lock.unlock();
  } else {
    cell.lock.unlock_shared();
  }
}
}  // namespace

// ---------------------------------------------------------------------------

ResourceLockGuard& ResourceLockGuard::operator=(ResourceLockGuard&& o) noexcept {
  if (this != &o) {
    release();
    set_ = std::move(o.set_);
    cell_ = std::move(o.cell_);
    raw_ = std::exchange(o.raw_, nullptr);
    write_ = o.write_;
    owner_ = o.owner_;
  }
  return *this;
}

bool ResourceLockGuard::is_released() const { return raw_ == nullptr; }
std::uint64_t ResourceLockGuard::write_stamp() const {
  return raw_->writes.load(std::memory_order_relaxed);
}
TypeId ResourceLockGuard::type_id() const { return raw_->entry.type_id(); }
void* ResourceLockGuard::object() const { return raw_->entry.object(); }
const ResourceEntry& ResourceLockGuard::entry() const { return raw_->entry; }

void ResourceLockGuard::release() {
  if (raw_ != nullptr) {
    if (owner_ != std::this_thread::get_id()) {
      exec_graph_toolbox::invariant_failed("resource lock guard released on another thread");
    }
    unlock_cell(*raw_, write_);
  }
  raw_ = nullptr;
  cell_.reset();
  // Dropping the set reference last: the guard keeps its set alive.
  set_.reset();
}

void* ResourceLockGuard::user_data() const {
  if (raw_ == nullptr) return nullptr;
  if (const Resource* r = raw_->entry.get<Resource>()) return r->user_data;
  return nullptr;
}

// ---------------------------------------------------------------------------

ResourceSet::ResourceSet() : inner_(std::make_shared<ResourceSetInner>()) {}

void ResourceSet::insert(const ResourceKey& key, ResourceEntry entry) {
  auto cell = inner_->make_cell();
  cell->entry = std::move(entry);
  {
    std::unique_lock lock(inner_->lock);
    if (std::shared_ptr<ResourceCell>* held = inner_->table.find(key)) {
      std::swap(*held, cell);
    } else {
      inner_->table.add(key, std::move(cell));
    }
  }
  inner_->changed();
  // `cell` now holds the replaced one (if any); destroyed here, after its guards.
  if (cell != nullptr) (void)retire(*cell);
}

void ResourceSet::remove(const ResourceKey& key) { (void)take(key); }

std::optional<ResourceEntry> ResourceSet::take(const ResourceKey& key) {
  std::shared_ptr<ResourceCell> cell;
  {
    std::unique_lock lock(inner_->lock);
    cell = inner_->table.erase(key);
  }
  if (cell == nullptr) return std::nullopt;
  inner_->changed();
  return retire(*cell);
}

bool ResourceSet::contains(const ResourceKey& key) const { return inner_->find(key) != nullptr; }

std::optional<ResourceLockGuard> ResourceSet::lock_entry(const ResourceKey& key,
                                                         bool write) const {
  for (;;) {
    std::shared_ptr<ResourceCell> cell = inner_->find(key);
    if (cell == nullptr) return std::nullopt;
    lock_cell(*cell, write);
    if (!cell->removed) return ResourceLockGuard(inner_, std::move(cell), write);
    // Removed meanwhile: the key may hold a newer entry.
    unlock_cell(*cell, write);
  }
}

[[gnu::always_inline]] inline void ResourceSet::resolve(ResourceSlot& slot) const {
  const std::uint64_t now = inner_->generation.load(std::memory_order_acquire);
  if (now != slot.generation_ || slot.set_id_ != inner_->id) {
    slot.cell_ = inner_->find(slot.key_);
    slot.generation_ = now;
    slot.set_id_ = inner_->id;
  }
}

std::optional<ResourceLockGuard> ResourceSet::lock_slot(ResourceSlot& slot, bool write) const {
  for (;;) {
    resolve(slot);
    if (slot.cell_ == nullptr) return std::nullopt;
    lock_cell(*slot.cell_, write);
    if (!slot.cell_->removed) return ResourceLockGuard(slot.cell_.get(), write);
    // Replaced or removed since the slot resolved it: look the key up again.
    unlock_cell(*slot.cell_, write);
    slot.generation_ = ~std::uint64_t{0};
  }
}

ResourceEntry* ResourceSet::claim_slot(ResourceSlot& slot, ResourceClaim& claim) const {
  claim.release();
  for (;;) {
    resolve(slot);
    ResourceCell* cell = slot.cell_.get();
    if (cell == nullptr) return nullptr;
    // Exclusive, but not counted as a write (`lock`, not `lock_exclusive`).
    cell->lock.lock();
    if (!cell->removed) {
      claim.cell_ = cell;
      return &cell->entry;
    }
    cell->lock.unlock();
    slot.generation_ = ~std::uint64_t{0};
  }
}

void ResourceClaim::unlock() { std::exchange(cell_, nullptr)->lock.unlock(); }

bool ResourceSet::written_since(const ResourceSlot& slot, std::uint64_t stamp) const {
  if (slot.set_id_ != inner_->id) return true;
  if (inner_->generation.load(std::memory_order_acquire) != slot.generation_) return true;
  // Still absent: nothing was written.
  if (slot.cell_ == nullptr) return false;
  return slot.cell_->writes.load(std::memory_order_acquire) != stamp;
}

ResourceSet::WriteMark ResourceSet::write_mark() const {
  return {inner_->id, inner_->writes.load(std::memory_order_acquire)};
}

bool ResourceSet::written_since(const WriteMark& mark) const {
  return mark.set != inner_->id || inner_->writes.load(std::memory_order_acquire) != mark.writes;
}

std::optional<ResourceLockGuard> ResourceSet::read(const ResourceKey& key) const {
  return lock_entry(key, false);
}

std::optional<ResourceLockGuard> ResourceSet::write(const ResourceKey& key) const {
  return lock_entry(key, true);
}

ResourceLockGuard ResourceSet::get_or_insert_impl(const ResourceKey& key,
                                                  ResourceEntry (*make)(void*), void* ctx) {
  for (;;) {
    std::shared_ptr<ResourceCell> cell;
    {
      std::unique_lock lock(inner_->lock);
      if (std::shared_ptr<ResourceCell>* held = inner_->table.find(key)) {
        cell = *held;
      } else {
        auto made = inner_->make_cell();
        made->entry = make(ctx);
        cell = made;
        inner_->table.add(key, std::move(made));
        inner_->changed();
      }
    }
    cell->lock_exclusive();
    if (!cell->removed) return ResourceLockGuard(inner_, std::move(cell), true);
    cell->lock.unlock();
  }
}

}  // namespace exec_graph_runner
