#pragma once
// Resource sets: the shared, typed store of long-lived objects that graph
// states, agents and the host reach by 16-byte key (debug log, globals,
// connector, time driver, host resources, ...).
//
//   ResourceSet set;                          // a new, empty set
//   set.insert_typed(kLogKey, DebugLog{});
//   if (auto log = set.write_typed<DebugLog>(kLogKey)) (*log)->push(...);
//   auto taken = set.take_typed<DebugLog>(kLogKey);   // std::optional<DebugLog>
//
// Locking: every entry has its own reader-writer lock (one word); the map's own lock (one
// word too) is held only for the map operation itself. Destructors of
// replaced or removed entries run unlocked, after the entry's guards are
// released. A guard holds its entry's lock (shared for read, exclusive for
// write) until it is released or destroyed:
//   - a guard must be released on the thread that took it (checked: releasing
//     it elsewhere stops the process);
//   - while holding a guard, a thread must not insert, remove, take, write or
//     get-or-insert the same key, nor wait for a thread that does; other keys
//     (the engine's own resources among them) stay free;
//   - a guard keeps its set alive, so the set outlives every guard.
// A typed operation that meets an entry of another type stops the process
// with "invalid resource type" (a key was reused for two types).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "exec_graph_runner/values/type_id.hpp"

namespace exec_graph_runner {

using ResourceKey = std::array<std::uint8_t, 16>;

struct ResourceVTable {
  TypeId (*type_id)();
  void (*destroy)(void* object) noexcept;  // destructor and box
};

namespace detail {
template <class T>
inline constexpr ResourceVTable resource_vtable_v{
    &type_id_of<T>, [](void* object) noexcept { delete static_cast<T*>(object); }};
[[noreturn]] void invalid_resource_type();
}  // namespace detail

// One boxed resource object with its type; owns the object.
class ResourceEntry {
 public:
  ResourceEntry() = default;
  template <class T>
  static ResourceEntry make(T value) {
    using U = std::remove_cvref_t<T>;
    return ResourceEntry(new U(std::move(value)), &detail::resource_vtable_v<U>);
  }
  ResourceEntry(const ResourceEntry&) = delete;
  ResourceEntry& operator=(const ResourceEntry&) = delete;
  ResourceEntry(ResourceEntry&& o) noexcept
      : object_(std::exchange(o.object_, nullptr)), vtable_(std::exchange(o.vtable_, nullptr)) {}
  ResourceEntry& operator=(ResourceEntry&& o) noexcept {
    if (this != &o) {
      reset();
      object_ = std::exchange(o.object_, nullptr);
      vtable_ = std::exchange(o.vtable_, nullptr);
    }
    return *this;
  }
  ~ResourceEntry() { reset(); }

  bool empty() const { return object_ == nullptr; }
  TypeId type_id() const { return vtable_ ? vtable_->type_id() : TypeId{}; }
  // The vtable's address answers at once where T's is one object in the process; the type
  // ids answer where a shared library holds a copy of it.
  template <class T>
  bool is() const {
    using U = std::remove_cvref_t<T>;
    if (vtable_ == &detail::resource_vtable_v<U>) return true;
    return vtable_ != nullptr && vtable_->type_id() == type_id_of<T>();
  }
  void* object() const { return object_; }
  template <class T>
  T* get() const {
    return is<T>() ? static_cast<T*>(object_) : nullptr;
  }
  // Moves the object out and frees the box; stops on a type mismatch.
  template <class T>
  T take() && {
    if (!is<T>()) detail::invalid_resource_type();
    T* object = static_cast<T*>(std::exchange(object_, nullptr));
    vtable_ = nullptr;
    T out(std::move(*object));
    delete object;
    return out;
  }
  void reset() noexcept {
    if (object_ != nullptr) vtable_->destroy(object_);
    object_ = nullptr;
    vtable_ = nullptr;
  }

