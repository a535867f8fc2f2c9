#include "platform/broad_phase/broad_phase.hpp"

#include <btBulletDynamicsCommon.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

using broad_phase::CustomBroadPhase;

namespace {

using Pair = std::pair<int, int>;

// A Bullet world over the given broad phase, with the same scene each time: boxes of the vehicle
// group dropped in a loose stack onto a static ground, plus two overlapping static boxes.
struct Scene {
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  std::unique_ptr<btBroadphaseInterface> broadphase;
  btSequentialImpulseConstraintSolver solver;
  std::unique_ptr<btDiscreteDynamicsWorld> world;
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  std::vector<std::unique_ptr<btRigidBody>> bodies;

  explicit Scene(std::unique_ptr<btBroadphaseInterface> bp) : broadphase(std::move(bp)) {
    world =
        std::make_unique<btDiscreteDynamicsWorld>(&dispatcher, broadphase.get(), &solver, &config);
    world->setGravity({0, -9.81f, 0});
    add(std::make_unique<btStaticPlaneShape>(btVector3(0, 1, 0), 0), {0, 0, 0}, 0, 2, -1);
    add(std::make_unique<btBoxShape>(btVector3(1, 1, 1)), {20, 1, 0}, 0, 2, -1);
    add(std::make_unique<btBoxShape>(btVector3(1, 1, 1)), {21, 1, 0}, 0, 2, -1);
    for (int i = 0; i < 24; ++i)
      add(std::make_unique<btBoxShape>(btVector3(0.5f, 0.5f, 0.5f)),
          {static_cast<float>(i % 4) * 0.9f, 0.6f + static_cast<float>(i / 4) * 1.05f,
           static_cast<float>(i % 3) * 0.3f},
          1.0f, 8, -1);
  }
  ~Scene() {
    for (auto& b : bodies)
      if (b->isInWorld()) world->removeRigidBody(b.get());
  }
  btRigidBody* add(std::unique_ptr<btCollisionShape> shape, btVector3 at, float mass, int group,
                   int mask) {
    btVector3 inertia(0, 0, 0);
    if (mass > 0) shape->calculateLocalInertia(mass, inertia);
    btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, shape.get(), inertia);
    info.m_startWorldTransform.setOrigin(at);
    auto body = std::make_unique<btRigidBody>(info);
    body->setUserIndex(static_cast<int>(bodies.size()));
    world->addRigidBody(body.get(), group, mask);
    shapes.push_back(std::move(shape));
    bodies.push_back(std::move(body));
    return bodies.back().get();
  }
  static bool overlap(const btBroadphaseProxy* a, const btBroadphaseProxy* b) {
    return TestAabbAgainstAabb2(a->m_aabbMin, a->m_aabbMax, b->m_aabbMin, b->m_aabbMax);
  }
  static int id(const btBroadphaseProxy* p) {
    return static_cast<const btCollisionObject*>(p->m_clientObject)->getUserIndex();
  }
  // Pairs held by the broad phase whose boxes overlap now.
  std::set<Pair> pairs(bool only_overlapping = true) {
    std::set<Pair> out;
    auto* cache = broadphase->getOverlappingPairCache();
    for (int i = 0; i < cache->getNumOverlappingPairs(); ++i) {
      const auto& p = cache->getOverlappingPairArray()[i];
      if (only_overlapping && !overlap(p.m_pProxy0, p.m_pProxy1)) continue;
      const int a = id(p.m_pProxy0), b = id(p.m_pProxy1);
      out.insert({std::min(a, b), std::max(a, b)});
    }
    return out;
  }
  // Every pair that should exist: overlapping boxes, one side in the vehicle group, filters met.
  std::set<Pair> expected_pairs() {
    std::set<Pair> out;
    for (std::size_t i = 0; i < bodies.size(); ++i)
      for (std::size_t j = i + 1; j < bodies.size(); ++j) {
        const auto* a = bodies[i]->getBroadphaseHandle();
        const auto* b = bodies[j]->getBroadphaseHandle();
        if (!a || !b) continue;
        if (a->m_collisionFilterGroup != 8 && b->m_collisionFilterGroup != 8) continue;
        if (!(a->m_collisionFilterGroup & b->m_collisionFilterMask) ||
            !(b->m_collisionFilterGroup & a->m_collisionFilterMask))
          continue;
        if (overlap(a, b)) out.insert({static_cast<int>(i), static_cast<int>(j)});
      }
    return out;
  }
  std::set<Pair> touching() {
    std::set<Pair> out;
    for (int i = 0; i < dispatcher.getNumManifolds(); ++i) {
      const auto* m = dispatcher.getManifoldByIndexInternal(i);
      if (m->getNumContacts() == 0) continue;
      const int a = m->getBody0()->getUserIndex(), b = m->getBody1()->getUserIndex();
      out.insert({std::min(a, b), std::max(a, b)});
    }
    return out;
  }
};

}  // namespace

