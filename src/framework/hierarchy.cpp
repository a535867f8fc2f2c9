#include "framework/hierarchy.hpp"

#include <vector>

#include "framework/query.hpp"

namespace framework {

namespace {

template <class F>
void visit_roots(World& world, F&& f) {
  const std::uint32_t n = world.slot_count();
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto e = world.entity_at(i);
    if (e && !world.parent(*e)) f(*e);
  }
}

}  // namespace

void propagate_transforms(World& world) {
  auto* transforms = world.find_store<Transform>();
  if (!transforms || transforms->size() == 0) return;
  std::vector<std::pair<Entity, GlobalTransform>> stack;
  visit_roots(world, [&](Entity root) {
    stack.clear();
    stack.push_back({root, GlobalTransform{}});
    while (!stack.empty()) {
      auto [e, parent_global] = stack.back();
      stack.pop_back();
      GlobalTransform g = parent_global;
      if (const auto* t = world.get<Transform>(e)) {
        g = parent_global.mul(*t);
        if (auto* gt = world.find_store<GlobalTransform>(); gt && gt->get(e.index)) {
          *gt->get(e.index) = g;
        } else {
          world.insert(e, g);
        }
      }
      const auto& ch = world.children(e);
      for (auto it = ch.rbegin(); it != ch.rend(); ++it) stack.push_back({*it, g});
    }
  });
}

void propagate_visibility(World& world) {
  if (!world.find_store<Visibility>()) return;
  std::vector<std::pair<Entity, bool>> stack;
  visit_roots(world, [&](Entity root) {
    stack.clear();
    stack.push_back({root, true});
    while (!stack.empty()) {
      auto [e, parent_visible] = stack.back();
      stack.pop_back();
      bool visible = parent_visible;
      if (const auto* v = world.get<Visibility>(e)) {
        visible = *v == Visibility::Visible  ? true
                  : *v == Visibility::Hidden ? false
                                             : parent_visible;
        world.insert(e, InheritedVisibility{visible});
      }
      for (const Entity c : world.children(e)) stack.push_back({c, visible});
    }
  });
}

}  // namespace framework
