#pragma once
// Deferred world changes queued by a system and applied in order after it ran.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "framework/log.hpp"
#include "framework/world.hpp"

namespace framework {

class Commands;

class EntityCommands {
 public:
  EntityCommands(Commands& commands, Entity entity) : commands_(commands), entity_(entity) {}
  Entity id() const { return entity_; }
  template <class T>
  EntityCommands& insert(T value);
  template <class T>
  EntityCommands& remove();
  EntityCommands& set_parent(Entity parent);
  EntityCommands& despawn();
  EntityCommands& despawn_recursive();

 private:
  Commands& commands_;
  Entity entity_;
};

class Commands {
 public:
  explicit Commands(World* world = nullptr) : world_(world) {}
  void bind(World* world) { world_ = world; }

  // The entity exists at once (so its id can be handed out); its components arrive when the
  // queue is applied.
  EntityCommands spawn() { return EntityCommands(*this, world_->spawn()); }
  template <class... C>
  EntityCommands spawn(C... components) {
    EntityCommands ec = spawn();
    (ec.insert(std::move(components)), ...);
    return ec;
  }
  EntityCommands entity(Entity e) { return EntityCommands(*this, e); }

  template <class T>
  void insert(Entity e, T value) {
    push([e, v = std::move(value)](World& w) mutable {
      if (!w.insert(e, std::move(v)))
        logger("framework::commands")
            ->warn("insert of {} skipped: entity {} does not exist", type_name<T>(), e);
    });
  }
  template <class T>
  void remove(Entity e) {
    push([e](World& w) { w.remove<T>(e); });
  }
  void despawn(Entity e) {
    push([e](World& w) {
      if (!w.despawn(e))
        logger("framework::commands")->warn("despawn skipped: entity {} does not exist", e);
    });
  }
  void despawn_recursive(Entity e) {
    push([e](World& w) {
      if (!w.despawn_recursive(e))
        logger("framework::commands")->warn("despawn skipped: entity {} does not exist", e);
    });
  }
  void set_parent(Entity child, Entity parent) {
    push([child, parent](World& w) { w.set_parent(child, parent); });
  }
  template <class T>
  void insert_resource(T value) {
    push([v = std::move(value)](World& w) mutable { w.insert_resource(std::move(v)); });
  }
  template <class T>
  void init_resource() {
    push([](World& w) { w.init_resource<T>(); });
  }
  template <class T>
  void remove_resource() {
    push([](World& w) { w.remove_resource<T>(); });
  }
  void run_system(SystemId id) {
    push([id](World& w) {
      if (!w.run_system(id))
        logger("framework::commands")
            ->warn("one-shot system {}v{} does not exist", id.index, id.generation);
    });
  }
  template <class In>
  void run_system_with(SystemId id, In input) {
    push([id, in = std::move(input)](World& w) mutable {
      if (!w.run_system_with<In>(id, std::move(in)))
        logger("framework::commands")
            ->warn("one-shot system {}v{} does not exist", id.index, id.generation);
    });
  }
  template <class E>
  void trigger(E event) {
    push([e = std::move(event)](World& w) { w.trigger<E>(e); });
  }
  template <class E>
  void send_event(E event) {
    push([e = std::move(event)](World& w) mutable { w.send_event<E>(std::move(e)); });
  }
  // Any closure over the world.
  template <class F>
  void add(F&& f) {
    push(std::function<void(World&)>(std::forward<F>(f)));
  }

  bool empty() const { return queue_.empty(); }
  // Applies and clears the queue; commands queued while applying run too, in order.
  void apply(World& world) {
    for (std::size_t i = 0; i < queue_.size(); ++i) {
      auto f = std::move(queue_[i]);
      f(world);
    }
    queue_.clear();
  }

 private:
  void push(std::function<void(World&)> f) { queue_.push_back(std::move(f)); }
  World* world_;
  std::vector<std::function<void(World&)>> queue_;
};

template <class T>
EntityCommands& EntityCommands::insert(T value) {
  commands_.insert(entity_, std::move(value));
  return *this;
}
template <class T>
EntityCommands& EntityCommands::remove() {
  commands_.remove<T>(entity_);
  return *this;
}
inline EntityCommands& EntityCommands::set_parent(Entity parent) {
  commands_.set_parent(entity_, parent);
  return *this;
}
inline EntityCommands& EntityCommands::despawn() {
  commands_.despawn(entity_);
  return *this;
}
inline EntityCommands& EntityCommands::despawn_recursive() {
  commands_.despawn_recursive(entity_);
  return *this;
}

}  // namespace framework
