#include "framework/framework.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

using namespace framework;
using namespace std::chrono_literals;

namespace {

struct Pos {
  int v = 0;
};
struct Vel {
  int v = 0;
};
struct Tag {};

enum class Phase : std::uint8_t { A, B, C };
enum class Other : std::uint8_t { X, Y };

// Frames driven by a clock the test moves.
struct FakeClock {
  Instant t{};
};

void setup_app(App& app, FakeClock& clock) {
  app.add_plugin(
      default_plugins({.primary_window = std::nullopt, .exit_when_windows_closed = false}));
  app.world().resource<WallClock>().now = [&clock] { return clock.t; };
}

}  // namespace

TEST(Entities, GenerationsDetectStaleHandles) {
  World w;
  const Entity a = w.spawn();
  EXPECT_EQ(a.generation, 1u);
  EXPECT_EQ(a.debug(), "0v1");
  w.insert(a, Pos{1});
  EXPECT_TRUE(w.despawn(a));
  EXPECT_FALSE(w.despawn(a));
  const Entity b = w.spawn();  // reuses the slot with a new generation
  EXPECT_EQ(b.index, a.index);
  EXPECT_EQ(b.generation, 2u);
  EXPECT_FALSE(w.alive(a));
  EXPECT_EQ(w.get<Pos>(a), nullptr);
  EXPECT_EQ(w.get<Pos>(b), nullptr) << "components of the old occupant must be gone";
  EXPECT_EQ(w.insert(a, Pos{5}), nullptr) << "a stale handle must not reach the new entity";
  EXPECT_FALSE(w.has<Pos>(b));
  EXPECT_FALSE(w.alive(Entity{}));
}

TEST(Entities, SpawnOrderFollowsSpawnsNotReusedIndices) {
  World w;
  const Entity a = w.spawn(), b = w.spawn(), c = w.spawn();
  w.despawn(b);
  w.despawn(a);
  const Entity d = w.spawn(), e = w.spawn();  // reuse the freed indices, below c's
  ASSERT_LT(e.index, c.index);
  EXPECT_LT(w.spawn_order(c), w.spawn_order(d));
  EXPECT_LT(w.spawn_order(d), w.spawn_order(e));
  EXPECT_EQ(w.spawn_order(a), 0u) << "a dead entity has no rank";
}

TEST(Entities, HierarchyOrderAndRecursiveDespawn) {
  World w;
  const Entity root = w.spawn();
  const Entity c1 = w.spawn(), c2 = w.spawn(), c3 = w.spawn(), g = w.spawn(), other = w.spawn();
  for (Entity c : {c1, c2, c3}) w.set_parent(c, root);
  w.set_parent(g, c2);
  EXPECT_EQ(w.children(root), (std::vector<Entity>{c1, c2, c3}));
  w.set_parent(root, g);  // would be a cycle: refused
  EXPECT_FALSE(w.parent(root));
  w.set_parent(c1, other);  // moving keeps the rest in order
  EXPECT_EQ(w.children(root), (std::vector<Entity>{c2, c3}));
  EXPECT_EQ(w.descendants(root), (std::vector<Entity>{c2, g, c3}));
  EXPECT_TRUE(w.despawn_recursive(root));
  for (Entity e : {root, c2, c3, g}) EXPECT_FALSE(w.alive(e));
  EXPECT_TRUE(w.alive(c1));
  EXPECT_TRUE(w.alive(other));
  EXPECT_EQ(w.children(other), (std::vector<Entity>{c1}));
  // A plain despawn orphans the children.
  const Entity p = w.spawn(), k = w.spawn();
  w.set_parent(k, p);
  w.despawn(p);
  EXPECT_TRUE(w.alive(k));
  EXPECT_FALSE(w.parent(k));
}

