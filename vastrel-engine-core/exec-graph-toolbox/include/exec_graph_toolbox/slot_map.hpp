#pragma once
// A slot table whose keys carry a generation, so a key kept past its removal is
// detected instead of silently naming whatever took its slot.
//
// Slot 0 is reserved (a key with index 0 is never valid). An odd version means
// occupied, an even one free. Freed slots are reused last-in first-out; callers
// (graph enumeration order) depend on that order.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace exec_graph_toolbox {

struct SlotKey {
  uint32_t index = 0;
  uint32_t version = 0;
  bool operator==(const SlotKey&) const = default;
  auto operator<=>(const SlotKey&) const = default;
};

template <class T, class Key = SlotKey>
class SlotMap {
  static constexpr uint32_t kNoFree = 0;

  struct Slot {
    uint32_t version = 0;
    uint32_t next_free = kNoFree;
    std::optional<T> value;
  };

 public:
  SlotMap() { slots_.emplace_back(); }

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // Room for `count` more values without moving the stored ones.
  void reserve(size_t count) { slots_.reserve(slots_.size() + count); }

  Key insert(T value) {
    uint32_t index;
    if (free_head_ != kNoFree) {
      index = free_head_;
      Slot& slot = slots_[index];
      free_head_ = slot.next_free;
      slot.next_free = kNoFree;
      slot.version += 1;  // even -> odd
      slot.value.emplace(std::move(value));
    } else {
      index = static_cast<uint32_t>(slots_.size());
      Slot& slot = slots_.emplace_back();
      slot.version = 1;
      slot.value.emplace(std::move(value));
    }
    ++len_;
    return Key{index, slots_[index].version};
  }

  bool contains(Key key) const { return lookup(key) != nullptr; }

  T* get(Key key) {
    Slot* slot = lookup(key);
    return slot ? &*slot->value : nullptr;
  }
  const T* get(Key key) const {
    const Slot* slot = lookup(key);
    return slot ? &*slot->value : nullptr;
  }

  std::optional<T> remove(Key key) {
    Slot* slot = lookup(key);
    if (!slot) return std::nullopt;
    std::optional<T> out = std::move(slot->value);
    slot->value.reset();
    slot->version += 1;  // odd -> even
    // A slot whose version would wrap is retired, so an old key can never match again.
    if (slot->version != 0) {
      slot->next_free = free_head_;
      free_head_ = key.index;
    }
    --len_;
    return out;
  }

  // Occupied slots in index order.
  template <bool Const>
  class Iter {
    using Map = std::conditional_t<Const, const SlotMap, SlotMap>;
    using Ref = std::conditional_t<Const, const T&, T&>;

   public:
    using difference_type = std::ptrdiff_t;
    using value_type = std::pair<Key, Ref>;

    Iter() = default;
    Iter(Map* map, uint32_t index) : map_(map), index_(index) { skip(); }

    std::pair<Key, Ref> operator*() const {
      auto& slot = map_->slots_[index_];
      return {Key{index_, slot.version}, *slot.value};
    }
    Iter& operator++() {
      ++index_;
      skip();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iter& other) const { return index_ == other.index_; }

   private:
    void skip() {
      while (index_ < map_->slots_.size() && !map_->slots_[index_].value) ++index_;
    }
    Map* map_ = nullptr;
    uint32_t index_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  iterator begin() { return iterator(this, 1); }
  iterator end() { return iterator(this, static_cast<uint32_t>(slots_.size())); }
  const_iterator begin() const { return const_iterator(this, 1); }
  const_iterator end() const { return const_iterator(this, static_cast<uint32_t>(slots_.size())); }

 private:
  Slot* lookup(Key key) {
    if (key.index == 0 || key.index >= slots_.size()) return nullptr;
    Slot& slot = slots_[key.index];
    if (slot.version != key.version || !slot.value) return nullptr;
    return &slot;
  }
  const Slot* lookup(Key key) const { return const_cast<SlotMap*>(this)->lookup(key); }

  std::vector<Slot> slots_;
  uint32_t free_head_ = kNoFree;
  size_t len_ = 0;
};

}  // namespace exec_graph_toolbox
