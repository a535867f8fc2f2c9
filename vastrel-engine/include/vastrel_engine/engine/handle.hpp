// Owners of engine handles: released exactly once with their family's _free; shared
// families copy through their _clone.
#pragma once

#include <utility>

namespace vastrel_engine::detail {

template <class T, auto Free>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(T* handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Free(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Free(handle_); }

  T* get() const { return handle_; }
  // The address of the handle, as exports that only read a shared handle take it.
  T* const* address() const { return &handle_; }
  T* release() { return std::exchange(handle_, nullptr); }

 private:
  T* handle_ = nullptr;
};

template <class T, auto Clone, auto Free>
class SharedHandle : public UniqueHandle<T, Free> {
 public:
  using UniqueHandle<T, Free>::UniqueHandle;
  SharedHandle(SharedHandle&&) noexcept = default;
  SharedHandle& operator=(SharedHandle&&) noexcept = default;
  SharedHandle(const SharedHandle& other) : UniqueHandle<T, Free>(Clone(other.address())) {}
  SharedHandle& operator=(const SharedHandle& other) {
    if (this != &other) *this = SharedHandle(other);
    return *this;
  }
};

}  // namespace vastrel_engine::detail