TEST(Entities, TransformsAndVisibilityPropagate) {
  World w;
  const Entity p = w.spawn_with(Transform::from_xyz(1, 0, 0), Visibility::Hidden);
  const Entity c = w.spawn_with(Transform::from_xyz(0, 2, 0), Visibility::Inherited);
  const Entity v = w.spawn_with(Transform::from_xyz(0, 0, 3), Visibility::Visible);
  w.set_parent(c, p);
  w.set_parent(v, c);
  w.get_mut<Transform>(p)->rotation = Quat::from_axis_angle({0, 0, 1}, 3.14159265f / 2);
  propagate_transforms(w);
  propagate_visibility(w);
  const auto& gc = w.get<GlobalTransform>(c)->value.translation;
  EXPECT_NEAR(gc.x, -1.0f, 1e-5);  // (0,2,0) turned a quarter about z, then moved by (1,0,0)
  EXPECT_NEAR(gc.y, 0.0f, 1e-5);
  EXPECT_NEAR(w.get<GlobalTransform>(v)->value.translation.z, 3.0f, 1e-5);
  EXPECT_FALSE(w.get<InheritedVisibility>(c)->visible);
  EXPECT_TRUE(w.get<InheritedVisibility>(v)->visible);
}

TEST(Queries, FiltersOptionalAndStableOrder) {
  World w;
  std::vector<Entity> es;
  for (int i = 0; i < 6; ++i) es.push_back(w.spawn());
  // Insert out of index order; iteration still follows entity index.
  for (int i : {4, 1, 5, 0, 2}) w.insert(es[i], Pos{i});
  for (int i : {5, 1, 2}) w.insert(es[i], Vel{10 * i});
  w.insert(es[2], Tag{});
  w.remove<Pos>(es[0]);
  std::vector<int> seen;
  Query<const Pos, Opt<const Vel>>(w, 0, 1).without<Tag>().each(
      [&](Entity, const Pos& p, const Vel* v) { seen.push_back(p.v * 100 + (v ? v->v : -1)); });
  EXPECT_EQ(seen, (std::vector<int>{110, 399, 550}));
  Query<Pos> q(w, 0, 1);
  q.with<Vel>().with<Tag>();
  EXPECT_EQ(q.single(), es[2]);
  EXPECT_EQ((Query<const Pos, const Vel>(w, 0, 1).count()), 3u);
  EXPECT_EQ((Query<const Pos>(w, 0, 1).with<Tag>().without<Tag>().count()), 0u);
  EXPECT_EQ((Query<const Tag, const Vel, const Pos>(w, 0, 1).get(es[3])), std::nullopt);
}

TEST(Queries, AddedAndChangedSinceTheSystemLastRan) {
  App app;
  World& w = app.world();
  const Entity a = w.spawn_with(Pos{1});
  const Entity b = w.spawn_with(Pos{2});
  std::vector<std::vector<int>> added, changed;
  app.add_systems(
      kUpdate, system("watch", [&](Sys& s) {
        std::vector<int> ad, ch;
        s.query<const Pos>().added<Pos>().each([&](Entity, const Pos& p) { ad.push_back(p.v); });
        s.query<const Pos>().changed<Pos>().each([&](Entity, const Pos& p) { ch.push_back(p.v); });
        added.push_back(ad);
        changed.push_back(ch);
      }));
  app.update();
  w.get_mut<Pos>(b)->v = 20;
  app.update();
  w.insert(a, Vel{});  // another component: Pos unchanged
  const Entity c = w.spawn_with(Pos{3});
  app.update();
  app.update();
  (void)c;
  EXPECT_EQ(added, (std::vector<std::vector<int>>{{1, 2}, {}, {3}, {}}));
  EXPECT_EQ(changed, (std::vector<std::vector<int>>{{1, 2}, {20}, {3}, {}}));
}

