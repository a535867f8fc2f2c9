#pragma once
// Values addressed by index and generation, so that a handle to a removed value stays dead even
// after its slot is reused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace render {

template <typename T>
class SlotMap {
 public:
  struct Key {
    std::uint32_t index = 0, generation = 0;
  };

  Key insert(T value) {
    if (!free_.empty()) {
      auto index = free_.back();
      free_.pop_back();
      auto& slot = slots_[index];
      slot.value = std::move(value);
      return {index, slot.generation};
    }
    slots_.push_back({std::move(value), 1});
    return {std::uint32_t(slots_.size() - 1), 1};
  }

  T* get(std::uint32_t index, std::uint32_t generation) {
    if (index >= slots_.size()) return nullptr;
    auto& slot = slots_[index];
    if (slot.generation != generation || !slot.value) return nullptr;
    return &*slot.value;
  }
  const T* get(std::uint32_t index, std::uint32_t generation) const {
    return const_cast<SlotMap*>(this)->get(index, generation);
  }

  // The removed value, or nothing when the key was stale.
  std::optional<T> remove(std::uint32_t index, std::uint32_t generation) {
    if (!get(index, generation)) return std::nullopt;
    auto& slot = slots_[index];
    std::optional<T> out = std::move(slot.value);
    slot.value.reset();
    ++slot.generation;
    free_.push_back(index);
    return out;
  }

  std::size_t size() const { return slots_.size() - free_.size(); }

  template <typename F>
  void for_each(F&& f) {
    for (auto& slot : slots_)
      if (slot.value) f(*slot.value);
  }

 private:
  struct Slot {
    std::optional<T> value;
    std::uint32_t generation = 1;
  };
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

}  // namespace render