TEST(CustomBroadPhase, SamePairsAsBulletsOwnForVehicleBoxes) {
  Scene custom(std::make_unique<CustomBroadPhase>());
  Scene own(std::make_unique<btDbvtBroadphase>());
  for (int step = 0; step < 120; ++step) {
    custom.world->stepSimulation(1.0f / 64, 0);
    own.world->stepSimulation(1.0f / 64, 0);
    if (step % 10 != 9) continue;
    const auto pairs = custom.pairs(false);
    for (const auto& [a, b] : pairs) EXPECT_NE(a, b) << "self-pair at step " << step;
    EXPECT_EQ(pairs, custom.expected_pairs()) << "step " << step;
    EXPECT_FALSE(pairs.contains({1, 2})) << "static boxes are never paired";
  }
  // Both broad phases settle the same stack into the same contacts at first; compare the
  // pairs of the first steps where the two worlds are still identical.
  Scene c2(std::make_unique<CustomBroadPhase>());
  Scene o2(std::make_unique<btDbvtBroadphase>());
  for (int step = 0; step < 3; ++step) {
    c2.world->stepSimulation(1.0f / 64, 0);
    o2.world->stepSimulation(1.0f / 64, 0);
    auto own_pairs = o2.pairs();
    // Bullet's own also pairs static bodies with one another (ids 0 to 2 here).
    std::erase_if(own_pairs, [](const Pair& p) { return p.second < 3; });
    EXPECT_EQ(c2.pairs(), own_pairs) << "step " << step;
    EXPECT_EQ(c2.touching(), o2.touching()) << "step " << step;
  }
}

TEST(CustomBroadPhase, RaysAndBoxQueriesSeeEveryProxy) {
  Scene s(std::make_unique<CustomBroadPhase>());
  s.world->stepSimulation(1.0f / 64, 0);
  // A ray down onto a static box (never used as a query) still hits it.
  btCollisionWorld::ClosestRayResultCallback ray({19.5f, 10, 0}, {19.5f, -10, 0});
  s.world->rayTest({19.5f, 10, 0}, {19.5f, -10, 0}, ray);
  ASSERT_TRUE(ray.hasHit());
  EXPECT_EQ(ray.m_collisionObject->getUserIndex(), 1);
  EXPECT_NEAR(ray.m_hitPointWorld.y(), 2.0f, 1e-3);
  btCollisionWorld::ClosestRayResultCallback miss({100, 10, 100}, {100, 5, 100});
  s.world->rayTest({100, 10, 100}, {100, 5, 100}, miss);
  EXPECT_FALSE(miss.hasHit());
  struct Collect : btBroadphaseAabbCallback {
    std::set<int> ids;
    bool process(const btBroadphaseProxy* p) override {
      ids.insert(Scene::id(p));
      return true;
    }
  } found;
  s.broadphase->aabbTest({18.5f, 0.5f, -0.5f}, {19.5f, 1.5f, 0.5f}, found);
  EXPECT_TRUE(found.ids.contains(0));  // the ground plane's huge box
  EXPECT_TRUE(found.ids.contains(1));
  EXPECT_FALSE(found.ids.contains(2));
}

TEST(CustomBroadPhase, DestroyedProxiesTakeTheirPairs) {
  Scene s(std::make_unique<CustomBroadPhase>());
  for (int i = 0; i < 30; ++i) s.world->stepSimulation(1.0f / 64, 0);
  auto& bp = static_cast<CustomBroadPhase&>(*s.broadphase);
  const auto before = bp.proxy_count();
  auto* victim = s.bodies[5].get();
  bool had_pairs = false;
  for (const auto& [a, b] : s.pairs(false)) had_pairs |= a == 5 || b == 5;
  ASSERT_TRUE(had_pairs);
  s.world->removeRigidBody(victim);
  EXPECT_EQ(bp.proxy_count(), before - 1);
  EXPECT_EQ(bp.leaf_count(), before - 1);
  for (const auto& [a, b] : s.pairs(false)) EXPECT_TRUE(a != 5 && b != 5);
  for (int i = 0; i < 5; ++i) s.world->stepSimulation(1.0f / 64, 0);
}