// A write look-up marks exactly what get followed by mark_changed marks, also after an erase
// has moved the last entry into the gap, and finds nothing where nothing is stored.
TEST(Storage, WriteLookUpMarksAsGetThenMarkChanged) {
  Store<Pos> a, b;
  for (Store<Pos>* s : {&a, &b}) {
    for (std::uint32_t i : {3u, 0u, 5u, 1u}) s->insert(i, Pos{static_cast<int>(i)}, 1);
    s->erase(0);  // 1 moves into the freed place
  }
  const struct {
    std::uint32_t index;
    Tick tick;
  } cases[] = {{1, 7}, {5, 8}, {0, 9}, {2, 9}, {6, 9}, {1000, 9}, {3, 10}};
  for (const auto& c : cases) {
    Pos* got = b.get_mut(c.index, c.tick);
    Pos* want = a.get(c.index);
    a.mark_changed(c.index, c.tick);
    ASSERT_EQ(got == nullptr, want == nullptr) << c.index;
    if (got) {
      EXPECT_EQ(got->v, static_cast<int>(c.index));
    }
    EXPECT_EQ(b.index_bound(), a.index_bound()) << c.index;
    for (std::uint32_t i = 0; i < 8; ++i) {
      EXPECT_EQ(b.changed_tick(i), a.changed_tick(i)) << c.index << " " << i;
      EXPECT_EQ(b.added_tick(i), a.added_tick(i)) << c.index << " " << i;
    }
  }
  EXPECT_EQ(b.changed_tick(1), 7u);
  EXPECT_EQ(b.changed_tick(3), 10u);
}

// Stored in index order, then out of it (an erasure moves the last value into the gap, a later
// index stored before an earlier one): the walk meets every holder once, in index order.
TEST(Storage, IndexWalkVisitsHoldersInIndexOrder) {
  const struct {
    std::vector<std::uint32_t> stored, erased;
  } cases[] = {{{0, 2, 5, 9}, {}}, {{1, 4, 6, 8}, {4}}, {{7, 3, 0, 12}, {}}, {{2, 5, 9}, {2, 9}}};
  for (const auto& c : cases) {
    Store<Pos> s;
    for (std::uint32_t i : c.stored) s.insert(i, Pos{static_cast<int>(i)}, 1);
    for (std::uint32_t i : c.erased) s.erase(i);
    std::vector<std::uint32_t> want;
    for (std::uint32_t i = 0; i < s.index_bound(); ++i)
      if (s.contains(i)) want.push_back(i);
    std::vector<std::uint32_t> got;
    s.each_index([&](std::uint32_t i) { got.push_back(i); });
    EXPECT_EQ(got, want);
  }
}

// An access taken once finds and marks the same entries as the store's own look-ups; one of no
// store finds nothing.
TEST(Storage, AccessLooksUpAsTheStore) {
  Store<Pos> a, b;
  for (Store<Pos>* s : {&a, &b}) {
    for (std::uint32_t i : {3u, 0u, 5u, 1u}) s->insert(i, Pos{static_cast<int>(i)}, 1);
    s->erase(0);
  }
  const auto at = b.access();
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(at.get(i), b.get(i)) << i;
    Pos* got = at.get_mut(i, 2 + i);
    Pos* want = a.get_mut(i, 2 + i);
    EXPECT_EQ(got, b.get(i)) << i;
    EXPECT_EQ(got == nullptr, want == nullptr) << i;
    if (i % 2) {
      at.mark_changed(i, 20 + i);
      a.mark_changed(i, 20 + i);
    }
  }
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(b.changed_tick(i), a.changed_tick(i)) << i;
  const auto none = framework::StoreAccess<Pos>(static_cast<Store<Pos>*>(nullptr));
  EXPECT_EQ(none.get(1), nullptr);
  EXPECT_EQ(none.get_mut(1, 3), nullptr);
}

TEST(Commands, AppliedInOrderAfterEachSystem) {
  App app;
  World& w = app.world();
  std::vector<std::string> log;
  Entity spawned;
  app.add_systems(kUpdate, system("first", [&](Sys& s) {
                    auto ec = s.commands().spawn(Pos{7});
                    spawned = ec.id();
                    s.commands().add([&](World&) { log.push_back("closure"); });
                    s.commands().insert(spawned, Vel{1});
                    s.commands().remove<Vel>(spawned);
                    s.commands().insert_resource(Pos{42});
                    log.push_back(s.world().has<Pos>(spawned) ? "early" : "deferred");
                  }));
  app.add_systems(kUpdate, system("second", [&](Sys& s) {
                    log.push_back(s.world().has<Pos>(spawned) ? "applied" : "missing");
                    log.push_back(s.world().has<Vel>(spawned) ? "vel" : "no vel");
                    s.commands().despawn_recursive(spawned);
                    s.commands().despawn(spawned);  // second despawn is skipped with a warning
                  }));
  app.update();
  EXPECT_EQ(log, (std::vector<std::string>{"deferred", "closure", "applied", "no vel"}));
  EXPECT_FALSE(w.alive(spawned));
  EXPECT_EQ(w.resource<Pos>().v, 42);
}

