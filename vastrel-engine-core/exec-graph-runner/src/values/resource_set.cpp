#include "exec_graph_runner/values/resource_set.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_runner {

namespace detail {
void invalid_resource_type() { exec_graph_toolbox::invariant_failed("invalid resource type"); }
}  // namespace detail

namespace {
constexpr std::size_t kShardCount = 16;

struct KeyHash {
  std::size_t operator()(const ResourceKey& key) const noexcept {
    // FNV-1a over the 16 bytes, computed once per lookup.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : key) {
      h ^= b;
      h *= 0x100000001b3ull;
    }
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

}  // namespace

// One entry with its own lock: a guard locks only its entry, so a host guard on any key
// never blocks the engine's own resources (or other keys of the same shard). A removed
// cell is marked so that a guard taken on it after removal looks the key up again.
struct ResourceCell {
  std::shared_mutex lock;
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
struct Shard {
  // Held only for map operations, never while waiting for an entry's lock.
  std::shared_mutex lock;
  std::unordered_map<ResourceKey, std::shared_ptr<ResourceCell>, KeyHash> entries;
};
}  // namespace

struct ResourceSetInner {
  std::array<Shard, kShardCount> shards;
  // Moves on every change of which entry a key holds, after the map changed, so a slot that
  // saw this value saw the map as it still is.
  std::atomic<std::uint64_t> generation{0};
  // Moves on every write lock of an entry and every change of the map: see `write_mark`.
  std::atomic<std::uint64_t> writes{0};
  // Never reused in the process, so a mark of a set that went is never taken for a new one's.
  const std::uint64_t id = next_id();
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

  Shard& shard_for(const ResourceKey& key) { return shards[(KeyHash{}(key) >> 7) % kShardCount]; }

  std::shared_ptr<ResourceCell> find(const ResourceKey& key) {
    Shard& shard = shard_for(key);
    std::shared_lock lock(shard.lock);
    auto it = shard.entries.find(key);
    return it == shard.entries.end() ? nullptr : it->second;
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

ResourceLockGuard::ResourceLockGuard(ResourceLockGuard&& o) noexcept
    : set_(std::move(o.set_)),
      cell_(std::move(o.cell_)),
      raw_(std::exchange(o.raw_, nullptr)),
      write_(o.write_),
      owner_(o.owner_) {}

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

ResourceLockGuard::~ResourceLockGuard() { release(); }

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
  Shard& shard = inner_->shard_for(key);
  {
    std::unique_lock lock(shard.lock);
    std::swap(shard.entries[key], cell);
  }
  inner_->changed();
  // `cell` now holds the replaced one (if any); destroyed here, after its guards.
  if (cell != nullptr) (void)retire(*cell);
}

void ResourceSet::remove(const ResourceKey& key) { (void)take(key); }

std::optional<ResourceEntry> ResourceSet::take(const ResourceKey& key) {
  Shard& shard = inner_->shard_for(key);
  std::shared_ptr<ResourceCell> cell;
  {
    std::unique_lock lock(shard.lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    cell = std::move(it->second);
    shard.entries.erase(it);
  }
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

std::optional<ResourceLockGuard> ResourceSet::lock_slot(ResourceSlot& slot, bool write) const {
  for (;;) {
    const std::uint64_t now = inner_->generation.load(std::memory_order_acquire);
    if (now != slot.generation_ || slot.set_ != inner_.get()) {
      slot.cell_ = inner_->find(slot.key_);
      slot.generation_ = now;
      slot.set_ = inner_.get();
    }
    if (slot.cell_ == nullptr) return std::nullopt;
    lock_cell(*slot.cell_, write);
    if (!slot.cell_->removed) return ResourceLockGuard(slot.cell_.get(), write);
    // Replaced or removed since the slot resolved it: look the key up again.
    unlock_cell(*slot.cell_, write);
    slot.generation_ = ~std::uint64_t{0};
  }
}

bool ResourceSet::written_since(const ResourceSlot& slot, std::uint64_t stamp) const {
  if (slot.set_ != inner_.get()) return true;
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
  Shard& shard = inner_->shard_for(key);
  for (;;) {
    std::shared_ptr<ResourceCell> cell;
    {
      std::unique_lock lock(shard.lock);
      std::shared_ptr<ResourceCell>& slot = shard.entries[key];
      if (slot == nullptr) {
        auto made = inner_->make_cell();
        try {
          made->entry = make(ctx);
        } catch (...) {
          shard.entries.erase(key);
          throw;
        }
        slot = std::move(made);
        inner_->changed();
      }
      cell = slot;
    }
    cell->lock_exclusive();
    if (!cell->removed) return ResourceLockGuard(inner_, std::move(cell), true);
    cell->lock.unlock();
  }
}

}  // namespace exec_graph_runner
