#include "exec_graph_runner/resource_set.hpp"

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

struct Shard {
  std::shared_mutex lock;
  // Node-based: entry addresses stay put while a guard holds the shard.
  std::unordered_map<ResourceKey, ResourceEntry, KeyHash> entries;
};
}  // namespace

struct ResourceSetInner {
  std::array<Shard, kShardCount> shards;

  Shard& shard_for(const ResourceKey& key) { return shards[(KeyHash{}(key) >> 7) % kShardCount]; }
};

// ---------------------------------------------------------------------------

ResourceLockGuard::ResourceLockGuard(ResourceLockGuard&& o) noexcept
    : set_(std::move(o.set_)),
      lock_(std::exchange(o.lock_, nullptr)),
      write_(o.write_),
      entry_(std::exchange(o.entry_, nullptr)),
      owner_(o.owner_) {}

ResourceLockGuard& ResourceLockGuard::operator=(ResourceLockGuard&& o) noexcept {
  if (this != &o) {
    release();
    set_ = std::move(o.set_);
    lock_ = std::exchange(o.lock_, nullptr);
    write_ = o.write_;
    entry_ = std::exchange(o.entry_, nullptr);
    owner_ = o.owner_;
  }
  return *this;
}

ResourceLockGuard::~ResourceLockGuard() { release(); }

void ResourceLockGuard::release() {
  if (lock_ != nullptr) {
    if (owner_ != std::this_thread::get_id()) {
      exec_graph_toolbox::invariant_failed("resource lock guard released on another thread");
    }
    if (write_) {
      lock_->unlock();
    } else {
      lock_->unlock_shared();
    }
  }
  lock_ = nullptr;
  entry_ = nullptr;
  // Dropping the set reference last: the lock lives inside the set.
  set_.reset();
}

void* ResourceLockGuard::user_data() const {
  if (entry_ == nullptr) return nullptr;
  if (const Resource* r = entry_->get<Resource>()) return r->user_data;
  return nullptr;
}

// ---------------------------------------------------------------------------

ResourceSet::ResourceSet() : inner_(std::make_shared<ResourceSetInner>()) {}

void ResourceSet::insert(const ResourceKey& key, ResourceEntry entry) {
  Shard& shard = inner_->shard_for(key);
  {
    std::unique_lock lock(shard.lock);
    auto [it, inserted] = shard.entries.try_emplace(key);
    std::swap(it->second, entry);
  }
  // `entry` now holds the replaced one (if any); destroyed here, unlocked.
}

void ResourceSet::remove(const ResourceKey& key) { (void)take(key); }

std::optional<ResourceEntry> ResourceSet::take(const ResourceKey& key) {
  Shard& shard = inner_->shard_for(key);
  std::optional<ResourceEntry> out;
  {
    std::unique_lock lock(shard.lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    out.emplace(std::move(it->second));
    shard.entries.erase(it);
  }
  return out;
}

bool ResourceSet::contains(const ResourceKey& key) const {
  Shard& shard = inner_->shard_for(key);
  std::shared_lock lock(shard.lock);
  return shard.entries.contains(key);
}

std::optional<ResourceLockGuard> ResourceSet::read(const ResourceKey& key) const {
  Shard& shard = inner_->shard_for(key);
  shard.lock.lock_shared();
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) {
    shard.lock.unlock_shared();
    return std::nullopt;
  }
  return ResourceLockGuard(inner_, &shard.lock, false, &it->second);
}

std::optional<ResourceLockGuard> ResourceSet::write(const ResourceKey& key) const {
  Shard& shard = inner_->shard_for(key);
  shard.lock.lock();
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) {
    shard.lock.unlock();
    return std::nullopt;
  }
  return ResourceLockGuard(inner_, &shard.lock, true, &it->second);
}

ResourceLockGuard ResourceSet::get_or_insert_impl(const ResourceKey& key,
                                                  ResourceEntry (*make)(void*), void* ctx) {
  Shard& shard = inner_->shard_for(key);
  shard.lock.lock();
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) {
    try {
      it = shard.entries.emplace(key, make(ctx)).first;
    } catch (...) {
      shard.lock.unlock();
      throw;
    }
  }
  return ResourceLockGuard(inner_, &shard.lock, true, &it->second);
}

}  // namespace exec_graph_runner
