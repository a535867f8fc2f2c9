#pragma once
// The world: entities with generations, their components, resources, the parent/child
// hierarchy, and the stores of schedules, observers and one-shot systems.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/entity.hpp"
#include "framework/fatal.hpp"
#include "framework/storage.hpp"
#include "framework/type_map.hpp"

namespace framework {

class Schedule;
struct ObserverEntry;
struct OneShotEntry;
class Commands;

// Ordered parent/child links; kept consistent by the world.
struct Parent {
  Entity entity;
};
struct Children {
  std::vector<Entity> entities;
};
// Walks kept over the hierarchy see every write of a link.
template <>
inline constexpr bool kCountsWrites<Parent> = true;
template <>
inline constexpr bool kCountsWrites<Children> = true;
// Display name of an entity.
struct Name {
  std::string value;
};

// Identifier of a registered one-shot system; stale ids are refused.
struct SystemId {
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  friend constexpr bool operator==(const SystemId&, const SystemId&) = default;
};

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // --- entities
  Entity spawn();
  template <class... C>
  Entity spawn_with(C... components) {
    const Entity e = spawn();
    // Straight into the stores (the entity is alive): one move fewer per component, and none
    // through which g++ 12 sees a variant's inactive member as uninitialized.
    (store<C>().insert(e.index, std::move(components), tick_), ...);
    return e;
  }
  bool alive(Entity e) const {
    return e.generation != 0 && e.index < slots_.size() && slots_[e.index].alive &&
           slots_[e.index].generation == e.generation;
  }
  // The live entity at `index`, if any. Inline: queries call it for every entity they visit.
  std::optional<Entity> entity_at(std::uint32_t index) const {
    if (index >= slots_.size() || !slots_[index].alive) return std::nullopt;
    return Entity{index, slots_[index].generation};
  }
  // When a live entity was spawned, as a rank (later spawns rank higher), 0 for a dead one.
  // Walks whose order changes rounding go by it: indices are handed out anew after a restart.
  std::uint64_t spawn_order(Entity e) const { return alive(e) ? slots_[e.index].spawned : 0; }
  std::size_t entity_count() const { return live_count_; }
  // Moves on every despawn: a walk kept from frame to frame sees parents that are gone by it.
  std::uint64_t despawn_count() const { return despawns_; }
  std::uint32_t slot_count() const { return static_cast<std::uint32_t>(slots_.size()); }
  // Removes the entity and its components; detaches it from its parent, orphans its children.
  bool despawn(Entity e);
  // Removes the entity and all its descendants.
  bool despawn_recursive(Entity e);

  // --- components
  template <class T>
  T* insert(Entity e, T value) {
    if (!alive(e)) return nullptr;
    return &store<T>().insert(e.index, std::move(value), tick_);
  }
  template <class T>
  std::optional<T> remove(Entity e) {
    if (!alive(e)) return std::nullopt;
    auto* s = find_store<T>();
    if (!s) return std::nullopt;
    auto v = s->take(e.index);
    if (!v) return std::nullopt;
    return std::optional<T>(std::move(*v));
  }
  template <class T>
  bool has(Entity e) const {
    const auto* s = find_store<T>();
    return alive(e) && s && s->contains(e.index);
  }
  // Read access; does not mark the component changed.
  template <class T>
  const T* get(Entity e) const {
    const auto* s = find_store<T>();
    return alive(e) && s ? s->get(e.index) : nullptr;
  }
  // Write access; marks the component changed at the current tick.
  template <class T>
  T* get_mut(Entity e) {
    auto* s = find_store<T>();
    if (!alive(e) || !s) return nullptr;
    T* v = s->get(e.index);
    if (v) s->mark_changed(e.index, tick_);
    return v;
  }
  template <class T>
  Store<T>& store() {
    const auto k = type_key<T>();
    if (k >= stores_.size()) stores_.resize(k + 1);
    if (!stores_[k]) stores_[k] = std::make_unique<Store<T>>();
    return static_cast<Store<T>&>(*stores_[k]);
  }
  template <class T>
  Store<T>* find_store() {
    const auto k = type_key<T>();
    return k < stores_.size() ? static_cast<Store<T>*>(stores_[k].get()) : nullptr;
  }
  template <class T>
  const Store<T>* find_store() const {
    const auto k = type_key<T>();
    return k < stores_.size() ? static_cast<const Store<T>*>(stores_[k].get()) : nullptr;
  }
  StoreBase* store_by_key(TypeKey k) const {
    return k < stores_.size() ? stores_[k].get() : nullptr;
  }

