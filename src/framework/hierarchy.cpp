#include "framework/hierarchy.hpp"

#include <array>
#include <utility>
#include <vector>

namespace framework {

namespace {

constexpr std::uint32_t kRoot = ~std::uint32_t{0};

// A holder of the walk's own component (Own) and where it reads and writes: its Own, its result
// (Out), and the result it inherits, its nearest holding ancestor's (an entity without Own
// passes on what it inherits), or kRoot for the value at the roots.
struct Entry {
  std::uint32_t own;
  std::uint32_t out;
  std::uint32_t from;
};

// What an order was built from. While none of it moved, the order and its positions stand.
struct Sources {
  std::array<std::pair<const StoreBase*, std::uint64_t>, 4> stores{};
  std::uint64_t despawns = 0;
  bool operator==(const Sources&) const = default;
};

// The walk's order, kept in the world from frame to frame, so that a steady frame is one sweep
// down it and allocates nothing.
template <class Own, class Out>
struct KeptWalk {
  std::vector<Entry> entries;
  Sources built_from;
  struct Step {
    std::uint32_t index;
    std::uint32_t from;  // the entry it inherits, or kRoot
  };
  std::vector<Step> steps;
};

template <class Own, class Out>
Sources sources_of(const World& world) {
  const auto seen = [](const StoreBase* s) { return std::pair{s, s ? s->version() : 0}; };
  return {{seen(world.find_store<Parent>()), seen(world.find_store<Children>()),
           seen(world.find_store<Own>()), seen(world.find_store<Out>())},
          world.despawn_count()};
}

// Parents before their children, level by level from the roots (entities without a parent, or
// whose parent is gone). A holder of Own without a result gets one as the walk reaches it,
// added at `tick`. The world keeps Parent and Children consistent, so a child listed is alive.
template <class Own, class Out>
void rebuild(World& world, KeptWalk<Own, Out>& kept, Tick tick) {
  auto& steps = kept.steps;
  auto& entries = kept.entries;
  steps.clear();
  entries.clear();
  const auto parents = StoreAccess<Parent>(world.find_store<Parent>());
  const auto children = StoreAccess<Children>(world.find_store<Children>());
  const auto own = StoreAccess<Own>(world.find_store<Own>());
  const std::uint32_t n = world.slot_count();
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!world.entity_at(i)) continue;
    const Parent* p = parents.get(i);
    if (!p || !world.alive(p->entity)) steps.push_back({i, kRoot});
  }
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const auto s = steps[k];
    std::uint32_t passes = s.from;
    if (const auto at = own.position(s.index); at != StoreBase::kAbsent) {
      passes = static_cast<std::uint32_t>(entries.size());
      entries.push_back({at, s.index, s.from});
    }
    if (const Children* ch = children.get(s.index))
      for (const Entity c : ch->entities) steps.push_back({c.index, passes});
  }
  // Entries name their entity and the entry they inherit; now their places. An entry inherits
  // from one before it, whose place is known by then.
  auto& out = world.store<Out>();
  for (Entry& e : entries) {
    std::uint32_t at = StoreAccess<Out>(out).position(e.out);
    if (at == StoreBase::kAbsent) {
      out.insert(e.out, Out{}, tick);
      at = static_cast<std::uint32_t>(out.size() - 1);
    }
    e.out = at;
    if (e.from != kRoot) e.from = entries[e.from].out;
  }
}

// Rebuilds the order when something it was built from moved; true when it did.
template <class Own, class Out>
bool refresh(World& world, KeptWalk<Own, Out>& kept) {
  if (sources_of<Own, Out>(world) == kept.built_from) return false;
  rebuild(world, kept, world.change_tick());
  kept.built_from = sources_of<Own, Out>(world);
  return true;
}

}  // namespace

void propagate_transforms(World& world) {
  auto* transforms = world.find_store<Transform>();
  if (!transforms || transforms->size() == 0) return;
  auto& kept = world.init_resource<KeptWalk<Transform, GlobalTransform>>();
  refresh(world, kept);
  const auto locals = transforms->access();
  const auto globals = world.store<GlobalTransform>().access();
  static const GlobalTransform at_root{};
  // Kept up to date without marking it changed; only a new one counts as added.
  for (const Entry& e : kept.entries) {
    const GlobalTransform& parent = e.from == kRoot ? at_root : globals.at(e.from);
    globals.at(e.out) = parent.mul(locals.at(e.own));
  }
}

void propagate_visibility(World& world) {
  auto* visibility = world.find_store<Visibility>();
  if (!visibility) return;
  auto& kept = world.init_resource<KeptWalk<Visibility, InheritedVisibility>>();
  const bool moved = refresh(world, kept);
  const Tick tick = world.change_tick();
  const auto inherited = world.store<InheritedVisibility>().access();
  // Marked changed every frame. Unless a link or a visibility was written since (both count
  // their writes), the results are still what the last frame wrote.
  if (!moved) {
    for (const Entry& e : kept.entries) inherited.mark_changed_at(e.out, tick);
    return;
  }
  const auto own = visibility->access();
  for (const Entry& e : kept.entries) {
    const bool parent = e.from == kRoot || inherited.at(e.from).visible;
    const Visibility v = own.at(e.own);
    inherited.at(e.out) = {v == Visibility::Visible  ? true
                           : v == Visibility::Hidden ? false
                                                     : parent};
    inherited.mark_changed_at(e.out, tick);
  }
}

}  // namespace framework