TEST(Events, EveryReaderSeesEachEventOnceForTwoFrames) {
  App app;
  app.add_event<int>();
  std::vector<int> fast, late;
  int frame = 0;
  app.add_systems(kUpdate, system("writer", [&](Sys& s) { s.send_event(frame * 10); }));
  app.add_systems(kUpdate, system("fast", [&](Sys& s) {
                             s.read_events<int>([&](int e) { fast.push_back(e); });
                           }).after_label("writer"));
  // Runs every second frame: still sees the previous frame's event, not older ones.
  app.add_systems(kUpdate, system("late", [&](Sys& s) {
                             s.read_events<int>([&](int e) { late.push_back(e); });
                           }).run_if({[&](World&) { return frame % 2 == 1; }}));
  for (frame = 0; frame < 5; ++frame) app.update();
  EXPECT_EQ(fast, (std::vector<int>{0, 10, 20, 30, 40}));
  EXPECT_EQ(late, (std::vector<int>{0, 10, 20, 30}));
  EXPECT_FALSE(app.world().send_event(std::string("unregistered")));
}

TEST(Schedules, OrderingSetsChainsAndTies) {
  World w;
  std::vector<std::string> log;
  auto sys = [&](std::string n) { return system(n, [&, n](Sys&) { log.push_back(n); }); };
  Schedule s("Test");
  s.add_system(sys("a"));
  s.add_system(sys("b").in_set("late"));
  s.add_system(sys("c").before_label("a"));
  s.add_system(sys("d").in_set("early"));
  s.add_system(sys("e"));
  s.add_system(sys("f").in_set("mid").after_label("e"));
  s.chain_sets({"early", "mid", "late"});
  s.run(w);
  EXPECT_EQ(log, (std::vector<std::string>{"c", "a", "d", "e", "f", "b"}));
  log.clear();
  s.add_set_condition("mid", {[](World&) { return false; }});
  s.run(w);
  EXPECT_EQ(log, (std::vector<std::string>{"c", "a", "d", "e", "b"}));
  EXPECT_DEATH(
      {
        Schedule bad("Bad");
        bad.add_system(system("x", [](Sys&) {}).after_label("y"));
        bad.add_system(system("y", [](Sys&) {}).after_label("x"));
        World ww;
        bad.run(ww);
      },
      "ordering cycle");
}

TEST(Schedules, RunConditionsAndRepeatingTimer) {
  FakeClock clock;
  App app;
  setup_app(app, clock);
  struct Flag {
    bool on = false;
  };
  int timer_runs = 0, flag_runs = 0, combo = 0;
  app.add_systems(kUpdate, system("timer", [&](Sys&) { ++timer_runs; }).run_if(on_timer(100ms)));
  app.add_systems(kUpdate, system("flag", [&](Sys&) {
                             ++flag_runs;
                           }).run_if(resource_matches<Flag>([](const Flag& f) { return f.on; })));
  app.add_systems(kUpdate, system("combo", [&](Sys&) {
                             ++combo;
                           }).run_if(!resource_exists<Flag>() || resource_exists<Pos>()));
  for (int i = 0; i < 10; ++i) {
    if (i == 5) app.world().insert_resource(Flag{true});
    clock.t += 30ms;
    app.update();
  }
  EXPECT_EQ(timer_runs, 2);  // 270 ms of virtual time (the first frame has no delta)
  EXPECT_EQ(flag_runs, 5);
  EXPECT_EQ(combo, 5);
}

