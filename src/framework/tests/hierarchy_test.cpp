// Transform and visibility propagation as the hierarchy changes between frames: each frame's
// results must follow the latest local transforms, visibility and links, whatever the last
// frame computed.

#include "framework/hierarchy.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "framework/commands.hpp"
#include "framework/query.hpp"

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

// Frames after a steady one keep the last walk unless something it read changed. Two worlds
// share one history: `kept` propagates every frame, as a running world does, and `fresh` is made
// to walk anew for the frame after the change (values added and removed move what every kept walk
// read). Their results must agree in every value and tick, and with the links and locals.
struct Tree {
  Entity root, hidden, middle, leaf, bare, loose;
  explicit Tree(World& w)
      : root(w.spawn_with(Transform::from_xyz(1, 0, 0), Visibility::Inherited)),
        hidden(w.spawn_with(Transform::from_xyz(0, 5, 0), Visibility::Hidden)),
        middle(w.spawn_with(Transform::from_xyz(0, 2, 0), Visibility::Inherited)),
        leaf(w.spawn_with(Transform::from_xyz(0, 0, 3), Visibility::Inherited)),
        bare(w.spawn()),
        loose(w.spawn_with(Transform::from_xyz(0, 0, 7), Visibility::Visible)) {
    w.set_parent(middle, root);
    w.set_parent(bare, middle);  // neither transform nor visibility: passes both on
    w.set_parent(leaf, bare);
  }
};

// The results from the links and locals alone, parent by parent.
GlobalTransform expected_global(const World& w, Entity e) {
  const auto p = w.parent(e);
  const GlobalTransform above = p ? expected_global(w, *p) : GlobalTransform{};
  const Transform* t = w.get<Transform>(e);
  return t ? above.mul(*t) : above;
}
bool expected_visible(const World& w, Entity e) {
  if (const auto* v = w.get<Visibility>(e); v && *v != Visibility::Inherited)
    return *v == Visibility::Visible;
  const auto p = w.parent(e);
  return !p || expected_visible(w, *p);
}

bool same(const Transform& x, const Transform& y) {
  return x.translation.x == y.translation.x && x.translation.y == y.translation.y &&
         x.translation.z == y.translation.z && x.rotation.x == y.rotation.x &&
         x.rotation.y == y.rotation.y && x.rotation.z == y.rotation.z &&
         x.rotation.w == y.rotation.w && x.scale.x == y.scale.x && x.scale.y == y.scale.y &&
         x.scale.z == y.scale.z;
}

void expect_same_results(const World& kept, const World& fresh) {
  const auto* kg = kept.find_store<GlobalTransform>();
  const auto* fg = fresh.find_store<GlobalTransform>();
  const auto* kv = kept.find_store<InheritedVisibility>();
  const auto* fv = fresh.find_store<InheritedVisibility>();
  ASSERT_TRUE(kg && fg && kv && fv);
  for (std::uint32_t i = 0; i < kept.slot_count(); ++i) {
    SCOPED_TRACE(testing::Message() << "entity " << i);
    const GlobalTransform* a = kg->get(i);
    const GlobalTransform* b = fg->get(i);
    ASSERT_EQ(a != nullptr, b != nullptr);
    if (a) {
      EXPECT_TRUE(same(a->value, b->value));
      EXPECT_EQ(kg->added_tick(i), fg->added_tick(i));
      EXPECT_EQ(kg->changed_tick(i), fg->changed_tick(i));
    }
    const InheritedVisibility* v = kv->get(i);
    const InheritedVisibility* u = fv->get(i);
    ASSERT_EQ(v != nullptr, u != nullptr);
    if (v) {
      EXPECT_EQ(v->visible, u->visible);
      EXPECT_EQ(kv->added_tick(i), fv->added_tick(i));
      EXPECT_EQ(kv->changed_tick(i), fv->changed_tick(i));
    }
    const auto e = kept.entity_at(i);
    if (!e) continue;
    if (kept.has<Transform>(*e)) {
      EXPECT_TRUE(a && same(a->value, expected_global(kept, *e).value));
    }
    if (kept.has<Visibility>(*e)) {
      EXPECT_TRUE(v && v->visible == expected_visible(kept, *e));
    }
  }
}