TEST(CustomBroadPhase, OnlyTheVehicleGroupAloneQueries) {
  for (int membership : {9, -1, 2}) {
    Scene s(std::make_unique<CustomBroadPhase>());
    auto* odd = s.add(std::make_unique<btBoxShape>(btVector3(0.5f, 0.5f, 0.5f)), {20, 2.4f, 0},
                      1.0f, membership, -1);
    s.world->stepSimulation(1.0f / 64, 0);
    const int id = odd->getUserIndex();
    // It overlaps static box 1, but is not a query; no vehicle box is near it.
    EXPECT_FALSE(s.pairs(false).contains({1, id})) << membership;
  }
}

// Vehicle boxes wandering among fixed boxes (a little, so their leaves are refitted where they
// are, or far, so they are put back elsewhere in the tree), and now and then a fixed box moved:
// after every step the pairs held are exactly the overlapping ones with a vehicle box in them.
TEST(CustomBroadPhase, WanderingBoxesKeepExactlyTheOverlappingPairs) {
  for (const float reach : {0.002f, 0.03f, 0.4f}) {
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher(&config);
    CustomBroadPhase bp;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    struct Box {
      btBroadphaseProxy* proxy;
      btVector3 centre, half;
      int group;
      btVector3 min() const { return centre - half; }
      btVector3 max() const { return centre + half; }
    };
    std::vector<Box> boxes;
    const auto add = [&](btVector3 c, btVector3 half, int group) {
      Box b{nullptr, c, half, group};
      b.proxy = bp.createProxy(b.min(), b.max(), BOX_SHAPE_PROXYTYPE, nullptr, group, -1,
                               &dispatcher);
      boxes.push_back(b);
    };
    for (int i = 0; i < 20; ++i)
      add({static_cast<float>(i % 5), 0, static_cast<float>(i / 5)}, {0.3f, 0.3f, 0.3f}, 2);
    for (int i = 0; i < 30; ++i)
      add({2 + 2.5f * u(rng), 0.3f * u(rng), 2 + 2.5f * u(rng)}, {0.1f, 0.1f, 0.1f}, 8);
    const auto id = [&](const btBroadphaseProxy* p) {
      for (std::size_t i = 0; i < boxes.size(); ++i)
        if (boxes[i].proxy == p) return static_cast<int>(i);
      return -1;
    };
    for (int step = 0; step < 200; ++step) {
      for (Box& b : boxes) {
        if (b.group != 8) continue;
        b.centre += btVector3(u(rng), u(rng), u(rng)) * reach;
        b.centre.setMax({-1, -1, -1});
        b.centre.setMin({5, 1, 5});
        bp.setAabb(b.proxy, b.min(), b.max(), &dispatcher);
      }
      if (step % 20 == 19) {
        Box& fixed = boxes[static_cast<std::size_t>(step / 20)];
        fixed.centre += btVector3(0.5f, 0, 0.25f);
        bp.setAabb(fixed.proxy, fixed.min(), fixed.max(), &dispatcher);
      }
      bp.calculateOverlappingPairs(&dispatcher);
      std::set<Pair> held, expected;
      auto* cache = bp.getOverlappingPairCache();
      for (int i = 0; i < cache->getNumOverlappingPairs(); ++i) {
        const auto& p = cache->getOverlappingPairArray()[i];
        const int a = id(p.m_pProxy0), b = id(p.m_pProxy1);
        held.insert({std::min(a, b), std::max(a, b)});
      }
      for (std::size_t i = 0; i < boxes.size(); ++i)
        for (std::size_t j = i + 1; j < boxes.size(); ++j)
          if ((boxes[i].group == 8 || boxes[j].group == 8) &&
              TestAabbAgainstAabb2(boxes[i].min(), boxes[i].max(), boxes[j].min(), boxes[j].max()))
            expected.insert({static_cast<int>(i), static_cast<int>(j)});
      ASSERT_EQ(held, expected) << "reach " << reach << ", step " << step;
    }
    for (Box& b : boxes) bp.destroyProxy(b.proxy, &dispatcher);
  }
}