TEST(States, TransitionsRunExitThenEnterAndSkipSameValue) {
  App app;
  std::vector<std::string> log;
  app.init_state(Phase::A);
  app.init_state(Other::X);
  auto note = [&](std::string s) { return [&log, s](Sys&) { log.push_back(s); }; };
  app.add_systems(on_enter(Phase::A), system("enter A", note("enter A")));
  app.add_systems(on_exit(Phase::A), system("exit A", note("exit A")));
  app.add_systems(on_enter(Phase::B), system("enter B", note("enter B")));
  app.add_systems(on_enter(Phase::B), system("enter B 2", [&](Sys& s) {
                    log.push_back("enter B 2");
                    s.resource<NextState<Phase>>().set(Phase::C);  // applied next frame
                  }));
  app.add_systems(on_exit(Phase::B), system("exit B", note("exit B")));
  app.add_systems(on_enter(Phase::C), system("enter C", note("enter C")));
  app.add_systems(on_enter(Other::Y), system("enter Y", note("enter Y")));
  app.add_systems(kUpdate, system("in B", note("in B")).run_if(in_state(Phase::B)));
  app.update();
  EXPECT_EQ(log, (std::vector<std::string>{"enter A"}));
  log.clear();
  app.world().resource<NextState<Phase>>().set(Phase::B);
  app.world().resource<NextState<Other>>().set(Other::Y);
  app.update();
  EXPECT_EQ(log, (std::vector<std::string>{"exit A", "enter B", "enter B 2", "enter Y", "in B"}));
  log.clear();
  app.update();
  EXPECT_EQ(log, (std::vector<std::string>{"exit B", "enter C"}));
  log.clear();
  app.world().resource<NextState<Phase>>().set(Phase::C);
  app.update();
  EXPECT_TRUE(log.empty()) << "a request for the current value runs no work";
  EXPECT_TRUE(app.world().resource<NextState<Phase>>().unchanged());
  EXPECT_EQ(app.world().resource<State<Phase>>().current, Phase::C);
  // Asked again, the current value is left and entered anew; a later plain request in the same
  // frame is plain again.
  app.add_systems(on_exit(Phase::C), system("exit C", note("exit C")));
  app.world().resource<NextState<Phase>>().set_again(Phase::C);
  app.update();
  EXPECT_EQ(log, (std::vector<std::string>{"exit C", "enter C"}));
  log.clear();
  app.world().resource<NextState<Phase>>().set_again(Phase::C);
  app.world().resource<NextState<Phase>>().set(Phase::C);
  app.update();
  EXPECT_TRUE(log.empty());
}

TEST(Observers, RunAtOnceInOrderWithTheirOwnCommands) {
  App app;
  std::vector<std::string> log;
  app.add_observer<int>("one", [&](Sys& s, const int& e) {
    log.push_back("one " + std::to_string(e));
    s.commands().add([&](World&) { log.push_back("one's command"); });
  });
  app.add_observer<int>("two",
                        [&](Sys&, const int& e) { log.push_back("two " + std::to_string(e)); });
  app.add_systems(kUpdate, system("trigger", [&](Sys& s) {
                    s.commands().trigger(5);
                    log.push_back("queued");
                  }));
  app.update();
  EXPECT_EQ(log, (std::vector<std::string>{"queued", "one 5", "one's command", "two 5"}));
}

TEST(OneShotSystems, RunByIdWithInputAndRefuseStaleIds) {
  World w;
  int total = 0;
  const SystemId add = w.register_system_with<int>("add", [&](Sys& s, int n) {
    total += n;
    s.local<int>() += 1;
    if (s.local<int>() == 2) total += 1000;
  });
  EXPECT_TRUE(w.run_system_with(add, 5));
  EXPECT_TRUE(w.run_system_with(add, 7));
  EXPECT_EQ(total, 1012);
  EXPECT_TRUE(w.remove_system(add));
  EXPECT_FALSE(w.run_system_with(add, 1));
  const SystemId again = w.register_system("other", [&](Sys&) { total = -1; });
  EXPECT_EQ(again.index, add.index);
  EXPECT_FALSE(w.run_system(add)) << "the reused slot must not answer the old id";
  EXPECT_TRUE(w.run_system(again));
  EXPECT_EQ(total, -1);
}

