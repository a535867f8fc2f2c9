#pragma once
// Systems: functions run on the world with their own local state, change-tick window, event
// cursors and command queue. Observers and one-shot systems are systems too.

#include <functional>
#include <string>
#include <utility>

#include "framework/commands.hpp"
#include "framework/events.hpp"
#include "framework/query.hpp"
#include "framework/world.hpp"

namespace framework {

// What a system keeps between runs.
struct SystemState {
  std::string name;
  Tick last_run = 0;
  TypeMap locals{};
  Commands commands{};
};

// The view a running system has of the world.
class Sys {
 public:
  Sys(World& world, SystemState& state, Tick this_run)
      : world_(world), state_(state), this_run_(this_run) {
    state_.commands.bind(&world);
  }
  World& world() { return world_; }
  Commands& commands() { return state_.commands; }
  const std::string& name() const { return state_.name; }
  Tick last_run() const { return state_.last_run; }
  Tick this_run() const { return this_run_; }

  // Per-system local state, default-constructed on first use.
  template <class T>
  T& local() {
    return state_.locals.get_or_emplace<T>();
  }
  template <class... Ts>
  Query<Ts...> query() {
    return Query<Ts...>(world_, state_.last_run, this_run_);
  }
  template <class T>
  T& resource() {
    return world_.resource<T>();
  }
  template <class T>
  T* get_resource() {
    return world_.get_resource<T>();
  }
  // Visits the events of type E this system has not seen yet.
  template <class E, class F>
  std::size_t read_events(F&& f) {
    auto* events = world_.get_resource<Events<E>>();
    auto& cursor = local<EventCursor<E>>();
    if (!events) return 0;
    return events->read(cursor.next, std::forward<F>(f));
  }
  template <class E>
  bool send_event(E e) {
    return world_.send_event(std::move(e));
  }

 private:
  World& world_;
  SystemState& state_;
  Tick this_run_;
};

using SystemFn = std::function<void(Sys&)>;

// Runs one system body with its state, then applies its commands.
template <class F>
void run_system_body(World& world, SystemState& state, F&& body) {
  // Writes made after this run (by later systems, commands or outside code) carry a newer tick.
  const Tick this_run = world.change_tick();
  world.increment_change_tick();
  Sys sys(world, state, this_run);
  body(sys);
  state.last_run = this_run;
  if (!state.commands.empty()) {
    world.increment_change_tick();
    state.commands.apply(world);
  }
}

struct ObserverEntry {
  SystemState state;
  std::function<void(Sys&, const void*)> fn;
};

struct OneShotEntry {
  SystemState state;
  std::function<void(Sys&, const void*)> fn;  // input is null for systems without one
  bool running = false;
};

template <class E, class F>
void World::add_observer(std::string name, F&& f) {
  auto entry = std::make_unique<ObserverEntry>();
  entry->state.name = std::move(name);
  entry->fn = [g = std::forward<F>(f)](Sys& sys, const void* e) mutable {
    g(sys, *static_cast<const E*>(e));
  };
  observers_[type_key<E>()].push_back(std::move(entry));
}

// Observers run at once, in the order they were added; each one's commands apply after it.
template <class E>
void World::trigger(const E& event) {
  const TypeKey key = type_key<E>();
  if (!observers_.contains(key)) return;
  // Index loop with fresh lookups: an observer may add observers while running.
  for (std::size_t i = 0; i < observers_[key].size(); ++i) {
    ObserverEntry* o = observers_[key][i].get();
    run_system_body(*this, o->state, [&](Sys& sys) { o->fn(sys, &event); });
  }
}

template <class F>
SystemId World::register_system(std::string name, F&& f) {
  auto entry = std::make_unique<OneShotEntry>();
  entry->state.name = std::move(name);
  entry->fn = [g = std::forward<F>(f)](Sys& sys, const void*) mutable { g(sys); };
  for (std::uint32_t i = 0; i < one_shots_.size(); ++i) {
    if (!one_shots_[i].entry) {
      one_shots_[i].entry = std::move(entry);
      return SystemId{i, one_shots_[i].generation};
    }
  }
  one_shots_.push_back(OneShotSlot{1, std::move(entry)});
  return SystemId{static_cast<std::uint32_t>(one_shots_.size() - 1), 1};
}

template <class In, class F>
SystemId World::register_system_with(std::string name, F&& f) {
  const SystemId id = register_system(std::move(name), [](Sys&) {});
  one_shots_[id.index].entry->fn = [g = std::forward<F>(f)](Sys& sys, const void* in) mutable {
    g(sys, std::move(*static_cast<In*>(const_cast<void*>(in))));
  };
  return id;
}

template <class In>
bool World::run_system_with(SystemId id, In input) {
  return run_one_shot(id, &input);
}

}  // namespace framework