// Pairs are found and rays visit proxies in an order that replays: the same moves give the same
// pair order and the same ray order wherever the allocator happens to place the tree's nodes
// (processes differ in their allocation history, more so under load).
TEST(CustomBroadPhase, OrdersDoNotDependOnWhereNodesLie) {
  struct Run {
    std::vector<std::vector<Pair>> pairs;
    std::vector<std::vector<int>> rays;
  };
  const auto run = [](bool nodes_downwards) {
    // Freed blocks of a tree node's size are handed out again last freed first: freed in the
    // order they were made, the tree's next nodes lie at falling addresses instead of rising.
    std::vector<void*> held;
    if (nodes_downwards) {
      for (int i = 0; i < 400; ++i) held.push_back(btAlignedAlloc(sizeof(btDbvtNode), 16));
      for (void* p : held) btAlignedFree(p);
    }
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher(&config);
    CustomBroadPhase bp;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<btBroadphaseProxy*> proxies;
    std::vector<btVector3> centres;
    const btVector3 half(0.2f, 0.2f, 0.2f);
    for (int i = 0; i < 60; ++i) {
      centres.push_back({4 * u(rng), 0.5f * u(rng), 4 * u(rng)});
      proxies.push_back(bp.createProxy(centres[i] - half, centres[i] + half, BOX_SHAPE_PROXYTYPE,
                                       nullptr, i % 3 == 0 ? 2 : 8, -1, &dispatcher));
    }
    const auto id = [&](const btBroadphaseProxy* p) {
      return static_cast<int>(std::find(proxies.begin(), proxies.end(), p) - proxies.begin());
    };
    struct Rays : btBroadphaseRayCallback {
      std::vector<int> seen;
      std::function<int(const btBroadphaseProxy*)> id;
      bool process(const btBroadphaseProxy* p) override {
        seen.push_back(id(p));
        return true;
      }
    };
    Run out;
    for (int step = 0; step < 120; ++step) {
      for (std::size_t i = 0; i < proxies.size(); ++i) {
        if (i % 3 == 0) continue;
        centres[i] += btVector3(u(rng), u(rng), u(rng)) * 0.3f;
        centres[i].setMax({-4, -0.5f, -4});
        centres[i].setMin({4, 0.5f, 4});
        bp.setAabb(proxies[i], centres[i] - half, centres[i] + half, &dispatcher);
      }
      bp.calculateOverlappingPairs(&dispatcher);
      auto* cache = bp.getOverlappingPairCache();
      std::vector<Pair> pairs;
      for (int i = 0; i < cache->getNumOverlappingPairs(); ++i) {
        const auto& p = cache->getOverlappingPairArray()[i];
        pairs.push_back({id(p.m_pProxy0), id(p.m_pProxy1)});
      }
      out.pairs.push_back(std::move(pairs));
      Rays rays;
      rays.id = id;
      const btVector3 from(-5, 0, 4 * u(rng)), to(5, 0, 4 * u(rng));
      const btVector3 dir = (to - from).normalized();
      rays.m_rayDirectionInverse = {1 / dir.x(), dir.y() == 0 ? BT_LARGE_FLOAT : 1 / dir.y(),
                                    1 / dir.z()};
      for (int a = 0; a < 3; ++a) rays.m_signs[a] = rays.m_rayDirectionInverse[a] < 0;
      rays.m_lambda_max = dir.dot(to - from);
      bp.rayTest(from, to, rays, {0, 0, 0}, {0, 0, 0});
      out.rays.push_back(std::move(rays.seen));
    }
    for (auto* p : proxies) bp.destroyProxy(p, &dispatcher);
    return out;
  };
  const Run upwards = run(false);
  const Run downwards = run(true);
  for (std::size_t step = 0; step < upwards.pairs.size(); ++step) {
    ASSERT_EQ(upwards.pairs[step], downwards.pairs[step]) << "pairs at step " << step;
    ASSERT_EQ(upwards.rays[step], downwards.rays[step]) << "ray at step " << step;
  }
}
