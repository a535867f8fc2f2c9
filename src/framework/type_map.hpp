#pragma once
// A map from C++ type to one boxed value of that type, indexed by TypeKey. Holds the world's
// resources and each system's local state.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/type_key.hpp"

namespace framework {

class TypeMap {
 public:
  template <class T>
  T& insert(T value) {
    auto& slot = slot_for(type_key<T>());
    if (slot) {
      static_cast<Box<T>&>(*slot).value = std::move(value);
    } else {
      slot = std::make_unique<Box<T>>(std::move(value));
    }
    return static_cast<Box<T>&>(*slot).value;
  }
  template <class T, class... Args>
  T& get_or_emplace(Args&&... args) {
    auto& slot = slot_for(type_key<T>());
    if (!slot) slot = std::make_unique<Box<T>>(T(std::forward<Args>(args)...));
    return static_cast<Box<T>&>(*slot).value;
  }
  template <class T>
  T* get() {
    const auto k = type_key<T>();
    if (k >= slots_.size() || !slots_[k]) return nullptr;
    return &static_cast<Box<T>&>(*slots_[k]).value;
  }
  template <class T>
  const T* get() const {
    const auto k = type_key<T>();
    if (k >= slots_.size() || !slots_[k]) return nullptr;
    return &static_cast<const Box<T>&>(*slots_[k]).value;
  }
  template <class T>
  bool contains() const {
    return get<T>() != nullptr;
  }
  template <class T>
  std::optional<T> remove() {
    const auto k = type_key<T>();
    if (k >= slots_.size() || !slots_[k]) return std::nullopt;
    std::optional<T> out(std::move(static_cast<Box<T>&>(*slots_[k]).value));
    slots_[k].reset();
    return out;
  }
  void clear() { slots_.clear(); }

 private:
  struct BoxBase {
    virtual ~BoxBase() = default;
  };
  template <class T>
  struct Box final : BoxBase {
    explicit Box(T v) : value(std::move(v)) {}
    T value;
  };
  std::unique_ptr<BoxBase>& slot_for(TypeKey k) {
    if (k >= slots_.size()) slots_.resize(k + 1);
    return slots_[k];
  }
  std::vector<std::unique_ptr<BoxBase>> slots_;
};

}  // namespace framework
