// Transform and visibility propagation as the hierarchy changes between frames: each frame's
// results must follow the latest local transforms, visibility and links, whatever the last
// frame computed.

#include "framework/hierarchy.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace framework;

namespace {

void frame(World& w) {
  w.increment_change_tick();
  propagate_transforms(w);
  propagate_visibility(w);
}

Vec3 global_at(const World& w, Entity e) { return w.get<GlobalTransform>(e)->value.translation; }

void expect_at(const World& w, Entity e, Vec3 at) {
  const Vec3 g = global_at(w, e);
  EXPECT_FLOAT_EQ(g.x, at.x) << e.debug();
  EXPECT_FLOAT_EQ(g.y, at.y) << e.debug();
  EXPECT_FLOAT_EQ(g.z, at.z) << e.debug();
}

// A chain root (1,0,0) -> middle (0,2,0) -> leaf (0,0,3), and a second root at (10,0,0).
struct Scene {
  World w;
  Entity root = w.spawn_with(Transform::from_xyz(1, 0, 0), Visibility::Inherited);
  Entity middle = w.spawn_with(Transform::from_xyz(0, 2, 0), Visibility::Inherited);
  Entity leaf = w.spawn_with(Transform::from_xyz(0, 0, 3), Visibility::Inherited);
  Entity other = w.spawn_with(Transform::from_xyz(10, 0, 0), Visibility::Visible);
  Scene() {
    w.set_parent(middle, root);
    w.set_parent(leaf, middle);
    frame(w);
  }
};

TEST(Hierarchy, GlobalsFollowTheLatestLinksAndLocals) {
  struct Case {
    const char* name;
    void (*change)(Scene&);
    Vec3 middle, leaf;
  };
  const Case cases[] = {
      {"nothing changed", [](Scene&) {}, {1, 2, 0}, {1, 2, 3}},
      {"a child moved under a parent that did not",
       [](Scene& s) {
         s.w.get_mut<Transform>(s.leaf)->translation = {0, 0, 4};
       },
       {1, 2, 0},
       {1, 2, 4}},
      {"the root moved under children that did not",
       [](Scene& s) {
         s.w.get_mut<Transform>(s.root)->translation = {5, 0, 0};
       },
       {5, 2, 0},
       {5, 2, 3}},
      {"the middle moved to another parent",
       [](Scene& s) { s.w.set_parent(s.middle, s.other); },
       {10, 2, 0},
       {10, 2, 3}},
      {"the middle lost its parent",
       [](Scene& s) { s.w.remove_parent(s.middle); },
       {0, 2, 0},
       {0, 2, 3}},
      {"the root was despawned", [](Scene& s) { s.w.despawn(s.root); }, {0, 2, 0}, {0, 2, 3}},
      {"the middle lost its transform and passes its parent's on",
       [](Scene& s) { s.w.remove<Transform>(s.middle); },
       {1, 2, 0},  // its global is no longer written
       {1, 0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    c.change(s);
    frame(s.w);
    expect_at(s.w, s.middle, c.middle);
    expect_at(s.w, s.leaf, c.leaf);
    expect_at(s.w, s.other, {10, 0, 0});
    // A second frame with no change in between gives the same.
    frame(s.w);
    expect_at(s.w, s.leaf, c.leaf);
  }
}

TEST(Hierarchy, NewEntitiesAndReusedSlotsGetTheirResults) {
  Scene s;
  s.w.despawn_recursive(s.root);
  // The freed slots are handed out again: the new entities must not inherit the old results.
  const Entity top = s.w.spawn_with(Transform::from_xyz(0, 7, 0), Visibility::Hidden);
  const Entity below = s.w.spawn_with(Transform::from_xyz(1, 0, 0), Visibility::Inherited);
  const Entity bare = s.w.spawn_with(Visibility::Inherited);
  s.w.set_parent(below, top);
  s.w.set_parent(bare, below);
  const Tick tick = s.w.change_tick() + 1;
  frame(s.w);
  expect_at(s.w, below, {1, 7, 0});
  EXPECT_FALSE(s.w.has<GlobalTransform>(bare));  // only entities with a transform get one
  const auto* globals = s.w.find_store<GlobalTransform>();
  EXPECT_EQ(globals->added_tick(below.index), tick);
  for (const Entity e : {top, below, bare}) EXPECT_FALSE(s.w.get<InheritedVisibility>(e)->visible);
}

TEST(Hierarchy, ChangeTicksOfTheResults) {
  Scene s;
  const auto* globals = s.w.find_store<GlobalTransform>();
  const auto* inherited = s.w.find_store<InheritedVisibility>();
  const Tick first = globals->added_tick(s.leaf.index);
  s.w.get_mut<Transform>(s.root)->translation = {2, 0, 0};
  frame(s.w);
  // A global kept up to date is not marked changed; inherited visibility is, every frame.
  expect_at(s.w, s.leaf, {2, 2, 3});
  EXPECT_EQ(globals->changed_tick(s.leaf.index), first);
  EXPECT_EQ(globals->added_tick(s.leaf.index), first);
  EXPECT_EQ(inherited->changed_tick(s.leaf.index), s.w.change_tick());
  EXPECT_EQ(inherited->added_tick(s.leaf.index), first);
}

TEST(Hierarchy, VisibilityFollowsTheNearestSetting) {
  struct Case {
    Visibility root, middle, leaf;
    bool middle_shown, leaf_shown;
  };
  using V = Visibility;
  const Case cases[] = {
      {V::Inherited, V::Inherited, V::Inherited, true, true},
      {V::Hidden, V::Inherited, V::Inherited, false, false},
      {V::Hidden, V::Visible, V::Inherited, true, true},
      {V::Visible, V::Hidden, V::Inherited, false, false},
      {V::Inherited, V::Hidden, V::Visible, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.root) << static_cast<int>(c.middle)
                                    << static_cast<int>(c.leaf));
    Scene s;
    // Set after a first frame, so each must reach the results of the next.
    *s.w.get_mut<Visibility>(s.root) = c.root;
    *s.w.get_mut<Visibility>(s.middle) = c.middle;
    *s.w.get_mut<Visibility>(s.leaf) = c.leaf;
    frame(s.w);
    EXPECT_EQ(s.w.get<InheritedVisibility>(s.middle)->visible, c.middle_shown);
    EXPECT_EQ(s.w.get<InheritedVisibility>(s.leaf)->visible, c.leaf_shown);
    EXPECT_TRUE(s.w.get<InheritedVisibility>(s.other)->visible);
  }
  // A child moved under a hidden parent hides; an entity without visibility passes it through.
  Scene s;
  *s.w.get_mut<Visibility>(s.other) = Visibility::Hidden;
  s.w.remove<Visibility>(s.middle);
  frame(s.w);
  EXPECT_TRUE(s.w.get<InheritedVisibility>(s.leaf)->visible);
  s.w.set_parent(s.middle, s.other);
  frame(s.w);
  EXPECT_FALSE(s.w.get<InheritedVisibility>(s.leaf)->visible);
}

}  // namespace