TEST(Hierarchy, AKeptWalkGivesWhatAFreshWalkGives) {
  using Change = void (*)(World&, const Tree&);
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {
      {"nothing changed", [](World&, const Tree&) {}},
      {"a transform moved", [](World& w, const Tree& t) {
         w.get_mut<Transform>(t.root)->translation.x = 4;
       }},
      {"spawned under a hidden parent",
       [](World& w, const Tree& t) {
         w.set_parent(w.spawn_with(Transform::from_xyz(1, 1, 1), Visibility::Inherited), t.hidden);
       }},
      {"spawned by commands under the leaf",
       [](World& w, const Tree& t) {
         Commands cmd(&w);
         cmd.spawn(Transform::from_xyz(0, 1, 0), Visibility::Inherited).set_parent(t.leaf);
         w.apply(cmd);
       }},
      {"reparented", [](World& w, const Tree& t) { w.set_parent(t.middle, t.hidden); }},
      {"reparented by commands",
       [](World& w, const Tree& t) {
         Commands cmd(&w);
         cmd.entity(t.loose).set_parent(t.leaf);
         w.apply(cmd);
       }},
      {"lost its parent", [](World& w, const Tree& t) { w.remove_parent(t.middle); }},
      {"the middle despawned", [](World& w, const Tree& t) { w.despawn(t.middle); }},
      {"an entity between two despawned", [](World& w, const Tree& t) { w.despawn(t.bare); }},
      {"a parent given by its component alone despawned",
       [](World& w, const Tree& t) {
         const Entity p = w.spawn();
         w.insert(t.loose, Parent{p});  // unlinked: below no one's children, so not walked
         frame(w);
         w.despawn(p);
         w.get_mut<Transform>(t.loose)->translation.z = 8;
       }},
      {"the root despawned with all below",
       [](World& w, const Tree& t) { w.despawn_recursive(t.root); }},
      {"despawned by commands",
       [](World& w, const Tree& t) {
         Commands cmd(&w);
         cmd.despawn(t.middle);
         w.apply(cmd);
       }},
      {"a visibility written", [](World& w, const Tree& t) {
         *w.get_mut<Visibility>(t.middle) = Visibility::Hidden;
       }},
      {"a visibility inserted over another",
       [](World& w, const Tree& t) { w.insert(t.hidden, Visibility::Visible); }},
      {"a visibility written by a query",
       [](World& w, const Tree& t) {
         std::get<0>(*Query<Visibility>(w, 0, w.change_tick()).get(t.root)) = Visibility::Hidden;
       }},
      {"a visibility inserted by commands",
       [](World& w, const Tree& t) {
         Commands cmd(&w);
         cmd.insert(t.bare, Visibility::Hidden);
         w.apply(cmd);
       }},
      {"a visibility removed", [](World& w, const Tree& t) { w.remove<Visibility>(t.middle); }},
      {"an inherited visibility written",
       [](World& w, const Tree& t) { w.get_mut<InheritedVisibility>(t.leaf)->visible = false; }},
      {"an inherited visibility removed",
       [](World& w, const Tree& t) { w.remove<InheritedVisibility>(t.leaf); }},
      {"a transform inserted", [](World& w, const Tree& t) {
         w.insert(t.bare, Transform::from_xyz(0, 0, 1));
       }},
      {"a transform removed", [](World& w, const Tree& t) { w.remove<Transform>(t.middle); }},
      {"a global removed", [](World& w, const Tree& t) { w.remove<GlobalTransform>(t.leaf); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World kept, fresh;
    const Tree k(kept), f(fresh);
    frame(kept);
    frame(fresh);
    frame(kept);  // a steady frame, which keeps the walk
    frame(fresh);
    c.change(kept, k);
    c.change(fresh, f);
    fresh.despawn(fresh.spawn_with(Transform{}, Visibility::Inherited));
    frame(kept);
    frame(fresh);
    expect_same_results(kept, fresh);
    frame(kept);
    frame(fresh);
    expect_same_results(kept, fresh);
  }
}

}  // namespace
