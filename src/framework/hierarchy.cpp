#include "framework/hierarchy.hpp"

#include <vector>

#include "framework/query.hpp"

namespace framework {

namespace {

// The walks find each store once and read it by index: per entity they then pay for its own
// entries only, not for the world's look-ups of the store and the entity's generation. The
// world keeps Parent and Children consistent, so a child listed is alive.
template <class F>
void visit_roots(const World& world, const Store<Parent>* parents, F&& f) {
  const std::uint32_t n = world.slot_count();
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto e = world.entity_at(i);
    if (!e) continue;
    const Parent* p = parents ? parents->get(i) : nullptr;
    if (!p || !world.alive(p->entity)) f(*e);
  }
}

const std::vector<Entity>* children_of(const Store<Children>* children, Entity e) {
  const Children* c = children ? children->get(e.index) : nullptr;
  return c ? &c->entities : nullptr;
}

}  // namespace

void propagate_transforms(World& world) {
  const auto* transforms = world.find_store<Transform>();
  if (!transforms || transforms->size() == 0) return;
  auto& globals = world.store<GlobalTransform>();
  const auto* children = world.find_store<Children>();
  const Tick tick = world.change_tick();
  std::vector<std::pair<Entity, GlobalTransform>> stack;
  visit_roots(world, world.find_store<Parent>(), [&](Entity root) {
    stack.clear();
    stack.push_back({root, GlobalTransform{}});
    while (!stack.empty()) {
      auto [e, parent_global] = stack.back();
      stack.pop_back();
      GlobalTransform g = parent_global;
      if (const auto* t = transforms->get(e.index)) {
        g = parent_global.mul(*t);
        // Kept up to date without marking it changed; only a new one counts as added.
        if (auto* known = globals.get(e.index)) {
          *known = g;
        } else {
          globals.insert(e.index, g, tick);
        }
      }
      if (const auto* ch = children_of(children, e))
        for (auto it = ch->rbegin(); it != ch->rend(); ++it) stack.push_back({*it, g});
    }
  });
}

void propagate_visibility(World& world) {
  const auto* visibility = world.find_store<Visibility>();
  if (!visibility) return;
  auto& inherited = world.store<InheritedVisibility>();
  const auto* children = world.find_store<Children>();
  const Tick tick = world.change_tick();
  std::vector<std::pair<Entity, bool>> stack;
  visit_roots(world, world.find_store<Parent>(), [&](Entity root) {
    stack.clear();
    stack.push_back({root, true});
    while (!stack.empty()) {
      auto [e, parent_visible] = stack.back();
      stack.pop_back();
      bool visible = parent_visible;
      if (const auto* v = visibility->get(e.index)) {
        visible = *v == Visibility::Visible  ? true
                  : *v == Visibility::Hidden ? false
                                             : parent_visible;
        inherited.insert(e.index, InheritedVisibility{visible}, tick);
      }
      if (const auto* ch = children_of(children, e))
        for (const Entity c : *ch) stack.push_back({c, visible});
    }
  });
}

}  // namespace framework
