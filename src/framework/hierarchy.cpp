#include "framework/hierarchy.hpp"

#include <vector>

#include "framework/query.hpp"

namespace framework {

namespace {

// An entity of a walk, and the place of what its parent passed down in the walk's second list,
// which holds an entry only for each entity with children.
struct Step {
  std::uint32_t index;
  std::uint32_t from;
};
constexpr std::uint32_t kRoot = ~std::uint32_t{0};

// Parents before their children, level by level from the roots (entities without a parent, or
// whose parent is gone): visit(index, inherited) gives what the entity passes down. The walk is
// one list of steps, appended to as it goes. Both lists stay from frame to frame, so a steady
// frame allocates nothing, and each store is found once and read by index. The world keeps
// Parent and Children consistent, so a child listed is alive.
template <class T, class Visit>
void walk(World& world, const T& at_root, Visit&& visit) {
  thread_local std::vector<Step> order;
  thread_local std::vector<T> passed;
  if (order.size() < world.entity_count()) order.resize(world.entity_count());
  std::size_t end = 0, passed_end = 0;
  const auto append = [&](Step s) {
    if (end == order.size()) order.resize(2 * end + 1);
    order[end++] = s;
  };
  const auto parents = StoreAccess<Parent>(world.find_store<Parent>());
  const auto children = StoreAccess<Children>(world.find_store<Children>());
  const std::uint32_t n = world.slot_count();
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!world.entity_at(i)) continue;
    const Parent* p = parents.get(i);
    if (!p || !world.alive(p->entity)) append({i, kRoot});
  }
  for (std::size_t k = 0; k < end; ++k) {
    const Step s = order[k];
    const T own = visit(s.index, s.from == kRoot ? at_root : passed[s.from]);
    const Children* ch = children.get(s.index);
    if (!ch) continue;
    if (passed_end == passed.size()) passed.resize(2 * passed_end + 1);
    const auto from = static_cast<std::uint32_t>(passed_end);
    passed[passed_end++] = own;
    for (const Entity c : ch->entities) append({c.index, from});
  }
}

}  // namespace

void propagate_transforms(World& world) {
  auto* transforms = world.find_store<Transform>();
  if (!transforms || transforms->size() == 0) return;
  auto& globals = world.store<GlobalTransform>();
  const Tick tick = world.change_tick();
  const auto locals = transforms->access();
  auto out = globals.access();
  walk(world, GlobalTransform{}, [&](std::uint32_t i, const GlobalTransform& parent) {
    const Transform* t = locals.get(i);
    if (!t) return parent;
    const GlobalTransform g = parent.mul(*t);
    // Kept up to date without marking it changed; only a new one counts as added.
    if (GlobalTransform* known = out.get(i)) {
      *known = g;
    } else {
      globals.insert(i, g, tick);
      out = globals.access();
    }
    return g;
  });
}

void propagate_visibility(World& world) {
  auto* visibility = world.find_store<Visibility>();
  if (!visibility) return;
  auto& inherited = world.store<InheritedVisibility>();
  const Tick tick = world.change_tick();
  const auto own = visibility->access();
  auto out = inherited.access();
  walk(world, InheritedVisibility{}, [&](std::uint32_t i, InheritedVisibility parent) {
    const Visibility* v = own.get(i);
    if (!v) return parent;
    const InheritedVisibility result{*v == Visibility::Visible  ? true
                                     : *v == Visibility::Hidden ? false
                                                                : parent.visible};
    // Written and marked changed every frame.
    if (InheritedVisibility* known = out.get_mut(i, tick)) {
      *known = result;
    } else {
      inherited.insert(i, result, tick);
      out = inherited.access();
    }
    return result;
  });
}

}  // namespace framework
