#pragma once
// Component storage: one sparse set per component type, keyed by entity index. Iteration follows
// entity index order, so queries visit entities in a stable, deterministic order.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace framework {

using Tick = std::uint64_t;

// Whether a store of T counts writes in its version, besides adds and removes: set for values
// that a walk kept from frame to frame reads once (the hierarchy's links, visibility).
template <class T>
inline constexpr bool kCountsWrites = false;

// The sparse index lives here so that membership tests, which queries make for every entity
// they walk, are plain inline loads rather than virtual calls.
class StoreBase {
 public:
  static constexpr std::uint32_t kNone = 0;  // sparse entries are dense position + 1
  static constexpr std::uint32_t kAbsent = ~std::uint32_t{0};  // no dense position

  virtual ~StoreBase() = default;
  virtual void erase(std::uint32_t index) = 0;
  virtual std::size_t size() const = 0;
  virtual Tick added_tick(std::uint32_t index) const = 0;
  virtual Tick changed_tick(std::uint32_t index) const = 0;
  bool contains(std::uint32_t index) const { return pos(index) != kNone; }
  // Moves on every value added or removed (which moves dense positions) and, for kCountsWrites
  // types, on every write that marks a value changed: equal versions, nothing such changed.
  std::uint64_t version() const { return version_; }
  // One past the largest entity index that may hold a value.
  std::uint32_t index_bound() const { return static_cast<std::uint32_t>(sparse_.size()); }
  // Calls f(index) for every entity index that holds a value, in increasing order: down the
  // dense list when it is in that order (values stored as their entities were made, the usual
  // case), otherwise over every index. A walk over the few holders of a component among many
  // entities costs their number, not the world's. f must not add or remove values here.
  template <class F>
  void each_index(F&& f) const {
    // One call site, so that f is inlined into the walk.
    const bool dense = std::is_sorted(owner_.begin(), owner_.end());
    const std::uint32_t* owners = owner_.data();
    const std::uint32_t* sparse = sparse_.data();
    const auto n = static_cast<std::uint32_t>(dense ? owner_.size() : sparse_.size());
    for (std::uint32_t k = 0; k < n; ++k) {
      if (!dense && sparse[k] == kNone) continue;
      f(dense ? owners[k] : k);
    }
  }

 protected:
  std::uint32_t pos(std::uint32_t index) const {
    return index < sparse_.size() ? sparse_[index] : kNone;
  }
  std::vector<std::uint32_t> sparse_;
  std::vector<std::uint32_t> owner_;  // the entity index of each dense position
  std::uint64_t version_ = 0;
};

template <class T>
class StoreAccess;

template <class T>
class Store final : public StoreBase {
 public:
  // Look-ups through the store's arrays read once: for a walk that adds and removes no values
  // of this store (which alone moves them), as an iterator would be used.
  StoreAccess<T> access() { return StoreAccess<T>(*this); }
  T* get(std::uint32_t index) {
    const auto p = pos(index);
    return p ? &dense_[p - 1] : nullptr;
  }
  const T* get(std::uint32_t index) const {
    const auto p = pos(index);
    return p ? &dense_[p - 1] : nullptr;
  }
  T& insert(std::uint32_t index, T value, Tick tick) {
    if (index >= sparse_.size()) sparse_.resize(index + 1, kNone);
    if (const auto p = sparse_[index]; p != kNone) {
      dense_[p - 1] = std::move(value);
      changed_[p - 1] = tick;
      if constexpr (kCountsWrites<T>) ++version_;
      return dense_[p - 1];
    }
    ++version_;
    dense_.push_back(std::move(value));
    owner_.push_back(index);
    added_.push_back(tick);
    changed_.push_back(tick);
    sparse_[index] = static_cast<std::uint32_t>(dense_.size());
    return dense_.back();
  }
  std::unique_ptr<T> take(std::uint32_t index) {
    const auto p = pos(index);
    if (!p) return nullptr;
    auto out = std::make_unique<T>(std::move(dense_[p - 1]));
    erase(index);
    return out;
  }
  void mark_changed(std::uint32_t index, Tick tick) {
    if (const auto p = pos(index)) {
      changed_[p - 1] = tick;
      if constexpr (kCountsWrites<T>) ++version_;
    }
  }
  // Write access: get and mark_changed with one look-up of the entry.
  T* get_mut(std::uint32_t index, Tick tick) {
    const auto p = pos(index);
    if (!p) return nullptr;
    changed_[p - 1] = tick;
    if constexpr (kCountsWrites<T>) ++version_;
    return &dense_[p - 1];
  }
  void erase(std::uint32_t index) override {
    const auto p = pos(index);
    if (!p) return;
    ++version_;
    const auto last = dense_.size() - 1;
    if (p - 1 != last) {
      dense_[p - 1] = std::move(dense_[last]);
      owner_[p - 1] = owner_[last];
      added_[p - 1] = added_[last];
      changed_[p - 1] = changed_[last];
      sparse_[owner_[p - 1]] = p;
    }
    dense_.pop_back();
    owner_.pop_back();
    added_.pop_back();
    changed_.pop_back();
    sparse_[index] = kNone;
  }
  std::size_t size() const override { return dense_.size(); }
  Tick added_tick(std::uint32_t index) const override {
    const auto p = pos(index);
    return p ? added_[p - 1] : 0;
  }
  Tick changed_tick(std::uint32_t index) const override {
    const auto p = pos(index);
    return p ? changed_[p - 1] : 0;
  }

 private:
  std::vector<T> dense_;
  std::vector<Tick> added_;
  std::vector<Tick> changed_;
  friend class StoreAccess<T>;
};

// Valid while no value of its store is added or removed; a null store gives an empty access.
template <class T>
class StoreAccess {
 public:
  StoreAccess() = default;
  explicit StoreAccess(Store<T>& s)
      : sparse_(s.sparse_.data()),
        bound_(s.index_bound()),
        dense_(s.dense_.data()),
        changed_(s.changed_.data()),
        version_(&s.version_) {}
  explicit StoreAccess(Store<T>* s) : StoreAccess(s ? StoreAccess(*s) : StoreAccess()) {}
  T* get(std::uint32_t index) const {
    const auto p = pos(index);
    return p ? dense_ + (p - 1) : nullptr;
  }
  // Write access: the entry marked changed at `tick`, as Store::get_mut.
  T* get_mut(std::uint32_t index, Tick tick) const {
    const auto p = pos(index);
    if (!p) return nullptr;
    changed_[p - 1] = tick;
    if constexpr (kCountsWrites<T>) ++*version_;
    return dense_ + (p - 1);
  }
  void mark_changed(std::uint32_t index, Tick tick) const {
    if (const auto p = pos(index)) {
      changed_[p - 1] = tick;
      if constexpr (kCountsWrites<T>) ++*version_;
    }
  }

  // By dense position, for a walk that keeps positions while the store's version stays.
  std::uint32_t position(std::uint32_t index) const {
    const auto p = pos(index);
    return p ? p - 1 : StoreBase::kAbsent;
  }
  T& at(std::uint32_t position) const { return dense_[position]; }
  // Marks without counting a write: for the walk that keeps positions, which writes its own.
  void mark_changed_at(std::uint32_t position, Tick tick) const { changed_[position] = tick; }

 private:
  std::uint32_t pos(std::uint32_t index) const {
    return index < bound_ ? sparse_[index] : StoreBase::kNone;
  }
  const std::uint32_t* sparse_ = nullptr;
  std::uint32_t bound_ = 0;
  T* dense_ = nullptr;
  Tick* changed_ = nullptr;
  std::uint64_t* version_ = nullptr;
};

}  // namespace framework
