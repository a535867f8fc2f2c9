#include "framework/world.hpp"

#include <algorithm>

#include "framework/schedule.hpp"
#include "framework/system.hpp"

namespace framework {

World::World() = default;
World::~World() = default;

Entity World::spawn() {
  std::uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(Slot{});
  }
  Slot& s = slots_[index];
  // Generations start at 1 and skip 0 when they wrap, so 0 never names a live entity.
  s.generation = s.generation + 1 == 0 ? 1 : s.generation + 1;
  s.alive = true;
  s.spawned = ++spawns_;
  ++live_count_;
  return Entity{index, s.generation};
}

bool World::despawn(Entity e) {
  if (!alive(e)) return false;
  remove_parent(e);
  if (const auto* ch = get<Children>(e)) {
    for (const Entity c : ch->entities)
      if (auto* s = find_store<Parent>()) s->erase(c.index);
  }
  for (auto& s : stores_)
    if (s) s->erase(e.index);
  slots_[e.index].alive = false;
  free_.push_back(e.index);
  --live_count_;
  ++despawns_;
  return true;
}

bool World::despawn_recursive(Entity e) {
  if (!alive(e)) return false;
  auto all = descendants(e);
  remove_parent(e);
  // Children first, so each despawn finds its parent already gone.
  for (auto it = all.rbegin(); it != all.rend(); ++it) despawn(*it);
  despawn(e);
  return true;
}

void World::set_parent(Entity child, Entity parent) {
  if (!alive(child) || !alive(parent) || child == parent) return;
  // Refuse links that would make a cycle. A child without children is no one's ancestor, so a
  // scene built from the top down (as deep as it likes) skips the walk up the parents.
  if (has<Children>(child))
    for (auto p = std::optional<Entity>(parent); p; p = this->parent(*p))
      if (*p == child) return;
  remove_parent(child);
  insert(child, Parent{parent});
  if (auto* ch = get_mut<Children>(parent)) {
    ch->entities.push_back(child);
  } else {
    insert(parent, Children{{child}});
  }
}

void World::remove_parent(Entity child) {
  const auto p = parent(child);
  if (!p) return;
  if (auto* ch = get_mut<Children>(*p)) {
    std::erase(ch->entities, child);
    if (ch->entities.empty()) remove<Children>(*p);
  }
  remove<Parent>(child);
}

std::optional<Entity> World::parent(Entity e) const {
  const auto* p = get<Parent>(e);
  if (!p || !alive(p->entity)) return std::nullopt;
  return p->entity;
}

const std::vector<Entity>& World::children(Entity e) const {
  static const std::vector<Entity> none;
  const auto* c = get<Children>(e);
  return c ? c->entities : none;
}

std::vector<Entity> World::descendants(Entity e) const {
  std::vector<Entity> out;
  std::vector<Entity> stack(children(e).rbegin(), children(e).rend());
  while (!stack.empty()) {
    const Entity c = stack.back();
    stack.pop_back();
    out.push_back(c);
    const auto& cc = children(c);
    stack.insert(stack.end(), cc.rbegin(), cc.rend());
  }
  return out;
}

bool World::has_schedule(std::string_view label) const {
  return schedules_.contains(std::string(label));
}

Schedule& World::schedule(std::string_view label) {
  const auto it = schedules_.find(std::string(label));
  // Changing a schedule while it runs would be lost when it is put back.
  if (it != schedules_.end() && !it->second)
    fatal(fmt::format("schedule {} cannot change while it runs", label));
  auto& slot = schedules_[std::string(label)];
  if (!slot) slot = std::make_unique<Schedule>(std::string(label));
  return *slot;
}

std::unique_ptr<Schedule> World::take_schedule(std::string_view label) {
  const auto it = schedules_.find(std::string(label));
  if (it == schedules_.end()) fatal(fmt::format("schedule does not exist: {}", label));
  if (!it->second) fatal(fmt::format("schedule is already running: {}", label));
  return std::move(it->second);
}

void World::return_schedule(std::string_view label, std::unique_ptr<Schedule> s) {
  schedules_[std::string(label)] = std::move(s);
}

void World::run_schedule(std::string_view label) {
  auto s = take_schedule(label);
  s->run(*this);
  return_schedule(label, std::move(s));
}

bool World::try_run_schedule(std::string_view label) {
  if (!has_schedule(label)) return false;
  run_schedule(label);
  return true;
}

void World::apply(Commands& commands) {
  commands.bind(this);
  commands.apply(*this);
}

bool World::remove_system(SystemId id) {
  if (id.index >= one_shots_.size()) return false;
  auto& slot = one_shots_[id.index];
  if (slot.generation != id.generation || !slot.entry) return false;
  slot.entry.reset();
  ++slot.generation;
  return true;
}

bool World::run_system(SystemId id) { return run_one_shot(id, nullptr); }

bool World::run_one_shot(SystemId id, const void* input) {
  if (id.index >= one_shots_.size()) return false;
  auto& slot = one_shots_[id.index];
  if (slot.generation != id.generation || !slot.entry) return false;
  // A one-shot system that runs itself again would alias its own state.
  if (slot.entry->running)
    fatal(fmt::format("one-shot system {} runs itself", slot.entry->state.name));
  OneShotEntry* entry = slot.entry.get();
  entry->running = true;
  run_system_body(*this, entry->state, [&](Sys& sys) { entry->fn(sys, input); });
  entry->running = false;
  return true;
}

}  // namespace framework