 private:
  ResourceEntry(void* object, const ResourceVTable* vtable) : object_(object), vtable_(vtable) {}
  void* object_ = nullptr;
  const ResourceVTable* vtable_ = nullptr;
};

// Host resource: a host pointer and an optional free callback, called once
// with the pointer when the resource is destroyed.
struct Resource {
  void* user_data = nullptr;
  void (*free_fn)(void* user_data) = nullptr;

  Resource() = default;
  Resource(void* data, void (*free_callback)(void*)) : user_data(data), free_fn(free_callback) {}
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
  Resource(Resource&& o) noexcept
      : user_data(std::exchange(o.user_data, nullptr)),
        free_fn(std::exchange(o.free_fn, nullptr)) {}
  Resource& operator=(Resource&& o) noexcept {
    if (this != &o) {
      release();
      user_data = std::exchange(o.user_data, nullptr);
      free_fn = std::exchange(o.free_fn, nullptr);
    }
    return *this;
  }
  ~Resource() { release(); }

 private:
  void release() noexcept {
    if (free_fn != nullptr) free_fn(user_data);
    free_fn = nullptr;
    user_data = nullptr;
  }
};

struct ResourceSetInner;
struct ResourceCell;
class ResourceSet;

// One key of one set resolved to its entry, for a user that reaches the same resource over
// and over (an agent on every tick): a later access locks the entry it found before and
// looks the key up again only when the set changed since (an entry was added, replaced or
// removed, or the slot is used with another set). Each access still takes the entry's own
// lock. A slot is not shared between threads, and a guard taken through it is released
// before the slot or the set handle it was used with goes.
class ResourceSlot {
 public:
  explicit ResourceSlot(const ResourceKey& key) : key_(key) {}
  const ResourceKey& key() const { return key_; }

 private:
  friend class ResourceSet;
  ResourceKey key_;
  std::shared_ptr<ResourceCell> cell_;
  // The set's id, never reused (a set's address may be, once it went).
  std::uint64_t set_id_ = 0;
  std::uint64_t generation_ = ~std::uint64_t{0};
};

// Exclusive access to one entry, taken through a slot, that counts as no write: it moves
// neither the entry's write stamp nor the set's write mark. For an entry nobody watches by
// stamp or mark and that one user holds for a while (a run holds the graph's global
// variables from its first variable node to its end), so that holding it does not make every
// watcher of the set look at its own entries again. Like a guard through a slot it is
// released before the slot and the set handle go; it may be released on any thread.
class ResourceClaim {
 public:
  ResourceClaim() = default;
  ResourceClaim(ResourceClaim&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
  ResourceClaim& operator=(ResourceClaim&& o) noexcept {
    if (this != &o) {
      release();
      cell_ = std::exchange(o.cell_, nullptr);
    }
    return *this;
  }
  ResourceClaim(const ResourceClaim&) = delete;
  ResourceClaim& operator=(const ResourceClaim&) = delete;
  ~ResourceClaim() { release(); }

  bool held() const { return cell_ != nullptr; }
  void release() {
    if (cell_ != nullptr) unlock();
  }

 private:
  friend class ResourceSet;
  void unlock();
  ResourceCell* cell_ = nullptr;
};

// Holds the read or write lock of one entry, with access to the entry.
class ResourceLockGuard {
 public:
  // Inline, as a guard is moved a few times on its way out of a typed access and a moved-from
  // or released one holds nothing (no entry, no set).
  ResourceLockGuard(ResourceLockGuard&& o) noexcept
      : set_(std::move(o.set_)),
        cell_(std::move(o.cell_)),
        raw_(std::exchange(o.raw_, nullptr)),
        write_(o.write_),
        owner_(o.owner_) {}
  ResourceLockGuard& operator=(ResourceLockGuard&&) noexcept;
  ResourceLockGuard(const ResourceLockGuard&) = delete;
  ResourceLockGuard& operator=(const ResourceLockGuard&) = delete;
  ~ResourceLockGuard() {
    if (raw_ != nullptr) release();
  }

