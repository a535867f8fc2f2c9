// Resource, ResourceSet and ResourceLockGuard exports: host objects stored in a graph
// state's resources by 16-byte key.
#include <cstring>

#include "ffi.hpp"

namespace ve = vastrel_engine;
namespace er = exec_graph_runner;

static_assert(sizeof(VSR_ResourceLockGuard) == 32);
static_assert(sizeof(VSR_Resource) == 16);

namespace {

er::ResourceKey key_in(const VSR_ResourceKey* key) {
  er::ResourceKey out{};
  std::memcpy(out.data(), key->bytes, out.size());
  return out;
}

er::ResourceEntry* entry_of(VSR_Resource resource) {
  return static_cast<er::ResourceEntry*>(resource.box);
}

VSR_ResourceLockGuard guard_out(std::optional<er::ResourceLockGuard> guard, std::uint8_t kind) {
  VSR_ResourceLockGuard out{};
  if (!guard) return out;
  out.kind = kind;
  out.lock = new er::ResourceLockGuard(std::move(*guard));
  return out;
}

}  // namespace

extern "C" {

VSR_API VSR_Resource VSR_Resource_new(void* user_data, VSR_FreeFn free_fn) {
  return ve::guarded([&] {
    auto* entry = new (std::nothrow) er::ResourceEntry();
    if (entry == nullptr) {
      if (free_fn != nullptr) free_fn(user_data);
      ve::fatal("memory allocation failed");
    }
    *entry = er::ResourceEntry::make<er::Resource>(er::Resource(user_data, free_fn));
    return VSR_Resource{entry, nullptr};
  });
}

VSR_API void* VSR_Resource_get_user_data(VSR_Resource resource) {
  er::ResourceEntry* entry = entry_of(resource);
  if (entry == nullptr) return nullptr;
  er::Resource* host = entry->get<er::Resource>();
  return host != nullptr ? host->user_data : nullptr;
}

VSR_API void VSR_Resource_free(VSR_Resource resource) {
  ve::guarded([&] { delete entry_of(resource); });
}

VSR_API bool VSR_ResourceSet_contains(VSR_ResourceSet* const* set, const VSR_ResourceKey* key) {
  return ve::guarded([&] {
    er::ResourceSet* resources = ve::resource_set_in(set);
    if (resources == nullptr || key == nullptr) return false;
    return resources->contains(key_in(key));
  });
}

VSR_API VSR_ResourceLockGuard VSR_ResourceSet_read(VSR_ResourceSet* const* set,
                                                   const VSR_ResourceKey* key) {
  return ve::guarded([&] {
    er::ResourceSet* resources = ve::resource_set_in(set);
    if (resources == nullptr || key == nullptr) return VSR_ResourceLockGuard{};
    return guard_out(resources->read(key_in(key)), VSR_LOCK_GUARD_READ);
  });
}

VSR_API VSR_ResourceLockGuard VSR_ResourceSet_write(VSR_ResourceSet* const* set,
                                                    const VSR_ResourceKey* key) {
  return ve::guarded([&] {
    er::ResourceSet* resources = ve::resource_set_in(set);
    if (resources == nullptr || key == nullptr) return VSR_ResourceLockGuard{};
    return guard_out(resources->write(key_in(key)), VSR_LOCK_GUARD_WRITE);
  });
}

VSR_API void VSR_ResourceSet_insert(VSR_ResourceSet* const* set, const VSR_ResourceKey* key,
                                    VSR_Resource resource) {
  ve::guarded([&] {
    std::unique_ptr<er::ResourceEntry> entry(entry_of(resource));
    if (!entry) return;
    er::ResourceSet* resources = ve::resource_set_in(set);
    // Without a set the resource is destroyed at once (by the unique_ptr).
    if (resources == nullptr || key == nullptr) return;
    resources->insert(key_in(key), std::move(*entry));
  });
}

VSR_API void VSR_ResourceSet_remove(VSR_ResourceSet* const* set, const VSR_ResourceKey* key) {
  ve::guarded([&] {
    er::ResourceSet* resources = ve::resource_set_in(set);
    if (resources == nullptr || key == nullptr) return;
    resources->remove(key_in(key));
  });
}

VSR_API VSR_ResourceSet* VSR_ResourceSet_clone(VSR_ResourceSet* const* set) {
  return ve::guarded([&]() -> VSR_ResourceSet* {
    if (set == nullptr) return nullptr;
    return reinterpret_cast<VSR_ResourceSet*>(
        ve::counted_clone(reinterpret_cast<ve::ResourceSetHandle*>(*set)));
  });
}

VSR_API void VSR_ResourceSet_free(VSR_ResourceSet* set) {
  ve::guarded([&] { ve::counted_free(reinterpret_cast<ve::ResourceSetHandle*>(set)); });
}

VSR_API void* VSR_ResourceLockGuard_get_user_data(const VSR_ResourceLockGuard* guard) {
  if (guard == nullptr || guard->kind == VSR_LOCK_GUARD_EMPTY || guard->lock == nullptr) {
    return nullptr;
  }
  return static_cast<const er::ResourceLockGuard*>(guard->lock)->user_data();
}

VSR_API void VSR_ResourceLockGuard_free(VSR_ResourceLockGuard guard) {
  ve::guarded([&] {
    if (guard.kind == VSR_LOCK_GUARD_EMPTY) return;
    delete static_cast<er::ResourceLockGuard*>(guard.lock);
  });
}

}  // extern "C"