TEST(Tasks, PolledUntilDone) {
  TaskPool pool(1);
  std::atomic<bool> go{false};
  auto task = Task<int>::spawn(pool, [&] {
    while (!go) std::this_thread::yield();
    return 9;
  });
  EXPECT_FALSE(task.poll());
  go = true;
  std::optional<int> v;
  for (int i = 0; i < 2000 && !v; ++i) {
    v = task.poll();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(v, 9);
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(task.poll());
}

#if defined(__SSE__) || defined(__x86_64__)
namespace {
// A product too small for a normal float: kept as a subnormal number by the default modes,
// zero where a thread flushes them.
float subnormal_product() {
  volatile float a = 1e-30f, b = 1e-10f;
  return a * b;
}
// What a library built for fast maths does to the thread that loads it.
void flush_subnormals() { _mm_setcsr(_mm_getcsr() | 0x8040); }
}  // namespace

// Systems and pool jobs compute in the default floating-point modes, whatever changed the
// modes of the thread they run on: a system run while the caller flushes subnormal numbers, and
// a job after one that switched its pool thread to flushing, get the default result, and the
// caller's own modes come back after the schedule.
TEST(FloatModes, SystemsAndJobsComputeInTheDefaultModes) {
  const float expected = subnormal_product();
  ASSERT_GT(expected, 0.0f);
  {
    World w;
    float seen = -1;
    w.schedule("S").add_system(system("product", [&](Sys&) { seen = subnormal_product(); }));
    const unsigned before = _mm_getcsr();
    flush_subnormals();
    const unsigned flushing = _mm_getcsr();
    w.run_schedule("S");
    EXPECT_EQ(_mm_getcsr() & ~0x3fu, flushing & ~0x3fu) << "the caller's modes come back";
    _mm_setcsr(before);
    EXPECT_EQ(seen, expected) << "system";
  }
  {
    TaskPool pool(1);
    auto flushed = Task<int>::spawn(pool, [] {
      flush_subnormals();
      return 0;
    });
    auto product = Task<float>::spawn(pool, [] { return subnormal_product(); });
    std::optional<float> v;
    for (int i = 0; i < 2000 && !v; ++i) {
      v = product.poll();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(v, expected) << "job after one that flushed on the same thread";
  }
}
#endif

TEST(Time, VirtualFollowsRealScaledCappedAndNeverBackwards) {
  Time<Real> real;
  Time<Virtual> virt;
  Instant t{};
  update_time(real, virt, t);
  EXPECT_EQ(virt.delta(), 0ns);
  update_time(real, virt, t + 10ms);
  EXPECT_EQ(virt.delta(), 10ms);
  virt.context().relative_speed = 2.0;
  update_time(real, virt, t + 20ms);
  EXPECT_EQ(virt.delta(), 20ms);
  update_time(real, virt, t + 2s);  // a stall is capped at 250 ms
  EXPECT_EQ(virt.delta(), 500ms);
  update_time(real, virt, t + 1s);  // the wall clock stepped back
  EXPECT_EQ(real.delta(), 0ns);
  EXPECT_EQ(real.elapsed(), 2s);
  EXPECT_EQ(saturating_add(kMaxDuration - 1ns, 5ns), kMaxDuration);
  EXPECT_EQ(duration_from_secs(std::nan("")), 0ns);
  EXPECT_EQ(duration_from_secs(1e300), kMaxDuration);
}

TEST(Runners, HeadlessEndsWithTheExitEventStatus) {
  App app;
  app.add_plugin(default_plugins({.primary_window = std::nullopt}));
  app.add_plugin(schedule_runner_plugin(1ms));
  app.add_systems(kUpdate, system("stop", [](Sys& s) {
                    if (++s.local<int>() == 3) s.send_event(AppExit{7});
                  }));
  EXPECT_EQ(app.run(), 7);
  EXPECT_EQ(app.frame_count(), 3u);
}

// Work arriving for the main thread wakes the loop: the next frame runs without waiting out
// the period (an hour here, far beyond the test's time limit).
TEST(Runners, HeadlessWakeRunsTheNextFrameAtOnce) {
  App app;
  app.add_plugin(default_plugins({.primary_window = std::nullopt}));
  app.add_plugin(schedule_runner_plugin(std::chrono::hours(1)));
  const FrameWaker waker = app.world().init_resource<FrameWaker>();
  std::thread poke;
  app.add_systems(kUpdate, system("wake", [&](Sys& s) {
                    if (++s.local<int>() == 1)
                      poke = std::thread([waker] { waker.wake(); });
                    else
                      s.send_event(AppExit{5});
                  }));
  EXPECT_EQ(app.run(), 5);
  poke.join();
  EXPECT_EQ(app.frame_count(), 2u);
}

TEST(Runners, HeadlessEndsCleanlyOnSigterm) {
  App app;
  app.add_plugin(default_plugins({.primary_window = std::nullopt}));
  app.add_plugin(schedule_runner_plugin(10ms));
  app.add_systems(kUpdate, system("signal", [](Sys& s) {
                    if (++s.local<int>() == 2) std::raise(SIGTERM);
                  }));
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(app.frame_count(), 2u);
}

namespace {
struct FakeWindow : WindowHost {
  int frames_left;
  int* presented;
  FakeWindow(int f, int* p) : frames_left(f), presented(p) {}
  bool poll_events(Input& input) override {
    if (frames_left-- <= 0) return false;
    input.key_down['W'] = true;
    input.key_pressed['W'] = frames_left == 2;
    return true;
  }
  void present() override { ++*presented; }
  int framebuffer_width() const override { return 64; }
  int framebuffer_height() const override { return 48; }
};
}  // namespace

TEST(Runners, WindowedRunsUntilCloseOrExitAndFailsWithoutWindow) {
  int presented = 0;
  int pressed_frames = 0;
  {
    App app;
    app.add_plugin(default_plugins());
    app.add_plugin(window_plugin(
        [&](const WindowConfig&) -> std::expected<std::unique_ptr<WindowHost>, std::string> {
          return std::make_unique<FakeWindow>(3, &presented);
        },
        WindowConfig{}));
    app.add_systems(kUpdate, system("keys", [&](Sys& s) {
                      if (s.resource<Input>().key_pressed['W']) ++pressed_frames;
                    }));
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(app.frame_count(), 3u);
  }
  EXPECT_EQ(presented, 3);
  EXPECT_EQ(pressed_frames, 1);
  {
    App app;
    app.add_plugin(default_plugins());
    app.add_plugin(window_plugin(
        [&](const WindowConfig&) -> std::expected<std::unique_ptr<WindowHost>, std::string> {
          return std::make_unique<FakeWindow>(100, &presented);
        },
        WindowConfig{}));
    app.add_systems(kUpdate, system("quit", [](Sys& s) { s.send_event(AppExit{3}); }));
    EXPECT_EQ(app.run(), 3);
  }
  {
    App app;
    app.add_plugin(window_plugin(
        [](const WindowConfig&) -> std::expected<std::unique_ptr<WindowHost>, std::string> {
          return std::unexpected(std::string("no display"));
        },
        WindowConfig{}));
    EXPECT_EQ(app.run(), 1);
    EXPECT_EQ(app.frame_count(), 0u);
  }
}

TEST(Plugins, UniquePluginTwiceStops) {
  App app;
  int builds = 0;
  Plugin p{"P", [&](App&) { ++builds; }};
  app.add_plugin(p);
  EXPECT_TRUE(app.has_plugin("P"));
  EXPECT_DEATH(app.add_plugin(p), "plug-in added twice: P");
  app.add_plugin(Plugin{"Q", [&](App&) { ++builds; }, false});
  app.add_plugin(Plugin{"Q", [&](App&) { ++builds; }, false});
  EXPECT_EQ(builds, 3);
}

TEST(Schedules, ChangingARunningScheduleStops) {
  App app;
  app.add_systems(kUpdate, system("grow", [](Sys& s) {
                    s.world().schedule(kUpdate).add_system(system("late", [](Sys&) {}));
                  }));
  EXPECT_DEATH(app.update(), "schedule Update cannot change while it runs");
  // Other schedules may be changed and run from inside a system.
  App ok;
  int runs = 0;
  ok.add_systems(
      kUpdate, system("custom", [&](Sys& s) {
        if (!s.world().has_schedule("Custom"))
          s.world().schedule("Custom").add_system(system("inner", [&](Sys&) { ++runs; }));
        s.world().run_schedule("Custom");
      }));
  ok.update();
  ok.update();
  EXPECT_EQ(runs, 2);
}