  bool is_write() const { return write_; }
  bool is_released() const;
  // How many write guards the entry has had (this one included); read while the guard holds
  // the entry, for `ResourceSet::written_since`.
  std::uint64_t write_stamp() const;
  TypeId type_id() const;
  void* object() const;
  template <class T>
  T* get() const {
    return entry().get<T>();
  }
  // The host pointer when the entry is a `Resource`, else null.
  void* user_data() const;
  // Unlocks the entry. Must run on the thread that took the guard (the lock
  // requires it); doing it on another thread stops the process.
  void release();

 private:
  friend class ResourceSet;
  ResourceLockGuard(std::shared_ptr<ResourceSetInner> set, std::shared_ptr<ResourceCell> cell,
                    bool write)
      : set_(std::move(set)),
        cell_(std::move(cell)),
        raw_(cell_.get()),
        write_(write),
        owner_(std::this_thread::get_id()) {}
  // Through a slot: the slot keeps the entry and its owner keeps the set, so the guard
  // holds neither (it is released before the slot and the set handle go).
  ResourceLockGuard(ResourceCell* cell, bool write)
      : raw_(cell), write_(write), owner_(std::this_thread::get_id()) {}
  const ResourceEntry& entry() const;
  std::shared_ptr<ResourceSetInner> set_;
  std::shared_ptr<ResourceCell> cell_;
  ResourceCell* raw_ = nullptr;
  bool write_ = false;
  std::thread::id owner_;
};

// A guard viewed as T (const T for read guards).
template <class T, bool Write>
class TypedResourceGuard {
 public:
  using Value = std::conditional_t<Write, T, const T>;
  explicit TypedResourceGuard(ResourceLockGuard guard)
      : guard_(std::move(guard)), value_(guard_.get<T>()) {}
  Value& operator*() const { return *value_; }
  Value* operator->() const { return value_; }
  Value* get() const { return value_; }
  std::uint64_t write_stamp() const { return guard_.write_stamp(); }
  void release() { guard_.release(); }

 private:
  ResourceLockGuard guard_;
  Value* value_;
};
template <class T>
using ResourceReadGuard = TypedResourceGuard<T, false>;
template <class T>
using ResourceWriteGuard = TypedResourceGuard<T, true>;

// A shared handle; copies are further handles to the same set. The set and
// every remaining entry go when the last handle (or guard) goes.
class ResourceSet {
 public:
  ResourceSet();

  // Replaces and destroys any previous entry under the key.
  void insert(const ResourceKey& key, ResourceEntry entry);
  void remove(const ResourceKey& key);
  bool contains(const ResourceKey& key) const;
  std::optional<ResourceLockGuard> read(const ResourceKey& key) const;
  std::optional<ResourceLockGuard> write(const ResourceKey& key) const;
  // As read and write, through a slot that remembers what its key resolved to.
  std::optional<ResourceLockGuard> read(ResourceSlot& slot) const { return lock_slot(slot, false); }
  std::optional<ResourceLockGuard> write(ResourceSlot& slot) const { return lock_slot(slot, true); }
  // False when the slot's key still holds the entry the slot resolved and no write guard was
  // taken on it since the slot's last guard read `stamp` (`write_stamp`), or when the key was
  // absent when the slot last looked and nothing was added since: a user that found nothing to
  // do there skips taking the lock until someone wrote it. A write that races with this check
  // is seen by the next one, as it would be when the lock were taken just before it. True
  // when the slot has not looked yet.
  bool written_since(const ResourceSlot& slot, std::uint64_t stamp) const;
  // A mark of the whole set: `written_since(mark)` is false while no write guard was taken on
  // any entry and no entry was added, replaced or removed since the mark was read, so a user
  // that read the mark, then found each entry it watches as it left it, may skip looking at
  // each one again until then. A default mark counts as written.
  struct WriteMark {
    std::uint64_t set = 0;
    std::uint64_t writes = 0;
    friend bool operator==(const WriteMark&, const WriteMark&) = default;
  };
  WriteMark write_mark() const;
  bool written_since(const WriteMark& mark) const;
  // Takes the entry out (none when absent).
  std::optional<ResourceEntry> take(const ResourceKey& key);

