// Typed views of an engine resource set: simulator objects stored under a 128-bit key that
// stands for their type, read and written under the engine's locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vastrel_engine.h"
#include "vastrel_engine/engine/error.hpp"
#include "vastrel_engine/engine/handle.hpp"

namespace vastrel_engine {

struct ResourceKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const ResourceKey&) const = default;
};

namespace detail {

// 128-bit FNV-1a of a text, for keys derived from type names.
constexpr ResourceKey fnv1a_128(std::string_view text) {
  // Offset basis and prime of the 128-bit variant, as two 64-bit halves.
  unsigned __int128 hash =
      (static_cast<unsigned __int128>(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
  const unsigned __int128 prime =
      (static_cast<unsigned __int128>(0x0000000001000000ull) << 64) | 0x000000000000013bull;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= prime;
  }
  return ResourceKey{static_cast<std::uint64_t>(hash >> 64), static_cast<std::uint64_t>(hash)};
}

template <class T>
constexpr std::string_view type_name() {
  return __PRETTY_FUNCTION__;
}

// One address per stored type; what a stored box is checked against.
template <class T>
const void* type_token() {
  static const char token = 0;
  return &token;
}

// Every box the binding hands to the engine, with its type, so that a box read under the
// wrong type is refused instead of reinterpreted.
void remember_box(void* box, const void* type);
void forget_box(void* box);
// The type of a live binding box; null when the pointer is no binding box.
const void* box_type(void* box);

template <class T>
void release_box(void* box) noexcept {
  forget_box(box);
  delete static_cast<T*>(box);
}

VSR_ResourceKey to_engine_key(const ResourceKey& key);

}  // namespace detail

// The key a type is stored under: derived from the type's name; specialise to choose one.
template <class T>
struct ResourceKeyOf {
  static constexpr ResourceKey value = detail::fnv1a_128(detail::type_name<T>());
};

// A view of a stored object holding the engine's lock; the lock goes with the view. Must be
// dropped on the thread that took it, and before the next view is taken.
template <class T, bool Write>
class ResourceView {
 public:
  using Object = std::conditional_t<Write, T, const T>;

  ResourceView(VSR_ResourceLockGuard guard, Object* object) : guard_(guard), object_(object) {}
  ResourceView(ResourceView&& other) noexcept
      : guard_(std::exchange(other.guard_, VSR_ResourceLockGuard{})), object_(other.object_) {}
  ResourceView& operator=(ResourceView&&) = delete;
  ResourceView(const ResourceView&) = delete;
  ~ResourceView() { VSR_ResourceLockGuard_free(guard_); }

  Object& operator*() const { return *object_; }
  Object* operator->() const { return object_; }

 private:
  VSR_ResourceLockGuard guard_;
  Object* object_;
};

template <class T>
using ResourceRead = ResourceView<T, false>;
template <class T>
using ResourceWrite = ResourceView<T, true>;

// Owned handle on a graph state's resource set.
class ResourceSet {
 public:
  // Takes one count over (null is a broken invariant).
  static ResourceSet adopt(VSR_ResourceSet* handle);

  // Stores the value, replacing (and releasing) one stored earlier under T's key.
  template <class T>
  void insert(T value) const {
    T* box = new T(std::move(value));
    detail::remember_box(box, detail::type_token<T>());
    const VSR_ResourceKey key = detail::to_engine_key(ResourceKeyOf<T>::value);
    VSR_ResourceSet_insert(raw(), &key, VSR_Resource_new(box, &detail::release_box<T>));
  }

  template <class T>
  bool contains() const {
    const VSR_ResourceKey key = detail::to_engine_key(ResourceKeyOf<T>::value);
    return VSR_ResourceSet_contains(raw(), &key);
  }

  template <class T>
  void remove() const {
    const VSR_ResourceKey key = detail::to_engine_key(ResourceKeyOf<T>::value);
    VSR_ResourceSet_remove(raw(), &key);
  }

  // None when nothing (or an engine-side resource) is stored under T's key; an error when
  // the object stored there is not a T.
  template <class T>
  EngineResult<std::optional<ResourceRead<T>>> read() const {
    return view<T, false>();
  }

  template <class T>
  EngineResult<std::optional<ResourceWrite<T>>> write() const {
    return view<T, true>();
  }

  VSR_ResourceSet* const* raw() const { return handle_.address(); }

 private:
  explicit ResourceSet(VSR_ResourceSet* handle) : handle_(handle) {}

  template <class T, bool Write>
  EngineResult<std::optional<ResourceView<T, Write>>> view() const {
    const VSR_ResourceKey key = detail::to_engine_key(ResourceKeyOf<T>::value);
    VSR_ResourceLockGuard guard =
        Write ? VSR_ResourceSet_write(raw(), &key) : VSR_ResourceSet_read(raw(), &key);
    if (guard.kind == VSR_LOCK_GUARD_EMPTY) return std::nullopt;
    void* object = VSR_ResourceLockGuard_get_user_data(&guard);
    if (object == nullptr) {
      VSR_ResourceLockGuard_free(guard);
      return std::nullopt;
    }
    if (detail::box_type(object) != detail::type_token<T>()) {
      VSR_ResourceLockGuard_free(guard);
      return std::unexpected(EngineError::from_message("resource under the key of `" +
                                                       std::string(detail::type_name<T>()) +
                                                       "` holds another type"));
    }
    return std::optional<ResourceView<T, Write>>(std::in_place, guard, static_cast<T*>(object));
  }

  detail::UniqueHandle<VSR_ResourceSet, VSR_ResourceSet_free> handle_;
};

}  // namespace vastrel_engine