  // --- resources
  template <class T>
  T& insert_resource(T value) {
    return resources_.insert(std::move(value));
  }
  // Inserts T's default unless present.
  template <class T>
  T& init_resource() {
    return resources_.get_or_emplace<T>();
  }
  template <class T>
  T* get_resource() {
    return resources_.get<T>();
  }
  template <class T>
  const T* get_resource() const {
    return resources_.get<T>();
  }
  // A missing resource is a programming fault.
  template <class T>
  T& resource() {
    T* r = resources_.get<T>();
    if (!r) fatal(fmt::format("resource does not exist: {}", type_name<T>()));
    return *r;
  }
  template <class T>
  bool contains_resource() const {
    return resources_.contains<T>();
  }
  template <class T>
  std::optional<T> remove_resource() {
    return resources_.remove<T>();
  }

  // --- hierarchy (children keep their insertion order)
  void set_parent(Entity child, Entity parent);
  void remove_parent(Entity child);
  std::optional<Entity> parent(Entity e) const;
  const std::vector<Entity>& children(Entity e) const;
  // Every descendant of e, depth first, children in order.
  std::vector<Entity> descendants(Entity e) const;

  // --- change ticks
  Tick change_tick() const { return tick_; }
  Tick increment_change_tick() { return ++tick_; }

  // --- schedules (owned here so systems can run them)
  bool has_schedule(std::string_view label) const;
  Schedule& schedule(std::string_view label);  // created when missing
  // Runs a schedule; a missing or already running schedule is a programming fault.
  void run_schedule(std::string_view label);
  // Runs a schedule when it exists; false when it does not.
  bool try_run_schedule(std::string_view label);
  // Takes a schedule out while it runs (so systems inside may run others); put it back after.
  std::unique_ptr<Schedule> take_schedule(std::string_view label);
  void return_schedule(std::string_view label, std::unique_ptr<Schedule> s);

  // --- commands
  void apply(Commands& commands);

  // --- observers and one-shot systems: declared here, defined in system.hpp
  template <class E, class F>
  void add_observer(std::string name, F&& f);
  template <class E>
  void trigger(const E& event);
  template <class F>
  SystemId register_system(std::string name, F&& f);
  template <class In, class F>
  SystemId register_system_with(std::string name, F&& f);
  bool remove_system(SystemId id);
  // Runs a registered one-shot system now; an unknown or removed id is an error.
  bool run_system(SystemId id);
  template <class In>
  bool run_system_with(SystemId id, In input);

  // Typed event queues; declared in events.hpp.
  template <class E>
  bool send_event(E event);

 private:
  friend struct WorldAccess;
  struct Slot {
    std::uint32_t generation = 0;
    bool alive = false;
    std::uint64_t spawned = 0;
  };
  bool run_one_shot(SystemId id, const void* input);

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::size_t live_count_ = 0;
  std::uint64_t spawns_ = 0;
  std::uint64_t despawns_ = 0;
  std::vector<std::unique_ptr<StoreBase>> stores_;
  TypeMap resources_;
  Tick tick_ = 1;
  std::unordered_map<std::string, std::unique_ptr<Schedule>> schedules_;
  std::unordered_map<TypeKey, std::vector<std::unique_ptr<ObserverEntry>>> observers_;
  struct OneShotSlot {
    std::uint32_t generation = 1;
    std::unique_ptr<OneShotEntry> entry;
  };
  std::vector<OneShotSlot> one_shots_;
};

}  // namespace framework