  template <class T>
  void insert_typed(const ResourceKey& key, T value) {
    insert(key, ResourceEntry::make<T>(std::move(value)));
  }
  template <class T>
  std::optional<T> take_typed(const ResourceKey& key) {
    std::optional<ResourceEntry> entry = take(key);
    if (!entry) return std::nullopt;
    return std::move(*entry).template take<T>();
  }
  template <class T>
  std::optional<ResourceReadGuard<T>> read_typed(const ResourceKey& key) const {
    auto guard = read(key);
    if (!guard) return std::nullopt;
    if (guard->get<T>() == nullptr) detail::invalid_resource_type();
    return ResourceReadGuard<T>(std::move(*guard));
  }
  template <class T>
  std::optional<ResourceReadGuard<T>> read_typed(ResourceSlot& slot) const {
    auto guard = read(slot);
    if (!guard) return std::nullopt;
    if (guard->get<T>() == nullptr) detail::invalid_resource_type();
    return ResourceReadGuard<T>(std::move(*guard));
  }
  template <class T>
  std::optional<ResourceWriteGuard<T>> write_typed(ResourceSlot& slot) const {
    auto guard = write(slot);
    if (!guard) return std::nullopt;
    if (guard->get<T>() == nullptr) detail::invalid_resource_type();
    return ResourceWriteGuard<T>(std::move(*guard));
  }
  template <class T>
  std::optional<ResourceWriteGuard<T>> write_typed(const ResourceKey& key) const {
    auto guard = write(key);
    if (!guard) return std::nullopt;
    if (guard->get<T>() == nullptr) detail::invalid_resource_type();
    return ResourceWriteGuard<T>(std::move(*guard));
  }
  // Claims the slot's entry (see `ResourceClaim`) into `claim`, releasing what it held
  // before: the entry's T, or null (nothing claimed) when the key is absent.
  template <class T>
  T* claim_typed(ResourceSlot& slot, ResourceClaim& claim) const {
    ResourceEntry* entry = claim_slot(slot, claim);
    if (entry == nullptr) return nullptr;
    T* object = entry->get<T>();
    if (object == nullptr) {
      claim.release();
      detail::invalid_resource_type();
    }
    return object;
  }
  // Under the map lock: creates the entry with `make_default()` when
  // absent, then hands out the write guard.
  template <class T, class F>
  ResourceWriteGuard<T> get_or_insert_typed(const ResourceKey& key, F&& make_default) {
    ResourceLockGuard guard =
        get_or_insert(key, [&] { return ResourceEntry::make<T>(std::forward<F>(make_default)()); });
    if (guard.get<T>() == nullptr) detail::invalid_resource_type();
    return ResourceWriteGuard<T>(std::move(guard));
  }

  // Number of handles and guards sharing this set (diagnostics and tests).
  long use_count() const { return inner_.use_count(); }
  bool same_set(const ResourceSet& other) const { return inner_ == other.inner_; }
  // The identity of the shared set (equal for handles of one set).
  const void* identity() const { return inner_.get(); }

 private:
  template <class F>
  ResourceLockGuard get_or_insert(const ResourceKey& key, F&& make) {
    using Fn = std::remove_reference_t<F>;
    return get_or_insert_impl(
        key, +[](void* ctx) -> ResourceEntry { return (*static_cast<Fn*>(ctx))(); },
        const_cast<void*>(static_cast<const void*>(&make)));
  }
  // Locks the entry under the key, looking again when it was removed meanwhile.
  std::optional<ResourceLockGuard> lock_entry(const ResourceKey& key, bool write) const;
  std::optional<ResourceLockGuard> lock_slot(ResourceSlot& slot, bool write) const;
  // Resolves the slot again when the set changed since it last looked (or it looked in
  // another set); its cell then is the key's entry as of that look.
  void resolve(ResourceSlot& slot) const;
  ResourceEntry* claim_slot(ResourceSlot& slot, ResourceClaim& claim) const;
  ResourceLockGuard get_or_insert_impl(const ResourceKey& key, ResourceEntry (*make)(void*),
                                       void* ctx);
  std::shared_ptr<ResourceSetInner> inner_;
};

}  // namespace exec_graph_runner
